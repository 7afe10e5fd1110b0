/*
 * Checks the conversions of the eds library: numeric codes to data and object types, access words
 * to access types, text to numbers, and the fmt output of these types and of errors. The tables
 * pair an input with its expected result, where an empty optional means the input must be refused.
 * The tests share no state, so they can run alone or in any order. Loops that pass the input to
 * the assertion name the failing row in the report.
 */
#include <set>

#include <gtest/gtest.h>

#include "eds/eds.hpp"

using eds::AccessType;
using eds::DataType;
using eds::EdsError;
using eds::ObjectType;

// Each named code must survive the trip from code to kind and back. The table skips 0x0E and 0x17,
// which lie inside the run of codes but name no type.
TEST(DataType, NamedCodesFollowTheTable) {
  struct Case {
    std::uint16_t code;
    DataType::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {0x01, DataType::Boolean, "Boolean"},
      {0x02, DataType::Integer8, "Integer8"},
      {0x03, DataType::Integer16, "Integer16"},
      {0x04, DataType::Integer32, "Integer32"},
      {0x05, DataType::Unsigned8, "Unsigned8"},
      {0x06, DataType::Unsigned16, "Unsigned16"},
      {0x07, DataType::Unsigned32, "Unsigned32"},
      {0x08, DataType::Real32, "Real32"},
      {0x09, DataType::VisibleString, "VisibleString"},
      {0x0A, DataType::OctetString, "OctetString"},
      {0x0B, DataType::UnicodeString, "UnicodeString"},
      {0x0C, DataType::TimeOfDay, "TimeOfDay"},
      {0x0D, DataType::TimeDifference, "TimeDifference"},
      {0x0F, DataType::Domain, "Domain"},
      {0x10, DataType::Integer24, "Integer24"},
      {0x11, DataType::Real64, "Real64"},
      {0x12, DataType::Integer40, "Integer40"},
      {0x13, DataType::Integer48, "Integer48"},
      {0x14, DataType::Integer56, "Integer56"},
      {0x15, DataType::Integer64, "Integer64"},
      {0x16, DataType::Unsigned24, "Unsigned24"},
      {0x18, DataType::Unsigned40, "Unsigned40"},
      {0x19, DataType::Unsigned48, "Unsigned48"},
      {0x1A, DataType::Unsigned56, "Unsigned56"},
      {0x1B, DataType::Unsigned64, "Unsigned64"},
      {0x20, DataType::PdoCommunicationParameter, "PdoCommunicationParameter"},
      {0x21, DataType::PdoMapping, "PdoMapping"},
      {0x22, DataType::SdoParameter, "SdoParameter"},
      {0x23, DataType::Identity, "Identity"},
  };
  // Ties the table to the library's own count, 29 rows here, so changing that constant without
  // changing the table stops the build.
  static_assert(std::size(cases) == DataType::named_kinds);
  for (const auto& c : cases) {
    const auto t = DataType::from_code(c.code);
    // ASSERT ends the test on an empty result, because the lines below dereference the optional.
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->kind(), c.kind);
    EXPECT_EQ(t->code(), c.code);
    // For a named type the kind alone is enough to rebuild the same value; no separate code has to
    // be supplied.
    EXPECT_EQ(*t, DataType(c.kind));
    EXPECT_FALSE(t->is_range());
    EXPECT_EQ(fmt::format("{}", *t), c.text);
  }
}

// One range kind covers a block of 32 codes, such as 0x40 to 0x5F, so the kind cannot restore the
// code and the value must carry it. The text therefore adds the code in decimal: 0x0085 prints as
// 133. The rows include both ends of the first block and the last valid code, 0x025F.
TEST(DataType, RangeBlocksKeepTheirCode) {
  struct Case {
    std::uint16_t code;
    DataType::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {0x0040, DataType::ManufacturerSpecific, "ManufacturerSpecific(64)"},
      {0x005F, DataType::ManufacturerSpecific, "ManufacturerSpecific(95)"},
      {0x0060, DataType::DeviceProfile0Standard, "DeviceProfile0Standard(96)"},
      {0x0085, DataType::DeviceProfile0Complex, "DeviceProfile0Complex(133)"},
      {0x00A0, DataType::DeviceProfile1Standard, "DeviceProfile1Standard(160)"},
      {0x0220, DataType::DeviceProfile7Standard, "DeviceProfile7Standard(544)"},
      {0x025F, DataType::DeviceProfile7Complex, "DeviceProfile7Complex(607)"},
  };
  for (const auto& c : cases) {
    const auto t = DataType::from_code(c.code);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->kind(), c.kind);
    EXPECT_EQ(t->code(), c.code);
    EXPECT_TRUE(t->is_range());
    EXPECT_EQ(fmt::format("{}", *t), c.text);
  }
}

