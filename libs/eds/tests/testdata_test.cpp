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

const std::filesystem::path eds_dir = peltagui::testing::testdata_root() / "eds";

struct Expected {
  std::optional<EdsError> error;  // nothing: the file loads
  const char* why;
};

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

std::size_t entry_count(const std::map<std::uint16_t, eds::EdsObject>& objects) {
  std::size_t n = 0;
  for (const auto& [index, object] : objects) n += object.entries.size();
  return n;
}

}  // namespace

TEST(EdsTestData, EveryFileLoadsOrFailsAsTheRulesRequire) {
  PELTAGUI_SKIP_WITHOUT_TESTDATA(eds_dir);
  std::size_t seen = 0;
  for (const auto& item : std::filesystem::directory_iterator(eds_dir)) {
    const auto ext = item.path().extension();
    if (ext != ".eds" && ext != ".dcf") continue;
    const auto file_name = item.path().filename().string();
    ++seen;
    const auto it = expected_outcomes.find(file_name);
    ASSERT_NE(it, expected_outcomes.end()) << "no expected outcome for " << file_name;
    const auto loaded = eds::load(item.path());
    if (it->second.error) {
      ASSERT_FALSE(loaded.has_value()) << file_name;
      EXPECT_EQ(loaded.error(), *it->second.error) << file_name << " (" << it->second.why << ")";
    } else {
      EXPECT_TRUE(loaded.has_value()) << file_name << ": " << fmt::format("{}", loaded.error());
    }
  }
  EXPECT_EQ(seen, expected_outcomes.size());
}

TEST(EdsTestData, LoadedFilesHoldTheirObjects) {
  PELTAGUI_SKIP_WITHOUT_TESTDATA(eds_dir);

  const auto encoder = eds::load(eds_dir / "kacanopen_cia406_encoder.eds");
  ASSERT_TRUE(encoder.has_value());
  EXPECT_TRUE(encoder->comments.empty());  // Lines=0
  // OptionalObjects lists 67 entries under SupportedObjects=64: only the first 64 are read.
  EXPECT_EQ(encoder->mandatory_objects.size(), 3U);
  EXPECT_EQ(encoder->optional_objects.size(), 64U);
  EXPECT_TRUE(encoder->manufacturer_objects.empty());
  EXPECT_EQ(entry_count(encoder->mandatory_objects), 7U);
  EXPECT_EQ(entry_count(encoder->optional_objects), 191U);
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
  EXPECT_EQ(entry_count(node->manufacturer_objects), 48U);
  EXPECT_EQ(node->mandatory_objects.at(0x1018).name, "Identity");
  EXPECT_EQ(node->manufacturer_objects.at(0x2000).entries.at(0),
            (eds::EdsEntry{"Error status bits", ObjectType::Var, DataType::OctetString, AccessType::ReadWrite}));
}
