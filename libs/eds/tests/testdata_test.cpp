// Every third-party EDS/DCF of the shared test data either loads or fails with the first error the
// loading rules meet. Most break a strict rule on purpose-kept strictness (see the note per file).

#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "eds/eds.hpp"
#include "testdata.hpp"

using eds::AccessType;
using eds::DataType;
using eds::EdsError;
using eds::ObjectType;

namespace {

// Checks the loader against a directory of collected EDS and DCF files. A table keyed by file name
// holds the outcome of the strict reading. One test walks the directory and looks each file up in
// the table, another walks the table and runs both readings on each file, so files and rows are
// held together from both sides. The remaining two tests open selected files and compare counts
// and single entries, first as the strict reading gives them, then as the tolerant one does. The
// path is built during static initialization, before a test runs.
const std::filesystem::path eds_dir = peltagui::testing::testdata_root() / "eds";

// An engaged error means the file has to be refused with exactly this error, kind and payload
// together. The reason text takes no part in a comparison; it is printed when the error differs.
struct Expected {
  std::optional<EdsError> error;  // nothing: the file loads
  const char* why;
};

// Keys are bare file names with extension, as the directory walk produces them. The payload writes
// the object index in hexadecimal but counts sub-indices in decimal: a file that names its tenth
// sub-index 1003subA is refused as "1003sub10", because that is the section name the strict
// reading looks for. Loading stops at the first error, so a row says nothing about later
// deviations in the same file.
const std::map<std::string, Expected> expected_outcomes{
    {"kacanopen_cia406_encoder.eds", {std::nullopt, "meets every rule"}},
    {"nodecanopen_test.eds", {std::nullopt, "meets every rule"}},
    {"canfestival_ds401_slave_gui.eds", {EdsError{EdsError::SubObjNotFound, "1800sub4"}, "TPDO skips sub 4"}},
    {"canopendemo_demodevice.eds", {EdsError{EdsError::SubObjNotFound, "1003sub11"}, "subs named in hex"}},
    {"canopennode_ds301_profile.eds", {EdsError{EdsError::SubObjNotFound, "1003sub11"}, "subs named in hex"}},
    {"canopennode_v1_io.eds", {EdsError{EdsError::InvalidAccess, "6200sub1"}, "AccessType=rww"}},
    {"faulhaber_3150_68b.eds", {EdsError{EdsError::InvalidAccess, "6040"}, "AccessType=rww"}},
    {"gocanopen_base.eds", {EdsError{EdsError::SubObjNotFound, "1003sub11"}, "subs named in hex"}},
    {"kacanopen_cia301.eds",
     {EdsError{EdsError::Text, "line 40: Found opening bracket for section name but no closing bracket"},
      "comment after a section header"}},
    {"lely_co_sdev.dcf", {EdsError{EdsError::InvalidObjectType, "1000"}, "no ObjectType"}},
    {"lely_coctl.dcf", {EdsError{EdsError::InvalidObjectType, "1000"}, "no ObjectType"}},
    {"maxon_epos2_347717.eds", {EdsError{EdsError::InvalidAccess, "1008"}, "AccessType=Const"}},
    {"oresat_battery.dcf", {EdsError{EdsError::SubObjNotFound, "1400sub3"}, "RPDO subs 0,1,2,5"}},
    {"pycanopen_e35.eds", {EdsError{EdsError::SubObjNotFound, "1800sub4"}, "TPDO skips sub 4"}},
    {"pycanopen_sample.eds", {EdsError{EdsError::SubObjNotFound, "1018sub3"}, "1018sub3 left out"}},
    {"roboteq_v80_21a.eds", {EdsError{EdsError::SubObjNotFound, "1800sub4"}, "TPDO skips sub 4"}},
    {"schunk_prl120.eds", {EdsError{EdsError::SubObjNotFound, "1800sub3"}, "TPDO subs 0,1,2,5"}},
    {"systec_iox1_16di_8do.eds", {EdsError{EdsError::SubObjNotFound, "1003sub10"}, "1003subA"}},
    {"technosoft_ipos.eds", {EdsError{EdsError::InvalidAccess, "1013"}, "AccessType=rwr"}},
    {"wittenstein_simco.eds", {EdsError{EdsError::SubObjNotFound, "1003sub10"}, "subs named in hex"}},
};

// Sums the entries over the objects of one list, so that a lost or surplus sub-index shows even
// when the number of objects is right. An empty list gives 0.
std::size_t entry_count(const std::map<std::uint16_t, eds::EdsObject>& objects) {
  std::size_t n = 0;
  for (const auto& [index, object] : objects) n += object.entries.size();
  return n;
}

}  // namespace