// Sweeps all 65536 codes, so a stray acceptance or a hole in a block shows up even where the
// tables above have no row.
TEST(DataType, EveryCodeOutsideTheTableIsInvalidAndOrderFollowsCodes) {
  std::set<DataType::Kind> kinds;
  std::size_t valid = 0;
  std::optional<DataType> previous;
  // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (unsigned code = 0; code <= 0xFFFF; ++code) {
    const auto t = DataType::from_code(static_cast<std::uint16_t>(code));
    // Three spans are valid: 0x01 to 0x1B less two gaps gives 25 codes, 0x20 to 0x23 gives 4, and
    // 0x40 to 0x25F gives 544.
    const bool expected_valid = (code >= 0x01 && code <= 0x1B && code != 0x0E && code != 0x17) ||
                                (code >= 0x20 && code <= 0x23) || (code >= 0x40 && code <= 0x25F);
    ASSERT_EQ(t.has_value(), expected_valid) << code;
    // Refused codes leave `previous` alone, so the order is also checked across gaps: 0x18 is
    // compared with 0x16.
    if (!t) continue;
    ++valid;
    kinds.insert(t->kind());
    if (previous) {
      // Values must rise strictly with their codes, while kinds may only stay equal or rise, since
      // neighbours in a block share one kind.
      EXPECT_LT(*previous, *t);
      EXPECT_LE(previous->kind(), t->kind());
    }
    previous = t;
  }
  // 29 named codes plus 17 blocks of 32 make 573 valid codes.
  EXPECT_EQ(valid, 29U + 17U * 32U);
  // The set keeps a kind once however many codes map to it, so its size counts the distinct kinds
  // reached.
  EXPECT_EQ(kinds.size(), DataType::named_kinds + DataType::range_kinds);
}

