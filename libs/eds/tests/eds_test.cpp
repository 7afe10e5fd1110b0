/*
 * Checks loading of EDS text from the outside, mostly through eds::parse and once through
 * eds::load on a real file. Small texts are assembled from fragments, parsed, and compared with
 * the expected objects, comments or exact error. Two helpers separate loads that should fail from
 * those that should succeed, and table-driven tests print the offending input when a case fails.
 * Together the cases fix the strict rules: which words and numbers are accepted, which section an
 * error names, and the order in which lists and fields are checked.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "eds/eds.hpp"

using eds::AccessType;
using eds::DataType;
using eds::EdsEntry;
using eds::EdsError;
using eds::EdsFile;
using eds::ObjectType;

namespace {

// One mandatory object 0x1000 with the given section body, for checks on a single section.
std::string with_1000(std::string_view body) {
  return "[MandatoryObjects]\nSupportedObjects=1\n1=0x1000\n\n[1000]\n" + std::string(body);
}

// A complete record whose SubNumber=5 calls for sub-indices 0 to 4. Sub-index 2 deliberately mixes
// letter case and writes its numbers without prefix or padding. There is no object list here, so
// tests put their own in front.
constexpr std::string_view identity_1018 = R"(
[1018]
ParameterName=Identity
ObjectType=0x9
SubNumber=5

[1018sub0]
ParameterName=Number of entries
ObjectType=0x7
DataType=0x0005
AccessType=ro

[1018sub1]
ParameterName=Vendor-ID
ObjectType=0x7
DataType=0x0007
AccessType=ro

[1018SUB2]
PARAMETERNAME=Product code
objecttype=7
datatype=7
accesstype=ro

[1018sub3]
ParameterName=Revision number
ObjectType=0x7
DataType=0x0007
AccessType=const

[1018sub4]
ParameterName=Serial number
ObjectType=0x7
DataType=0x0007
AccessType=rw
)";

// If the load unexpectedly succeeds, the test is marked failed and a default error is returned,
// since error() may not be read from a result that holds a value.
EdsError load_error(std::string_view text) {
  const auto file = eds::parse(text);
  EXPECT_FALSE(file.has_value()) << text;
  return file.has_value() ? EdsError{} : file.error();
}

// The message is formatted only when the check fails, so error() is not touched on success. A
// failed load yields an empty file, which lets the calling test carry on.
EdsFile load_ok(std::string_view text) {
  auto file = eds::parse(text);
  EXPECT_TRUE(file.has_value()) << fmt::format("{}", file.error());
  return file.value_or(EdsFile{});
}

}  // namespace

// An optional list, even a well-formed one, does not stand in for the mandatory section.
TEST(EdsLoad, NoMandatoryObjectsSection) {
  EXPECT_EQ(load_error("[FileInfo]\nFileName=x.eds\n[OptionalObjects]\nSupportedObjects=0\n"),
            (EdsError{EdsError::NoMandatoryObjects, ""}));
}

// A zero count, an absent count and a count that isn't a number all mean an empty list. The listed
// 0x1000 has no section, so reading it would fail the load.
TEST(EdsLoad, EmptyListsGiveEmptyMaps) {
  for (const char* text : {"[MandatoryObjects]\nSupportedObjects=0\n1=0x1000\n", "[MandatoryObjects]\n",
                           "[MandatoryObjects]\nSupportedObjects=none\n1=0x1000\n"}) {
    const auto file = load_ok(text);
    EXPECT_TRUE(file.mandatory_objects.empty()) << text;
    EXPECT_TRUE(file.optional_objects.empty());
    EXPECT_TRUE(file.manufacturer_objects.empty());
  }
}

TEST(EdsLoad, RecordWithSubNumberGivesItsEntries) {
  const auto file = load_ok("[MandatoryObjects]\nSupportedObjects=1\n1=0x1018\n" + std::string(identity_1018));
  // Sizes are asserted before at() is used, so a wrong count stops the test instead of throwing.
  ASSERT_EQ(file.mandatory_objects.size(), 1U);
  const auto& identity = file.mandatory_objects.at(0x1018);
  EXPECT_EQ(identity.name, "Identity");
  EXPECT_EQ(identity.object_type, ObjectType::Record);
  ASSERT_EQ(identity.entries.size(), 5U);
  // Data type 0x0005 is expected as Unsigned8, and object type 0x7 as Var.
  EXPECT_EQ(identity.entries.at(0), (EdsEntry{"Number of entries", ObjectType::Var, DataType::Unsigned8,
                                              AccessType::ReadOnly}));
  EXPECT_EQ(identity.entries.at(1).name, "Vendor-ID");
  // Section and key names are compared without regard to case.
  EXPECT_EQ(identity.entries.at(2), (EdsEntry{"Product code", ObjectType::Var, DataType::Unsigned32,
                                              AccessType::ReadOnly}));
  EXPECT_EQ(identity.entries.at(3).access, AccessType::Const);
  EXPECT_EQ(identity.entries.at(4).access, AccessType::ReadWrite);
}

TEST(EdsLoad, MissingEntrySectionNamesIt) {
  std::string text = "[MandatoryObjects]\nSupportedObjects=1\n1=0x1018\n" + std::string(identity_1018);
  // Cuts off the final section while SubNumber still says 5, so sub-index 4 is announced but has
  // nowhere to be read from. The error carries the name of the section that was looked up.
  text = text.substr(0, text.find("[1018sub4]"));
  EXPECT_EQ(load_error(text), (EdsError{EdsError::SubObjNotFound, "1018sub4"}));
}

// With no SubNumber, the object's own section doubles as sub-index 0, and the entry takes the
// object's name.
TEST(EdsLoad, ObjectWithoutSubNumberIsOneEntry) {
  const auto file = load_ok(with_1000("ParameterName=Device type\nObjectType=0x7\nDataType=0x0007\nAccessType=ro\n"));
  const auto& object = file.mandatory_objects.at(0x1000);
  ASSERT_EQ(object.entries.size(), 1U);
  EXPECT_EQ(object.entries.at(0),
            (EdsEntry{"Device type", ObjectType::Var, DataType::Unsigned32, AccessType::ReadOnly}));
}

// A SubNumber of zero differs from a missing one: no entry is made from the object's section, and
// the absent DataType and AccessType are not errors.
TEST(EdsLoad, SubNumberZeroGivesNoEntries) {
  const auto file = load_ok(with_1000("ParameterName=Empty\nObjectType=0x9\nSubNumber=0\n"));
  EXPECT_EQ(file.mandatory_objects.at(0x1000).name, "Empty");
  EXPECT_TRUE(file.mandatory_objects.at(0x1000).entries.empty());
}

TEST(EdsLoad, SubSectionsAreNumberedInDecimal) {
  // SubNumber=0x0B is eleven entries: 1003sub0 .. 1003sub10, the last named in decimal.
  std::string text = "[MandatoryObjects]\nSupportedObjects=1\n1=0x1003\n[1003]\nParameterName=Errors\n"
                     "ObjectType=0x8\nSubNumber=0x0B\n";
  // Ten is the first sub-index whose decimal and hexadecimal spellings differ, so the list has to
  // reach that far.
  for (int s = 0; s <= 10; ++s) {
    text += fmt::format("[1003sub{}]\nParameterName=E{}\nObjectType=0x7\nDataType=0x0007\nAccessType=ro\n", s, s);
  }
  const auto file = load_ok(text);
  ASSERT_EQ(file.mandatory_objects.at(0x1003).entries.size(), 11U);
  EXPECT_EQ(file.mandatory_objects.at(0x1003).entries.at(10).name, "E10");

  // The habit of naming sub-index 10 "1003subA" does not meet the rule.
  const auto pos = text.find("[1003sub10]");
  // The 11 is the length of "[1003sub10]". Only the header changes; the object still asks for
  // eleven entries, and the error names the decimal section.
  text.replace(pos, 11, "[1003subA]");
  EXPECT_EQ(load_error(text), (EdsError{EdsError::SubObjNotFound, "1003sub10"}));
}

TEST(EdsLoad, SectionErrorsNameTheSection) {
  struct Case {
    const char* body;
    EdsError error;
  };
  // Most cases break one field and leave the rest valid, so the reported kind can be traced to
  // that field. A key without "=" counts as missing. Several values sit just past a limit or would
  // pass a looser check: 0x107 would become 0x07 if cut to eight bits, 0x0260 is the first code
  // after the data type ranges, and 256 is one too many for an eight-bit count. Access words must
  // match exactly, so "RW" and "rww" fail.
  const Case cases[] = {
      {"ObjectType=0x7\nDataType=0x0007\nAccessType=ro\n", {EdsError::NameNotPresent, "1000"}},
      {"ParameterName\nObjectType=0x7\nDataType=0x0007\nAccessType=ro\n", {EdsError::NameNotPresent, "1000"}},
      {"ParameterName=X\nDataType=0x0007\nAccessType=ro\n", {EdsError::InvalidObjectType, "1000"}},
      {"ParameterName=X\nObjectType=0x3\nDataType=0x0007\nAccessType=ro\n", {EdsError::InvalidObjectType, "1000"}},
      {"ParameterName=X\nObjectType=\nDataType=0x0007\nAccessType=ro\n", {EdsError::InvalidObjectType, "1000"}},
      {"ParameterName=X\nObjectType=0x107\nDataType=0x0007\nAccessType=ro\n", {EdsError::InvalidObjectType, "1000"}},
      {"ParameterName=X\nObjectType=0x7\nAccessType=ro\n", {EdsError::InvalidDataType, "1000"}},
      {"ParameterName=X\nObjectType=0x7\nDataType=0x000E\nAccessType=ro\n", {EdsError::InvalidDataType, "1000"}},
      {"ParameterName=X\nObjectType=0x7\nDataType=0x0260\nAccessType=ro\n", {EdsError::InvalidDataType, "1000"}},
      {"ParameterName=X\nObjectType=0x7\nDataType=\nAccessType=ro\n", {EdsError::InvalidDataType, "1000"}},
      {"ParameterName=X\nObjectType=0x7\nDataType=0x0007\n", {EdsError::InvalidAccess, "1000"}},
      {"ParameterName=X\nObjectType=0x7\nDataType=0x0007\nAccessType=RW\n", {EdsError::InvalidAccess, "1000"}},
      {"ParameterName=X\nObjectType=0x7\nDataType=0x0007\nAccessType=rww\n", {EdsError::InvalidAccess, "1000"}},
      {"ParameterName=X\nObjectType=0x7\nDataType=0x0007\nAccessType\n", {EdsError::InvalidAccess, "1000"}},
      {"ParameterName=X\nObjectType=0x9\nSubNumber=256\n", {EdsError::InvalidSubNumber, "1000"}},
      {"ParameterName=X\nObjectType=0x9\nSubNumber=\n", {EdsError::InvalidSubNumber, "1000"}},
      {"ParameterName=X\nObjectType=0x9\nSubNumber=-1\n", {EdsError::InvalidSubNumber, "1000"}},
      // Entry sections are checked in the order name, object type, data type, access.
      {"ParameterName=X\nObjectType=0x9\nSubNumber=1\n[1000sub0]\nObjectType=0x7\n",
       {EdsError::NameNotPresent, "1000sub0"}},
      {"ParameterName=X\nObjectType=0x9\nSubNumber=1\n[1000sub0]\nParameterName=Y\nDataType=0x7\nAccessType=ro\n",
       {EdsError::InvalidObjectType, "1000sub0"}},
      {"ParameterName=X\nObjectType=0x9\nSubNumber=1\n[1000sub0]\nParameterName=Y\nObjectType=0x7\nAccessType=ro\n",
       {EdsError::InvalidDataType, "1000sub0"}},
      {"ParameterName=X\nObjectType=0x9\nSubNumber=1\n[1000sub0]\nParameterName=Y\nObjectType=0x7\nDataType=0x7\n",
       {EdsError::InvalidAccess, "1000sub0"}},
      {"[1000\nParameterName=X\n",
       {EdsError::Text, "line 5: Found opening bracket for section name but no closing bracket"}},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(with_1000(c.body)), c.error) << c.body;
}

TEST(EdsLoad, NamesAreTakenAsWritten) {
  // A comment character inside a value is text; an empty name is a name; a "; ..." line is skipped.
  const auto file = load_ok(
      "[MandatoryObjects]\nSupportedObjects=2\n1=0x1000\n2=0x1001\n"
      "[1000]\n; ParameterName=Hidden\nParameterName=Error #1\nObjectType=0x7\nDataType=0x0007\nAccessType=ro\n"
      "[1001]\nParameterName=\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\n");
  EXPECT_EQ(file.mandatory_objects.at(0x1000).name, "Error #1");
  // The object has no SubNumber, so its single entry repeats the name.
  EXPECT_EQ(file.mandatory_objects.at(0x1000).entries.at(0).name, "Error #1");
  // "ParameterName=" has an empty value and is accepted, unlike a bare "ParameterName", which
  // fails as NameNotPresent.
  EXPECT_EQ(file.mandatory_objects.at(0x1001).name, "");
}

TEST(EdsLoad, ObjectListIndices) {
  // This is the only object section in each case's text, so a list entry loads only if it resolves
  // to 0x1A00.
  constexpr std::string_view object_1a00 =
      "[1A00]\nParameterName=TPDO mapping\nObjectType=0x7\nDataType=0x0007\nAccessType=rw\n";
  struct Case {
    const char* list;
    // No error here means the load must succeed, with the number of objects given below.
    std::optional<EdsError> error;
    std::size_t objects = 1;
  };
  // The first three spell the same index: bare hexadecimal, prefixed hexadecimal, and signed
  // decimal, where 6656 is 0x1A00. InvalidObjectIndex carries the text as written, or an empty
  // string when the numbered key is missing or has no value. ObjectNotFound carries the parsed
  // index in hexadecimal without prefix or padding, so 0x0080 becomes "80". The prefix must be a
  // lower-case "0x", and 0x10000 no longer fits in 16 bits.
  const Case cases[] = {
      {"SupportedObjects=1\n1=1a00\n", std::nullopt},
      {"SupportedObjects=1\n1=0x1A00\n", std::nullopt},
      {"SupportedObjects=+1\n1=+6656\n", std::nullopt},
      // "abc" is the hexadecimal index 0xABC, which has no section.
      {"SupportedObjects=1\n1=abc\n", EdsError{EdsError::ObjectNotFound, "abc"}},
      {"SupportedObjects=1\n1=xyz\n", EdsError{EdsError::InvalidObjectIndex, "xyz"}},
      {"SupportedObjects=1\n1=0x10000\n", EdsError{EdsError::InvalidObjectIndex, "0x10000"}},
      {"SupportedObjects=1\n1=0X1A00\n", EdsError{EdsError::InvalidObjectIndex, "0X1A00"}},
      {"SupportedObjects=1\n1=\n", EdsError{EdsError::InvalidObjectIndex, ""}},
      {"SupportedObjects=2\n1=0x1A00\n", EdsError{EdsError::InvalidObjectIndex, ""}},
      {"SupportedObjects=1\n1\n", EdsError{EdsError::InvalidObjectIndex, ""}},
      {"SupportedObjects=1\n1=0x1000\n", EdsError{EdsError::ObjectNotFound, "1000"}},
      {"SupportedObjects=1\n1=0x0080\n", EdsError{EdsError::ObjectNotFound, "80"}},
      // Counts are decimal only; entries past the count are not read.
      {"SupportedObjects=0x1\n1=xyz\n", std::nullopt, 0},
      {"SupportedObjects=1\n1=0x1A00\n2=xyz\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto text = "[MandatoryObjects]\n" + std::string(c.list) + std::string(object_1a00);
    const auto file = eds::parse(text);
    if (c.error) {
      EXPECT_EQ(file.has_value() ? EdsError{} : file.error(), *c.error) << c.list;
    } else {
      ASSERT_TRUE(file.has_value()) << c.list << fmt::format("{}", file.error());
      EXPECT_EQ(file->mandatory_objects.size(), c.objects) << c.list;
      // The map holds at most this one index, so its count equals the expected size, 0 or 1.
      EXPECT_EQ(file->mandatory_objects.count(0x1A00), c.objects) << c.list;
    }
  }
}

TEST(EdsLoad, EachListFillsItsOwnMap) {
  // The sections stand in reverse order to show that their position in the text doesn't matter.
  // Index 0x1001 appears in two lists and twice within the optional one.
  const auto file = load_ok(
      "[ManufacturerObjects]\nSupportedObjects=1\n1=0x2000\n"
      "[OptionalObjects]\nSupportedObjects=2\n1=0x1001\n2=0x1001\n"
      "[MandatoryObjects]\nSupportedObjects=2\n1=0x1000\n2=0x1001\n"
      "[1000]\nParameterName=A\nObjectType=0x7\nDataType=0x0007\nAccessType=ro\n"
      "[1001]\nParameterName=B\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\n"
      "[2000]\nParameterName=C\nObjectType=0x7\nDataType=0x0060\nAccessType=wo\n");
  // An index shared by two lists is loaded into both maps, while a repeat within one list leaves a
  // single object.
  EXPECT_EQ(file.mandatory_objects.size(), 2U);
  ASSERT_EQ(file.optional_objects.size(), 1U);
  EXPECT_EQ(file.optional_objects.at(0x1001).name, "B");
  ASSERT_EQ(file.manufacturer_objects.size(), 1U);
  const auto& entry = file.manufacturer_objects.at(0x2000).entries.at(0);
  // 0x60 lies in a block of codes, so the expected value is built from the code, not from a named
  // constant.
  EXPECT_EQ(entry.data_type, *DataType::from_code(0x60));
  EXPECT_EQ(entry.access, AccessType::WriteOnly);
}

TEST(EdsLoad, FirstErrorEndsTheLoadInListOrder) {
  // The optional list is broken too, but the mandatory one is read first.
  EXPECT_EQ(load_error("[OptionalObjects]\nSupportedObjects=1\n1=xyz\n"
                       "[MandatoryObjects]\nSupportedObjects=1\n1=0x1000\n"),
            (EdsError{EdsError::ObjectNotFound, "1000"}));
  // With an empty mandatory list, the optional list is next. Its bad index is reported ahead of
  // the manufacturer object 0x2000, which has no section.
  EXPECT_EQ(load_error("[ManufacturerObjects]\nSupportedObjects=1\n1=0x2000\n"
                       "[OptionalObjects]\nSupportedObjects=1\n1=xyz\n[MandatoryObjects]\n"),
            (EdsError{EdsError::InvalidObjectIndex, "xyz"}));
}

TEST(EdsLoad, Comments) {
  struct Case {
    const char* section;
    std::vector<std::string> comments;
  };
  const Case cases[] = {
      {"Lines=3\nLine1=first\nLine3=third #3\n", {"first", "third #3"}},
      {"Lines=2\nLine1=a\nLine2=\nLine3=past the count\n", {"a", ""}},
      {"Lines=11\nLine10=ten\nLine9=nine\nLine11=eleven\nLine01=not line 1\nLine2\n", {"nine", "ten", "eleven"}},
      {"Lines=0\nLine1=a\n", {}},
      {"Lines=0x1\nLine1=a\n", {}},
      {"Line1=a\n", {}},
      // A huge count costs nothing: only the keys present are looked at.
      {"Lines=4294967295\nLine1=a\nLine4294967295=last\n", {"a", "last"}},
  };
  for (const auto& c : cases) {
    // The empty mandatory section is needed because a load without one fails with
    // NoMandatoryObjects.
    const auto file = load_ok("[Comments]\n" + std::string(c.section) + "[MandatoryObjects]\n");
    EXPECT_EQ(file.comments, c.comments) << c.section;
  }
}

TEST(EdsLoad, LoadReadsTheFileOrReportsTheReader) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("eds_load_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "device.eds";
  // The temporary stream is closed at the end of this statement, so the data is on disk before the
  // load. Binary mode keeps the CRLF ends as written; the identity part uses plain LF, so the file
  // mixes both.
  std::ofstream(path, std::ios::binary) << "[MandatoryObjects]\r\nSupportedObjects=1\r\n1=0x1018\r\n"
                                        << identity_1018;
  const auto file = eds::load(path);
  ASSERT_TRUE(file.has_value()) << fmt::format("{}", file.error());
  EXPECT_EQ(file->mandatory_objects.at(0x1018).entries.size(), 5U);

  const auto missing = eds::load(dir / "none.eds");
  ASSERT_FALSE(missing.has_value());
  // The reader's message arrives as the quoted payload of a Text error. Its ending is the generic
  // message for a file that doesn't exist.
  EXPECT_EQ(fmt::format("{}", missing.error()),
            fmt::format("Text({:?})", "couldn't read " + (dir / "none.eds").string() + ": No such file or directory"));
  std::filesystem::remove_all(dir);
}