// The directory comes in no particular order, so each file is matched to its row by name.
// Subdirectories are not entered.
TEST(EdsTestData, EveryFileLoadsOrFailsAsTheRulesRequire) {
  PELTAGUI_SKIP_WITHOUT_TESTDATA(eds_dir);
  std::size_t seen = 0;
  for (const auto& item : std::filesystem::directory_iterator(eds_dir)) {
    const auto ext = item.path().extension();
    // The comparison is case-sensitive. Other files in the directory are passed over before the
    // count, so they need no row.
    if (ext != ".eds" && ext != ".dcf") continue;
    const auto file_name = item.path().filename().string();
    ++seen;
    const auto it = expected_outcomes.find(file_name);
    // This has to be an assertion that ends the test, since the iterator is dereferenced below.
    ASSERT_NE(it, expected_outcomes.end()) << "no expected outcome for " << file_name;
    const auto loaded = eds::load(item.path());
    if (it->second.error) {
      ASSERT_FALSE(loaded.has_value()) << file_name;
      EXPECT_EQ(loaded.error(), *it->second.error) << file_name << " (" << it->second.why << ")";
    } else {
      // The message is evaluated just when the expectation fails, so error() is not called on a
      // result that holds a file.
      EXPECT_TRUE(loaded.has_value()) << file_name << ": " << fmt::format("{}", loaded.error());
    }
  }
  // Each counted file was found in the table and names in one directory are unique, so equal
  // numbers mean that no row lacks its file. With 20 rows, one deleted file would give 19 here.
  EXPECT_EQ(seen, expected_outcomes.size());
}

// Takes the two files that the table lists as loading and pins the size of each list, then a few
// entries as samples.
TEST(EdsTestData, LoadedFilesHoldTheirObjects) {
  PELTAGUI_SKIP_WITHOUT_TESTDATA(eds_dir);

  const auto encoder = eds::load(eds_dir / "kacanopen_cia406_encoder.eds");
  ASSERT_TRUE(encoder.has_value());
  EXPECT_TRUE(encoder->comments.empty());  // Lines=0
  // OptionalObjects lists 67 entries under SupportedObjects=64: only the first 64 are read.
  EXPECT_EQ(encoder->mandatory_objects.size(), 3U);
  EXPECT_EQ(encoder->optional_objects.size(), 64U);
  EXPECT_TRUE(encoder->manufacturer_objects.empty());
  // Three objects hold these 7 entries, so the number checks that sub-indices were read and not
  // just the objects themselves.
  EXPECT_EQ(entry_count(encoder->mandatory_objects), 7U);
  EXPECT_EQ(entry_count(encoder->optional_objects), 191U);
  // Entries compare as a whole: name, object type, data type and access. A missing index or
  // sub-index makes at() throw, which the test framework reports as a failure.
  EXPECT_EQ(encoder->mandatory_objects.at(0x1018).entries.at(1),
            (eds::EdsEntry{"Vendor Id", ObjectType::Var, DataType::Unsigned32, AccessType::ReadOnly}));
  EXPECT_EQ(encoder->optional_objects.at(0x6000).entries.at(0),
            (eds::EdsEntry{"Operating Parameters", ObjectType::Var, DataType::Unsigned16, AccessType::ReadWrite}));

  const auto node = eds::load(eds_dir / "nodecanopen_test.eds");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->mandatory_objects.size(), 3U);
  EXPECT_EQ(node->optional_objects.size(), 27U);
  EXPECT_EQ(node->manufacturer_objects.size(), 32U);
  EXPECT_EQ(entry_count(node->optional_objects), 73U);
  // 48 entries in 32 objects: at least one manufacturer object has more than a single value.
  EXPECT_EQ(entry_count(node->manufacturer_objects), 48U);
  EXPECT_EQ(node->mandatory_objects.at(0x1018).name, "Identity");
  EXPECT_EQ(node->manufacturer_objects.at(0x2000).entries.at(0),
            (eds::EdsEntry{"Error status bits", ObjectType::Var, DataType::OctetString, AccessType::ReadWrite}));
}