// The codes in use have gaps at 0x1, 0x3 and 0x4 and stop at 0x9. Rows with an empty type leave
// `text` blank because it is never compared.
TEST(ObjectType, CodesAndDebugForms) {
  struct Case {
    std::uint8_t code;
    std::optional<ObjectType> type;
    const char* text;
  };
  const Case cases[] = {
      {0x0, ObjectType::Null, "Null"},       {0x2, ObjectType::Domain, "Domain"},
      {0x5, ObjectType::Deftype, "Deftype"}, {0x6, ObjectType::Defstruct, "Defstruct"},
      {0x7, ObjectType::Var, "Var"},         {0x8, ObjectType::Array, "Array"},
      {0x9, ObjectType::Record, "Record"},   {0x1, std::nullopt, ""},
      {0x3, std::nullopt, ""},               {0x4, std::nullopt, ""},
      {0xA, std::nullopt, ""},               {0xFF, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Widened to int because a uint8_t would be streamed as a character, not as a number.
    EXPECT_EQ(eds::object_type_from_code(c.code), c.type) << int{c.code};
    if (c.type) {
      EXPECT_EQ(fmt::format("{}", *c.type), c.text);
    }
  }
}

// The whole text must match, in lower case. "rwr" fails although it starts with a valid word, and
// so does "rw" followed by an inline comment.
TEST(AccessType, OnlyTheFourLowerCaseWords) {
  struct Case {
    const char* text;
    std::optional<AccessType> access;
    const char* debug;
  };
  const Case cases[] = {
      {"const", AccessType::Const, "Const"},
      {"ro", AccessType::ReadOnly, "ReadOnly"},
      {"wo", AccessType::WriteOnly, "WriteOnly"},
      {"rw", AccessType::ReadWrite, "ReadWrite"},
      {"RW", std::nullopt, ""},
      {"Const", std::nullopt, ""},
      {"rwr", std::nullopt, ""},
      {"rww", std::nullopt, ""},
      {"rw # rw;", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eds::access_type_from_text(c.text), c.access) << c.text;
    if (c.access) {
      EXPECT_EQ(fmt::format("{}", *c.access), c.debug);
    }
  }
}

// The text is the error's name followed by its detail, quoted, in parentheses. NoMandatoryObjects
// prints no detail, whereas InvalidObjectIndex prints even an empty one as (""). Quotes and
// backslashes inside the detail are escaped.
TEST(EdsError, DebugForms) {
  struct Case {
    EdsError error;
    const char* text;
  };
  const Case cases[] = {
      {{EdsError::NoMandatoryObjects, ""}, "NoMandatoryObjects"},
      {{EdsError::SubObjNotFound, "1018sub4"}, "SubObjNotFound(\"1018sub4\")"},
      {{EdsError::ObjectNotFound, "abc"}, "ObjectNotFound(\"abc\")"},
      {{EdsError::InvalidObjectIndex, "xyz"}, "InvalidObjectIndex(\"xyz\")"},
      {{EdsError::InvalidObjectIndex, ""}, "InvalidObjectIndex(\"\")"},
      {{EdsError::NameNotPresent, "1000"}, "NameNotPresent(\"1000\")"},
      {{EdsError::InvalidSubNumber, "1003"}, "InvalidSubNumber(\"1003\")"},
      {{EdsError::InvalidDataType, "1000"}, "InvalidDataType(\"1000\")"},
      {{EdsError::InvalidAccess, "6200sub1"}, "InvalidAccess(\"6200sub1\")"},
      {{EdsError::InvalidObjectType, "1000"}, "InvalidObjectType(\"1000\")"},
      {{EdsError::Io, "denied"}, "Io(\"denied\")"},
      {{EdsError::Text, "couldn't read \"a\\b\": x"}, "Text(\"couldn't read \\\"a\\\\b\\\": x\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.text);
}

// The text is read as decimal first and as hexadecimal only if that fails, so "10" is 10 but "1A"
// is 26. The second reading cannot rescue a decimal overflow, as the same digits are worth at
// least as much in base 16: "256" overflows 8 bits, and 0x256 is 598. Blanks, trailing comments
// and $NODEID expressions are refused, not skipped or evaluated.
TEST(Numbers, DecimalFirstThenLowerCaseHexWithWidthChecks) {
  struct Case {
    const char* text;
    // The two widths have separate expectations because a text may fit 16 bits and still be
    // refused for 8.
    std::optional<std::uint16_t> u16;
    std::optional<std::uint8_t> u8;
  };
  const Case cases[] = {
      {"7", 7, 7},
      {"+7", 7, 7},
      {"0x0007", 7, 7},
      {"0007", 7, 7},
      {"10", 10, 10},        // decimal first
      {"1A", 26, 26},        // not decimal, so hexadecimal
      {"1a00", 0x1A00, {}},  // too wide for 8 bits
      {"abc", 0xABC, {}},
      {"0x0x10", 16, 16},    // every leading "0x" goes
      {"0x+10", 16, 16},     // the hexadecimal reading takes its own '+'
      {"255", 255, 255},
      {"256", 256, {}},      // 0x256 does not fit 8 bits either
      {"0xFF", 255, 255},
      {"0x100", 256, {}},
      {"65535", 65535, {}},
      {"65536", {}, {}},     // nor does 0x65536 fit 16 bits
      {"0xFFFF", 0xFFFF, {}},
      {"0x10000", {}, {}},
      {"0X10", {}, {}},      // upper-case prefix is not recognised
      {"+0x10", {}, {}},
      {"++7", {}, {}},
      {"-1", {}, {}},
      {"+", {}, {}},
      {"0x", {}, {}},
      {"", {}, {}},
      {" 7", {}, {}},
      {"7 # comment", {}, {}},
      {"xyz", {}, {}},
      {"$NODEID+0x180", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eds::parse_u16(c.text), c.u16) << c.text;
    EXPECT_EQ(eds::parse_u8(c.text), c.u8) << c.text;
  }
}

// Counts have no hexadecimal fallback, so "1A" is refused here although parse_u16 reads it as 26.
// The limit is 32 bits: 4294967295 is the largest value accepted, and one more gives an empty
// result instead of wrapping.
TEST(Numbers, CountsAreDecimalOnly) {
  EXPECT_EQ(eds::parse_count("12"), 12U);
  EXPECT_EQ(eds::parse_count("+3"), 3U);
  EXPECT_EQ(eds::parse_count("4294967295"), 4294967295U);
  EXPECT_EQ(eds::parse_count("4294967296"), std::nullopt);
  EXPECT_EQ(eds::parse_count("0x2"), std::nullopt);
  EXPECT_EQ(eds::parse_count("1A"), std::nullopt);
  EXPECT_EQ(eds::parse_count(""), std::nullopt);
}
