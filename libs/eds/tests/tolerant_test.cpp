// The tolerant reading: each tolerance on a fixture of its own (the loading rules refuse it, the
// tolerant reading loads it and says where and what it accepted), what it still refuses, and that
// it reads every file the rules accept exactly as they do.

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eds/eds.hpp"

using eds::AccessType;
using eds::DataType;
using eds::EdsError;
using eds::EdsFile;
using eds::Finding;
using eds::ObjectType;

namespace {

// Runs each fixture through the strict loader, the tolerant loader and the combined lint report,
// and compares the three. A table row gives the strict error, the findings in order and a function
// that inspects the loaded file. Expected findings name the start of a line instead of its number;
// the test looks the number up in the fixture's text, so it follows when lines move. Errors and
// messages that quote a line number stay literal. Below the table, short texts in the code cover
// refusals, odd sub-index names, agreement between the readings, unreadable files, and how a
// finding is printed and matched to an entry.
const std::filesystem::path fixtures = std::filesystem::path(PELTAGUI_SOURCE_DIR) / "libs/eds/tests/fixtures";

// Binary mode keeps the bytes as they are on disk, line endings included, because the text is also
// parsed and compared with the result of loading the file. A file that cannot be opened gives an
// empty string, which the caller has to check for.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The line (from 1) of the first line of `text` that starts with `start`; 0 when there is none.
std::size_t line_of(const std::string& text, std::string_view start) {
  // The match is a plain prefix and the first hit wins, so the start must be long enough to be
  // unique from the top: "AccessType=rw" would also hit an earlier "AccessType=rww". Leading
  // blanks count as part of the line.
  std::istringstream lines(text);
  std::string line;
  for (std::size_t n = 1; std::getline(lines, line); ++n)
    if (line.starts_with(start)) return n;
  return 0;
}

// One finding as a row describes it. The text is matched in part and the other fields exactly. The
// views point at string literals, so they stay valid for the whole run.
struct ExpectedFinding {
  Finding::Kind kind;
  std::string_view at;  // the start of the line it names
  std::string section;
  // Empty for a finding about an object list as such, for example a count that is too high.
  std::optional<std::uint16_t> index;
  // Empty when the finding is about the object as a whole. That includes an object with a single
  // value, even though its entry is stored under sub-index 0.
  std::optional<std::uint8_t> subindex;
  std::string_view says;  // part of its text
};

// Returns a reference into the file, so the file has to outlive its use. An unknown index or
// sub-index throws, which the test framework turns into a failure of the running test.
const eds::EdsEntry& entry(const EdsFile& file, std::uint16_t index, std::uint8_t subindex) {
  for (const auto* list : {&file.mandatory_objects, &file.optional_objects, &file.manufacturer_objects}) {
    if (const auto object = list->find(index); object != list->end()) return object->second.entries.at(subindex);
  }
  throw std::out_of_range(fmt::format("no object 0x{:04X}", index));
}

// Gives the sub-indices in the order the entries are stored, which the callers compare with
// ascending lists. An unknown index gives an empty vector instead of throwing, unlike the lookup
// of a single entry.
std::vector<std::uint8_t> subindices(const EdsFile& file, std::uint16_t index) {
  std::vector<std::uint8_t> out;
  for (const auto* list : {&file.mandatory_objects, &file.optional_objects, &file.manufacturer_objects}) {
    if (const auto object = list->find(index); object != list->end())
      for (const auto& [s, e] : object->second.entries) out.push_back(s);
  }
  return out;
}

// The strict outcome and the findings are independent of each other: repeated keys are accepted by
// the strict reading and still lead to findings in the tolerant one.
struct Case {
  const char* fixture;
  std::optional<EdsError> strict;  // nothing: the loading rules accept it
  // The order matters, as the test compares position by position. Findings go by line; where two
  // share a line, as with "AccessType=Const # as written", the row must list them in the order the
  // reading reports them.
  std::vector<ExpectedFinding> findings;
  // Gets the file of the tolerant reading, after the findings have been compared.
  std::function<void(const EdsFile&)> check;
};

const auto access = Finding::Kind::AccessWord;
const auto comment = Finding::Kind::InlineComment;

// The strict error names just the first deviation, while the findings list each accepted one. The
// first row shows this: the strict reading stops at object 1000, and the tolerant reading goes on
// to report four access words.
const std::vector<Case> cases{
    {"access_words.eds",
     EdsError{EdsError::InvalidAccess, "1000"},
     {{access, "AccessType=RO", "1000", 0x1000, std::nullopt, R"(AccessType "RO" read as "ro")"},
      {access, "AccessType=Const", "2000sub0", 0x2000, 0, R"("Const" read as "const")"},
      {access, "AccessType=rww", "2000sub1", 0x2000, 1, R"("rww" read as "rw")"},
      {access, "AccessType=RwR", "2001", 0x2001, std::nullopt, R"("RwR" read as "rw")"}},
     [](const EdsFile& f) {
       EXPECT_EQ(entry(f, 0x1000, 0).access, AccessType::ReadOnly);
       EXPECT_EQ(entry(f, 0x2000, 0).access, AccessType::Const);
       EXPECT_EQ(entry(f, 0x2000, 1).access, AccessType::ReadWrite);
       // The finding for 2001 carries no sub-index because the word stands in the object's own
       // section, yet its value is read as entry 0.
       EXPECT_EQ(entry(f, 0x2001, 0).access, AccessType::ReadWrite);
       // No finding is listed for 0x2002, so its access word has to be read without a tolerance,
       // next to others that need one.
       EXPECT_EQ(entry(f, 0x2002, 0).access, AccessType::WriteOnly);
     }},
    {"hex_subindex_names.eds",
     EdsError{EdsError::SubObjNotFound, "2000sub10"},
     {{Finding::Kind::HexSubIndexNames, "[2000subA]", "2000", 0x2000, std::nullopt, "[2000suba] read as sub-index 0x0A"},
      {Finding::Kind::HexSubIndexNames, "[2001sub00]", "2001", 0x2001, std::nullopt, "[2001sub00] read as sub-index 0x00"}},
     [](const EdsFile& f) {
       // Twelve entries, 0 to 11, although sub-indices 10 and 11 both depend on the hexadecimal
       // reading. The row expects one finding for the whole object, placed at the first such
       // section, not one for each name.
       EXPECT_EQ(subindices(f, 0x2000), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
       EXPECT_EQ(entry(f, 0x2000, 10).name, "Error 10");
       EXPECT_EQ(entry(f, 0x2000, 11).name, "Error 11");
       // Here the name is unusual for its leading zero: the strict reading looks for 2001sub0, and
       // the file has [2001sub00].
       EXPECT_EQ(entry(f, 0x2001, 1),
                 (eds::EdsEntry{"Value", ObjectType::Var, DataType::Integer32, AccessType::ReadWrite}));
     }},
    {"sparse_subindices.eds",
     EdsError{EdsError::SubObjNotFound, "1800sub4"},
     {{Finding::Kind::SparseSubIndices, "SubNumber=5", "1800", 0x1800, std::nullopt,
       "SubNumber=5 but sections for sub-indices 0x00-0x03, 0x05: the 5 present read"},
      {Finding::Kind::SparseSubIndices, "SubNumber=3", "1801", 0x1801, std::nullopt,
       "sub-indices 0x00-0x01, 0x10: the 3 present read"},
      // Digits alone are hexadecimal too once the decimal names do not fit.
      {Finding::Kind::HexSubIndexNames, "[1801sub10]", "1801", 0x1801, std::nullopt, "read as sub-index 0x10"}},
     [](const EdsFile& f) {
       // SubNumber=5 makes the strict reading ask for sub-indices 0 to 4, and 4 is missing. The
       // tolerant reading takes the five sections that exist and leaves each under its own number.
       EXPECT_EQ(subindices(f, 0x1800), (std::vector<std::uint8_t>{0, 1, 2, 3, 5}));
       EXPECT_EQ(entry(f, 0x1800, 5).name, "Event timer");
       // With SubNumber=3 the strict names would be sub0, sub1 and sub2. Since sub2 is missing,
       // [1801sub10] is read as 0x10, which is 16, and the object gets two findings: one for the
       // gap and one for the name.
       EXPECT_EQ(subindices(f, 0x1801), (std::vector<std::uint8_t>{0, 1, 16}));
     }},
    {"missing_object_type.eds",
     EdsError{EdsError::InvalidObjectType, "1000"},
     {{Finding::Kind::ObjectTypeInferred, "[1000]", "1000", 0x1000, std::nullopt, "single value with a DataType"},
      {Finding::Kind::ObjectTypeInferred, "[1018sub0]", "1018sub0", 0x1018, 0, "an entry of an object"},
      {Finding::Kind::ObjectTypeInferred, "[1018sub1]", "1018sub1", 0x1018, 1, "read as Var (0x7)"}},
     [](const EdsFile& f) {
       // A DataType in the object's own section shows that it is a single value, which is enough
       // to infer Var.
       EXPECT_EQ(f.mandatory_objects.at(0x1000).object_type, ObjectType::Var);
       EXPECT_EQ(entry(f, 0x1000, 0), (eds::EdsEntry{"Device type", ObjectType::Var, DataType::Unsigned32,
                                                      AccessType::ReadOnly}));
       // The row lists no finding for 1018 itself, so Record is not inferred. Just its entries
       // lack a type, and these become Var.
       EXPECT_EQ(f.mandatory_objects.at(0x1018).object_type, ObjectType::Record);
       EXPECT_EQ(entry(f, 0x1018, 1).object_type, ObjectType::Var);
     }},
    {"inline_comments.eds",
     EdsError{EdsError::InvalidObjectIndex, "0x1000 ; device type"},
     {{comment, "1=0x1000", "mandatoryobjects", std::nullopt, std::nullopt, R"(1 "0x1000 ; device type" read as "0x1000")"},
      {comment, "ObjectType=0x07", "1000", 0x1000, std::nullopt, R"(objecttype "0x07 # VAR" read as "0x07")"},
      {comment, "DataType=0x0007", "1000", 0x1000, std::nullopt, R"("0x0007 ; UNSIGNED32" read as "0x0007")"},
      {comment, "AccessType=ro", "1000", 0x1000, std::nullopt, R"("ro # read only;" read as "ro")"},
      {comment, "SubNumber=2", "1018", 0x1018, std::nullopt, R"(subnumber "2 # two entries" read as "2")"},
      // Both tolerances on one value: the comment goes, then the word is read in any case.
      {access, "AccessType=Const", "1018sub0", 0x1018, 0, R"("Const" read as "const")"},
      {comment, "AccessType=Const", "1018sub0", 0x1018, 0, R"("Const # as written" read as "Const")"}},
     [](const EdsFile& f) {
       // The '#' in the name survives. Comments are cut from coded values such as numbers and
       // access words, while a name is free text in which the same character may belong to it.
       EXPECT_EQ(entry(f, 0x1000, 0), (eds::EdsEntry{"Error #1", ObjectType::Var, DataType::Unsigned32,
                                                      AccessType::ReadOnly}));
       // "2 # two entries" has to count as 2, which gives sub-indices 0 and 1. A count that stayed
       // unread would lose the entries.
       EXPECT_EQ(subindices(f, 0x1018), (std::vector<std::uint8_t>{0, 1}));
       EXPECT_EQ(entry(f, 0x1018, 0).access, AccessType::Const);
     }},
    {"header_comment.eds",
     EdsError{EdsError::Text, "line 5: Found opening bracket for section name but no closing bracket"},
     {{Finding::Kind::HeaderComment, "[1018] ; identity", "1018", 0x1018, std::nullopt, R"(ignored: "; identity")"},
      {Finding::Kind::HeaderComment, "[1018sub1]", "1018sub1", 0x1018, 1, R"("# repeat until 1018sub4")"}},
     [](const EdsFile& f) {
       EXPECT_EQ(f.mandatory_objects.at(0x1018).name, "Identity");
       EXPECT_EQ(entry(f, 0x1018, 1).name, "Vendor-ID");
     }},
    {"duplicate_keys.eds",
     std::nullopt,
     {{Finding::Kind::DuplicateKey, "AccessType=rw", "1000", 0x1000, std::nullopt,
       R"(key "accesstype" given again (first at line 10): the later value kept)"},
      // A repeated header continues its section, so its keys count as repeated too.
      {Finding::Kind::DuplicateKey, "ParameterName=Device type (again)", "1000", 0x1000, std::nullopt,
       R"(key "parametername" given again (first at line 7))"}},
     [](const EdsFile& f) {
       // The later of two values wins, so the result depends on the order of the lines. The
       // finding stands at the later line and names the earlier one in its text.
       EXPECT_EQ(entry(f, 0x1000, 0).access, AccessType::ReadWrite);
       EXPECT_EQ(entry(f, 0x1000, 0).name, "Device type (again)");
     }},
    {"object_lists.eds",
     EdsError{EdsError::ObjectNotFound, "2001"},
     {{Finding::Kind::ShortObjectList, "SupportedObjects=3", "optionalobjects", std::nullopt, std::nullopt,
       "SupportedObjects=3 but there is no key 3: the 2 listed before it read"},
      {Finding::Kind::MissingObjectSection, "2=0x2001", "optionalobjects", 0x2001, std::nullopt,
       "object 0x2001 is listed but has no section [2001]: left out"}},
     [](const EdsFile& f) {
       // Three objects are announced, two are listed, and one of those has no section. Just 0x2000
       // is left, with one finding for the count and one for the missing section.
       ASSERT_EQ(f.optional_objects.size(), 1U);
       EXPECT_EQ(entry(f, 0x2000, 0).name, "Setpoint");
     }},
};

// Holds no state of its own; it exists to hand one table row to each run of the test.
class TolerantFixture : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(TolerantFixture, StrictOutcomeStandsAndTheTolerantReadingSaysWhatItAccepted) {
  const Case& c = GetParam();
  const auto path = fixtures / c.fixture;
  const std::string text = read_text(path);
  // A fixture that is missing or empty ends the test here with its path, instead of failing later
  // in a less obvious way.
  ASSERT_FALSE(text.empty()) << path;

  const auto strict = eds::load(path);
  if (c.strict) {
    ASSERT_FALSE(strict.has_value()) << "the loading rules accept it";
    EXPECT_EQ(strict.error(), *c.strict);
  } else {
    ASSERT_TRUE(strict.has_value()) << fmt::format("{}", strict.error());
  }

  const auto tolerant = eds::load_tolerant(path);
  ASSERT_TRUE(tolerant.has_value()) << fmt::format("{}", tolerant.error());
  // Compares the complete results, findings and line numbers included, so reading from a file must
  // add nothing and lose nothing against parsing its text.
  EXPECT_EQ(eds::parse_tolerant(text), tolerant) << "the file and its text read alike";
  // Applies to fixtures that the strict reading accepts: tolerance may add findings there but must
  // not change the objects.
  if (strict) {
    EXPECT_EQ(tolerant->file, *strict);
  }

  std::vector<Finding> expected;
  for (const auto& e : c.findings) {
    const auto line = line_of(text, e.at);
    // A start that matches no line gives 0. Without this check, a typing mistake in the table
    // would look like a wrong line number in the reading.
    ASSERT_NE(line, 0U) << "the fixture has no line " << e.at;
    // The text is left empty on purpose, because it is compared separately and in part.
    expected.push_back(Finding{e.kind, line, e.section, "", e.index, e.subindex});
  }
  // Ends the test on a difference, since the loop below indexes both lists with the same position.
  // The message prints the findings that were reported.
  ASSERT_EQ(tolerant->findings.size(), expected.size()) << fmt::format("{}", fmt::join(tolerant->findings, "\n"));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Works on a copy: once the wording has been searched for the expected part, it is cleared so
    // that the remaining fields can be compared in one step.
    Finding got = tolerant->findings[i];
    EXPECT_NE(got.text.find(c.findings[i].says), std::string::npos) << got.text;
    got.text.clear();
    EXPECT_EQ(got, expected[i]) << i << ": " << fmt::format("{}", tolerant->findings[i]);
  }
  // Starts at 1 to compare each finding with the one before it. Equal lines are allowed, because
  // one line can need two tolerances.
  for (std::size_t i = 1; i < tolerant->findings.size(); ++i)
    EXPECT_LE(tolerant->findings[i - 1].line, tolerant->findings[i].line) << "findings come in line order";
  c.check(tolerant->file);

  // The combined report has to agree with the two separate readings, and a file counts as strictly
  // valid exactly when it has no strict error, whether or not there are findings.
  const auto report = eds::lint(path);
  EXPECT_EQ(report.strict_error, c.strict);
  EXPECT_EQ(report.strictly_valid(), !c.strict.has_value());
  EXPECT_EQ(report.tolerant, tolerant);
}

// The framework wants unique test names without special characters, so the extension and the
// underscores are dropped: access_words.eds becomes accesswords. Two fixtures that differ just in
// underscores would collide.
INSTANTIATE_TEST_SUITE_P(Tolerances, TolerantFixture, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           std::string name = std::filesystem::path(param.param.fixture).stem().string();
                           std::erase(name, '_');
                           return name;
                         });

// Beyond the tolerances the tolerant reading refuses as the rules do.
TEST(TolerantReading, StillRefusesWhatNoToleranceCovers) {
  const std::string lists = "[MandatoryObjects]\nSupportedObjects=1\n1=0x1000\n";
  // AccessType is left out so that a row can append its own. Rows that change another key spell
  // out the whole section.
  const std::string var = "[1000]\nParameterName=P\nObjectType=0x7\nDataType=0x0007\n";
  const struct {
    std::string text;
    EdsError error;
    const char* why;
  } refused[] = {
      {"[DeviceInfo]\nVendorName=V\n", {EdsError::NoMandatoryObjects, ""}, "no object lists"},
      {lists + var + "AccessType=readwrite\n", {EdsError::InvalidAccess, "1000"}, "not an access word"},
      {lists + var + "AccessType=rwx # comment\n", {EdsError::InvalidAccess, "1000"}, "no word under the comment"},
      {lists + var + "AccessType=\n", {EdsError::InvalidAccess, "1000"}, "an empty word"},
      {lists + "[1000]\nParameterName=P\nObjectType=0x7\nDataType=0x000E ; none\nAccessType=ro\n",
       {EdsError::InvalidDataType, "1000"}, "an invalid code stays invalid without its comment"},
      {lists + "[1000]\nParameterName=P\nSubNumber=1\n[1000sub0]\nParameterName=S\nDataType=0x0005\nAccessType=ro\n",
       {EdsError::InvalidObjectType, "1000"}, "with entries, Array and Record are both possible"},
      {lists + "[1000]\nParameterName=P\nAccessType=ro\n", {EdsError::InvalidObjectType, "1000"},
       "no DataType to show a single value"},
      {lists + "[1000]\nParameterName=P\nObjectType=\nDataType=0x0007\nAccessType=ro\n",
       {EdsError::InvalidObjectType, "1000"}, "an empty ObjectType is present, not missing"},
      {lists + "[1000]\nParameterName=P\nObjectType=0x9\nSubNumber=2\n", {EdsError::SubObjNotFound, "1000sub0"},
       "no entry section at all"},
      {lists + "[1000]\nParameterName=P\nObjectType=0x9\nSubNumber=2\n[1000sub0]\nParameterName=S\n"
               "ObjectType=0x7\nDataType=0x0005\nAccessType=ro\n[1000sub1]\nObjectType=0x7\n",
       {EdsError::NameNotPresent, "1000sub1"}, "an entry read from a present section keeps every other rule"},
      {lists + "[1000] junk\n", {EdsError::Text, "line 3: Found opening bracket for section name but no closing bracket"},
       "text after a header that is no comment"},
      {lists + "[1000 ; no bracket\n",
       {EdsError::Text, "line 3: Found opening bracket for section name but no closing bracket"}, "no closing bracket"},
      {"[MandatoryObjects]\nSupportedObjects=1\n1=xyz ; comment\n", {EdsError::InvalidObjectIndex, "xyz ; comment"},
       "no index under the comment"},
  };
  // The tolerant error is compared in full. For the strict reading it is enough that it refuses
  // too, since it may stop earlier with a different error, for example at a comment that the
  // tolerant reading accepts.
  for (const auto& r : refused) {
    const auto tolerant = eds::parse_tolerant(r.text);
    ASSERT_FALSE(tolerant.has_value()) << r.why;
    EXPECT_EQ(tolerant.error(), r.error) << r.why;
    EXPECT_FALSE(eds::parse(r.text).has_value()) << r.why << ": the rules refuse it too";
  }
}

// SubNumber=3 asks for three entries and [1000sub1] is missing, so the reading looks at the names
// that exist. 0x100 is 256 and does not fit a sub-index, "x" and "+1" are not plain hexadecimal
// digits, and "2name" has text after its digit.
TEST(TolerantReading, SubIndexNamesThatAreNoHexadecimalNumberAreNoEntries) {
  const auto file = eds::parse_tolerant(
      "[MandatoryObjects]\nSupportedObjects=1\n1=0x1000\n"
      "[1000]\nParameterName=P\nObjectType=0x9\nSubNumber=3\n"
      "[1000sub0]\nParameterName=A\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\n"
      "[1000sub100]\nParameterName=Beyond 0xFF\n"
      "[1000subx]\nParameterName=Not a number\n"
      "[1000sub+1]\nParameterName=Signed\n"
      "[1000sub2name]\nParameterName=A name section\n"
      "[1000sub2]\nParameterName=B\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\n");
  ASSERT_TRUE(file.has_value()) << fmt::format("{}", file.error());
  EXPECT_EQ(subindices(file->file, 0x1000), (std::vector<std::uint8_t>{0, 2}));
  // The single finding is about the gap. Sections whose names are no sub-index are passed over
  // without a finding of their own.
  ASSERT_EQ(file->findings.size(), 1U);
  EXPECT_EQ(file->findings[0].kind, Finding::Kind::SparseSubIndices);
}

// Both 01 and 001 mean sub-index 1, and the strict name [1000sub1] does not occur. One of the two
// has to win, and the finding must name both so that the choice can be seen.
TEST(TolerantReading, TwoSectionsForOneSubIndexReadTheLaterAndSayWhich) {
  const auto file = eds::parse_tolerant(
      "[MandatoryObjects]\nSupportedObjects=1\n1=0x1000\n"
      "[1000]\nParameterName=P\nObjectType=0x9\nSubNumber=2\n"
      "[1000sub0]\nParameterName=A\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\n"
      "[1000sub01]\nParameterName=First\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\n"
      "[1000sub001]\nParameterName=Second\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\n");
  ASSERT_TRUE(file.has_value()) << fmt::format("{}", file.error());
  // The names sort as 1000sub0, 1000sub001, 1000sub01: the later of the two is 1000sub01.
  EXPECT_EQ(entry(file->file, 0x1000, 1).name, "First");
  // Guards the access to the first finding. The total number is left open, as this test is about
  // the double name.
  ASSERT_FALSE(file->findings.empty());
  EXPECT_EQ(file->findings[0].kind, Finding::Kind::HexSubIndexNames);
  EXPECT_NE(file->findings[0].text.find("[1000sub001] and [1000sub01] both name sub-index 0x01"), std::string::npos)
      << file->findings[0].text;
}

TEST(TolerantReading, ReadsWhatTheRulesAcceptAsTheyDo) {
  const char* texts[] = {
      "[MandatoryObjects]\nSupportedObjects=0\n",
      // A ';' in a name is text; an extra sub-index section beyond SubNumber is not read.
      "[MandatoryObjects]\nSupportedObjects=1\n1=0x1018\n[1018]\nParameterName=Id ; entity\nObjectType=0x9\n"
      "SubNumber=1\n[1018sub0]\nParameterName=N\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\n"
      "[1018sub1]\nParameterName=Beyond\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\n",
      // A count with a comment is no count by the rules: the list stays empty in both readings.
      "[MandatoryObjects]\nSupportedObjects=1 ; one\n1=0x1000\n",
      // A header ending in "]" is a header, whatever it holds.
      "[MandatoryObjects]\nSupportedObjects=0\n[x] # y]\nk=v\n",
  };
  // The strict result is asserted first, because a text that it refused would have nothing to
  // compare with. No findings are allowed either: the tolerant reading must not remark on input
  // that needed no tolerance.
  for (const char* text : texts) {
    const auto strict = eds::parse(text);
    ASSERT_TRUE(strict.has_value()) << text;
    const auto tolerant = eds::parse_tolerant(text);
    ASSERT_TRUE(tolerant.has_value()) << text;
    EXPECT_EQ(tolerant->file, *strict) << text;
    EXPECT_TRUE(tolerant->findings.empty()) << text << fmt::format("{}", fmt::join(tolerant->findings, "\n"));
  }
}

// A read error is reported as a value like a parse error, and the report carries it for both
// readings.
TEST(TolerantReading, AnUnreadableFileIsRefusedByBothReadings) {
  const auto missing = fixtures / "no_such_file.eds";
  const auto report = eds::lint(missing);
  ASSERT_TRUE(report.strict_error.has_value());
  EXPECT_EQ(report.strict_error->kind, EdsError::Text);
  // Just the beginning is compared, because the rest holds the path and the system's own wording.
  EXPECT_TRUE(report.strict_error->payload.starts_with("couldn't read ")) << report.strict_error->payload;
  ASSERT_FALSE(report.tolerant.has_value());
  EXPECT_EQ(report.tolerant.error(), *report.strict_error);
  EXPECT_EQ(eds::load_tolerant(missing).error(), *report.strict_error);
}

// Covers the three scopes a finding can have: one entry, a whole object, or no object at all.
TEST(Finding, DebugFormAndWhatItTouches) {
  const Finding entry_finding{Finding::Kind::AccessWord, 41, "1003sub1", "AccessType \"rww\" read as \"rw\"", 0x1003, 1};
  const Finding object_finding{Finding::Kind::SparseSubIndices, 7, "1800", "text", 0x1800, std::nullopt};
  const Finding file_finding{Finding::Kind::DuplicateKey, 0, "", "text", std::nullopt, std::nullopt};
  EXPECT_EQ(fmt::format("{}", entry_finding), "line 41 [1003sub1]: AccessType \"rww\" read as \"rw\"");
  EXPECT_EQ(fmt::format("{}", file_finding), "text");
  EXPECT_EQ(fmt::format("{}", Finding{Finding::Kind::DuplicateKey, 3, "", "t", {}, {}}), "line 3: t");
  EXPECT_EQ(fmt::format("{}", Finding::Kind::ObjectTypeInferred), "ObjectTypeInferred");

  const struct {
    // A reference is enough, as the findings above live longer than this table.
    const Finding& finding;
    std::uint16_t index;
    std::uint8_t subindex;
    bool touches;
  } touch_cases[] = {
      {entry_finding, 0x1003, 1, true},  {entry_finding, 0x1003, 0, false}, {entry_finding, 0x1004, 1, false},
      {object_finding, 0x1800, 0, true}, {object_finding, 0x1800, 5, true}, {object_finding, 0x1801, 0, false},
      {file_finding, 0x0000, 0, false},
  };
  // A finding without a sub-index touches its object at sub-index 0 as well as 5. One without an
  // index does not touch 0x0000 sub 0, so a missing index must not be treated as the number zero.
  for (const auto& c : touch_cases)
    EXPECT_EQ(eds::touches(c.finding, c.index, c.subindex), c.touches)
        << fmt::format("{} on 0x{:04X} sub {}", c.finding, c.index, c.subindex);
}