// The tolerant reading loads every collected file that names its objects in object lists; each
// file the rules refuse comes with findings that say why it loads anyway, and the two files the
// rules accept read exactly as they do.
TEST(EdsTestData, TolerantReadingLoadsTheFieldFiles) {
  PELTAGUI_SKIP_WITHOUT_TESTDATA(eds_dir);
  // The one file that stays refused describes a profile, not a device: it has no object lists,
  // and its arrays have neither SubNumber nor a DataType of their own.
  const std::map<std::string, EdsError> tolerant_refusals{
      {"kacanopen_cia301.eds", EdsError{EdsError::NoMandatoryObjects, ""}},
  };
  // Walking the table instead of the directory means that a row without its file shows up as a
  // wrong strict error for that name.
  for (const auto& [file_name, outcome] : expected_outcomes) {
    const auto path = eds_dir / file_name;
    const auto report = eds::lint(path);
    // Both sides are optional, so this one comparison covers refused files and loading ones: two
    // empty values are equal.
    EXPECT_EQ(report.strict_error, outcome.error) << file_name << ": the strict outcome is unchanged";
    const auto refused = tolerant_refusals.find(file_name);
    if (refused != tolerant_refusals.end()) {
      ASSERT_FALSE(report.tolerant.has_value()) << file_name;
      EXPECT_EQ(report.tolerant.error(), refused->second) << file_name;
      // A refused file has no tolerant result to look into, so the checks below must be skipped
      // for it.
      continue;
    }
    ASSERT_TRUE(report.tolerant.has_value()) << file_name << ": " << fmt::format("{}", report.tolerant.error());
    if (report.strict_error) {
      EXPECT_FALSE(report.tolerant->findings.empty()) << file_name;
    } else {
      // An empty strict error means that load() gives a file, so its result can be dereferenced
      // here.
      EXPECT_EQ(report.tolerant->file, *eds::load(path)) << file_name;
      EXPECT_TRUE(report.tolerant->findings.empty()) << file_name;
    }
    for (const auto& finding : report.tolerant->findings) {
      EXPECT_GT(finding.line, 0U) << file_name << ": " << fmt::format("{}", finding);
      EXPECT_FALSE(finding.section.empty()) << file_name << ": " << fmt::format("{}", finding);
    }
  }
}

TEST(EdsTestData, TolerantReadingsOfFieldFilesHoldTheirObjects) {
  PELTAGUI_SKIP_WITHOUT_TESTDATA(eds_dir);
  // The lambda returns a value, so it cannot use an ASSERT macro. It records the failure and hands
  // back an empty file, and the lookups that follow report their own misses.
  const auto load = [](const char* name) {
    auto file = eds::load_tolerant(eds_dir / name);
    EXPECT_TRUE(file.has_value()) << name;
    return file.value_or(eds::TolerantFile{});
  };
  // Looks through the three lists, because a caller knows the index but not which list the file
  // put it in. A miss is recorded as a failure and answered with a default entry, so the remaining
  // checks still run.
  const auto entry = [](const eds::TolerantFile& f, std::uint16_t index, std::uint8_t subindex) {
    for (const auto* list : {&f.file.mandatory_objects, &f.file.optional_objects, &f.file.manufacturer_objects})
      if (const auto it = list->find(index); it != list->end() && it->second.entries.contains(subindex))
        return it->second.entries.at(subindex);
    ADD_FAILURE() << fmt::format("no entry 0x{:04X} sub {}", index, subindex);
    return eds::EdsEntry{};
  };

  // Sub-index 0 says 0x26 is the highest: the sections 2500sub24..26 are hexadecimal.
  const auto io = load("systec_iox1_16di_8do.eds");
  EXPECT_EQ(entry(io, 0x2500, 0x24).name, "Baudrate Switch");
  EXPECT_EQ(entry(io, 0x2500, 0x26).name, "Force LED");
  // Sub-index 0x0A comes from the section [1003subA], the one the strict reading misses under the
  // name 1003sub10.
  EXPECT_EQ(entry(io, 0x1003, 0x0A).data_type, DataType::Unsigned32);
  EXPECT_EQ(entry(io, 0x6200, 1).access, AccessType::ReadWrite);  // rww

  const auto drive = load("technosoft_ipos.eds");
  EXPECT_EQ(entry(drive, 0x1013, 0).access, AccessType::ReadWrite);  // rwr

  const auto maxon = load("maxon_epos2_347717.eds");
  EXPECT_EQ(entry(maxon, 0x1008, 0).access, AccessType::Const);  // Const

  // TPDO communication records that skip sub-index 4.
  const auto e35 = load("pycanopen_e35.eds");
  // The record may be listed as optional or as mandatory. If neither list has it, at() throws and
  // the test fails.
  const auto& tpdo = e35.file.optional_objects.count(0x1800) != 0U ? e35.file.optional_objects.at(0x1800)
                                                                   : e35.file.mandatory_objects.at(0x1800);
  std::vector<std::uint8_t> subs;
  for (const auto& [s, e] : tpdo.entries) subs.push_back(s);
  // Sub-index 4 stays absent instead of being filled in, and 5 keeps its own number instead of
  // moving up.
  EXPECT_EQ(subs, (std::vector<std::uint8_t>{0, 1, 2, 3, 5}));

  const auto dcf = load("lely_co_sdev.dcf");
  // The strict reading refuses this file at 1000 for its missing ObjectType; here the type was
  // inferred.
  EXPECT_EQ(dcf.file.mandatory_objects.at(0x1000).object_type, ObjectType::Var);
  EXPECT_EQ(entry(dcf, 0x1018, 1),
            (eds::EdsEntry{"Vendor-ID", ObjectType::Var, DataType::Unsigned32, AccessType::ReadOnly}));
}
