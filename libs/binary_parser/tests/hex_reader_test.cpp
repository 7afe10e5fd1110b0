// The reader: which texts give which image, and which give which error.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binary_parser/hex_parser.hpp"
#include "test_support.hpp"
#include "testdata.hpp"

namespace binary_parser {
namespace {

using testing::bytes_at;
using testing::joined;
using testing::ramp;
using testing::record;

// Lower-cases a whole record line; the colon and the digits 0 to 9 pass through unchanged.
std::string lower(std::string text) {
  // std::tolower is undefined for a negative argument other than EOF, so a char that may be signed
  // goes through unsigned char first.
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

using testing::eof;
// Spelled out this is ":0400000001020304F2": the sum 4 + 1 + 2 + 3 + 4 is 0x0E, and 0x100 - 0x0E
// gives the checksum F2.
const std::string good0 = record(0x00, 0x0000, {0x01, 0x02, 0x03, 0x04});
// Starts at 0x10, so addresses 4 to 0x0F stay unset between the two records and a reader that
// filled gaps would be noticed.
const std::string good1 = record(0x00, 0x0010, {0xAA, 0xBB});

struct ErrorCase {
  const char* name;
  std::string text;
  // The complete message, with the line index counted from 0.
  std::string message;
};

class ReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderErrors, FirstBadLineGivesParsingErrorWithItsIndex) {
  const auto& c = GetParam();
  const auto image = parse_hex(c.text);
  // An ASSERT, because error() may not be asked of a result that holds an image.
  ASSERT_FALSE(image.has_value()) << "accepted: " << c.text;
  EXPECT_EQ(image.error().kind, BinaryParserError::Kind::Parsing);
  EXPECT_EQ(image.error().message, c.message);
}

// A record whose checksum is one too high.
std::string off_by_one(std::string line) {
  // Takes the last two characters as the checksum, so the line must come without its line end. For
  // good1 that is 0x89, which becomes "8A".
  const int checksum = std::stoi(line.substr(line.size() - 2), nullptr, 16);
  // The mask turns FF + 1 into 00, so the result keeps two digits and the line its length.
  return line.substr(0, line.size() - 2) + fmt::format("{:02X}", (checksum + 1) & 0xFF);
}

// The rows also fix which check wins when a line breaks several rules. A missing colon beats an
// odd number of characters (ColonMissingLater), a length too short for the byte count beats the
// checksum (ShorterThanByteCount), and type 02 is refused before its data length matters
// (ExtendedSegmentShort). Only one final line feed is forgiven: in good0 + "\n\n" the second feed
// ends an empty line with index 1. The literal in NonAsciiInData is split because a \x escape
// would otherwise swallow the hex digits that follow.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderErrors,
    ::testing::Values(
        ErrorCase{"ChecksumOffByOne", good0 + "\n" + good1 + "\n" + off_by_one(record(0x00, 0x20, {0x10})) + "\n" + eof,
                  "In line 2 Checksum error"},
        ErrorCase{"ChecksumCrLf", good0 + "\r\n" + off_by_one(good1) + "\r\n", "In line 1 Checksum error"},
        ErrorCase{"ByteCountNotHex", ":G00000001FF", "In line 0 Parse error"},
        ErrorCase{"DataNotHex", ":0400000001020Z0400", "In line 0 Parse error"},
        ErrorCase{"NonAsciiInData", ":010000\xC3\xA9" "00FF", "In line 0 Parse error"},
        ErrorCase{"ShorterThanByteCount", good0.substr(0, good0.size() - 2), "In line 0 Length mismatch"},
        ErrorCase{"NoColon", ";00000001FF", "In line 0 First char is not semicolon"},
        ErrorCase{"ColonMissingLater", good0 + "\n" + "0" + eof.substr(1) + "0", "In line 1 First char is not semicolon"},
        ErrorCase{"ExtendedSegment", record(0x02, 0, {0x30, 0x00}), "In line 0 Extended segment not supported yet"},
        ErrorCase{"ExtendedSegmentShort", record(0x02, 0, {}), "In line 0 Extended segment not supported yet"},
        ErrorCase{"StartSegment", record(0x03, 0, {0, 0, 0x7E, 0}), "In line 0 Start segment not supported yet"},
        ErrorCase{"StartLinearThreeBytes", record(0x05, 0, {8, 0, 1}), "In line 0 Start linear can't be different than 4"},
        ErrorCase{"StartLinearFiveBytes", record(0x05, 0, {8, 0, 1, 2, 3}),
                  "In line 0 Start linear can't be different than 4"},
        ErrorCase{"UnknownType", good0 + "\n" + record(0x06, 0, {1}), "In line 1 Unknown record type"},
        ErrorCase{"UnknownTypeHexDigit", record(0x0A, 0, {1}), "In line 0 Unknown record type"},
        // Lines that are no record at all.
        ErrorCase{"EmptyLineInside", good0 + "\n\n" + eof, "In line 1 Length mismatch"},
        ErrorCase{"CarriageReturnOnly", good0 + "\n\r\n", "In line 1 Length mismatch"},
        ErrorCase{"FinalFeedAfterEmptyLine", good0 + "\n\n", "In line 1 Length mismatch"},
        ErrorCase{"TwoCharacters", ":0", "In line 0 Length mismatch"},
        ErrorCase{"OddCharactersAfterColon", good0 + "0", "In line 0 Length mismatch"},
        ErrorCase{"ExtendedLinearOneByte", record(0x04, 0, {0x08}), "In line 0 Length mismatch"},
        ErrorCase{"ExtendedLinearNoByte", record(0x04, 0, {}), "In line 0 Length mismatch"},
        ErrorCase{"TrailingBlank", good0 + " \n", "In line 0 Length mismatch"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

struct ImageCase {
  const char* name;
  std::string text;
  // Compared as a whole map, so a byte stored at an unexpected address fails the case just as a
  // missing one does.
  ByteMap data;
  // Stays nullopt for texts without a type 05 record.
  std::optional<std::array<std::uint8_t, 4>> start = std::nullopt;
};

class ReaderImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ReaderImages, TextGivesImage) {
  const auto& c = GetParam();
  const auto image = parse_hex(c.text);
  ASSERT_TRUE(image.has_value()) << fmt::format("{}", image.error());
  EXPECT_EQ(image->data(), c.data);
  EXPECT_EQ(image->start_linear_address(), c.start);
  // Expected for every text, the empty one included: no record changes the fill byte.
  EXPECT_EQ(image->fill_byte(), 0xFF);
}

// Has no final line feed; the rows add one where they want it.
const std::string three_records = good0 + "\n" + good1 + "\n" + eof;
const ByteMap three_records_data = joined({bytes_at(0, {1, 2, 3, 4}), bytes_at(0x10, {0xAA, 0xBB})});

// An address is the type 04 base plus the record's offset plus the byte's index, in 32 bits. From
// base 0x08000000, 32 bytes at 0xFFF0 therefore run on to 0x0801000F instead of wrapping inside
// the segment, while 8 bytes from 0xFFFFFFFC put the last four at 0 to 3. An end-of-file record
// neither has to be there nor stops the reading. In ":00000000ABCD88" the checksum covers the
// bytes beyond the count too: AB + CD is 0x178, and 0x100 - 0x78 is 0x88.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderImages,
    ::testing::Values(
        ImageCase{"Lf", three_records + "\n", three_records_data},
        ImageCase{"CrLf", good0 + "\r\n" + good1 + "\r\n" + eof + "\r\n", three_records_data},
        ImageCase{"NoFinalLineFeed", three_records, three_records_data},
        ImageCase{"NoEndOfFileRecord", good0 + "\n" + good1 + "\n", three_records_data},
        ImageCase{"RecordsAfterEndOfFile", good0 + "\n" + eof + "\n" + good1 + "\n", three_records_data},
        ImageCase{"EmptyText", "", {}},
        ImageCase{"LaterRecordWins",
                  good0 + "\n" + record(0x00, 0x0002, {0x33, 0x44, 0x55}) + "\n",
                  bytes_at(0, {1, 2, 0x33, 0x44, 0x55})},
        ImageCase{"RecordRunsIntoNextSegment",
                  record(0x04, 0, {0x08, 0x00}) + "\n" + record(0x00, 0xFFF0, ramp(32)) + "\n" + eof + "\n",
                  bytes_at(0x0800FFF0, ramp(32))},
        ImageCase{"TopOfAddressSpaceWrapsToZero",
                  record(0x04, 0, {0xFF, 0xFF}) + "\n" + record(0x00, 0xFFFC, ramp(8)) + "\n",
                  joined({bytes_at(0xFFFFFFFC, ramp(4)), bytes_at(0, ramp(4, 4))})},
        ImageCase{"ExtendedLinearHoldsUntilNext",
                  record(0x04, 0, {0x08, 0x00}) + "\n" + good0 + "\n" + good1 + "\n" + record(0x04, 0, {0x08, 0x01}) +
                      "\n" + good0 + "\n",
                  joined({bytes_at(0x08000000, {1, 2, 3, 4}), bytes_at(0x08000010, {0xAA, 0xBB}),
                          bytes_at(0x08010000, {1, 2, 3, 4})})},
        ImageCase{"ExtendedLinearExtraBytesIgnored",
                  record(0x04, 0, {0x00, 0x02, 0x99}) + "\n" + good1 + "\n", bytes_at(0x00020010, {0xAA, 0xBB})},
        ImageCase{"LowerCaseDigits", lower(record(0x00, 0xABC0, {0xDE, 0xAD})),
                  bytes_at(0xABC0, {0xDE, 0xAD})},
        // Data follow from the length of the line: the byte count only sets a minimum.
        ImageCase{"LineLongerThanByteCount", ":00000000ABCD88", bytes_at(0, {0xAB, 0xCD})},
        ImageCase{"StartLinearAddress", good0 + "\n" + record(0x05, 0, {0x08, 0x00, 0x3B, 0x15}) + "\n" + eof,
                  bytes_at(0, {1, 2, 3, 4}), std::array<std::uint8_t, 4>{0x08, 0x00, 0x3B, 0x15}},
        ImageCase{"LaterStartLinearAddressWins",
                  record(0x05, 0, {1, 2, 3, 4}) + "\n" + record(0x05, 0, {0x08, 0x00, 0x01, 0x45}) + "\n", {},
                  std::array<std::uint8_t, 4>{0x08, 0x00, 0x01, 0x45}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ReaderStatistics, CountsRecordsByDataLength) {
  // The line with byte count 0 carries two data bytes, and the type 04 record also has two.
  const std::string text = record(0x00, 0x00, ramp(16)) + "\n" + record(0x00, 0x10, ramp(16)) + "\n" +
                           record(0x00, 0x20, ramp(4)) + "\n" + ":00000000ABCD88\n" + record(0x04, 0, {0, 1}) + "\n" +
                           eof + "\n";
  const auto image = parse_hex(text);
  ASSERT_TRUE(image.has_value());
  // Maps data length to number of records. Length 2 is counted once, for the line with byte count
  // 0 under its real length; the type 04 and end-of-file records are left out, or there would be a
  // second 2 and an entry for 0.
  const RecordLengthStatistics expected{{16, 2}, {4, 1}, {2, 1}};
  EXPECT_EQ(image->record_length_statistics(), expected);
  // 16 is both the most frequent and the longest length here, so this does not tell which of the
  // two decides.
  EXPECT_EQ(image->line_length(), 16u);
}

TEST(ReaderError, DebugFormNamesKindAndMessage) {
  const auto image = parse_hex(";00000001FF");
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(fmt::format("{}", image.error()),
            "BinaryParserError { kind: \"parsing\", message: \"In line 0 First char is not semicolon\" }");
  // The debug form escapes a quote inside the message with a backslash.
  EXPECT_EQ(fmt::format("{}", BinaryParserError::io("quote \" here")),
            "BinaryParserError { kind: \"io\", message: \"quote \\\" here\" }");
}

// What the third-party files hold, as listed where they were collected.
struct FileCase {
  const char* file;
  // When set, the file must be refused with this message and the fields below are not looked at.
  std::optional<std::string> error;
  // Number of stored bytes, not the span of the bounds: the two differ for a file with gaps.
  std::size_t size = 0;
  // Both ends belong to the image: 16296 bytes from 0x08000000 end at 0x08003FA7.
  Bounds bounds{};
  std::optional<std::array<std::uint8_t, 4>> start = std::nullopt;
};

class ReaderFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(ReaderFiles, ThirdPartyFileReadsAsListed) {
  const auto& c = GetParam();
  const std::filesystem::path path = std::filesystem::path(PELTAGUI_TESTDATA_DIR) / "hex" / c.file;
  PELTAGUI_SKIP_WITHOUT_TESTDATA(path);
  const auto image = parse_hex_file(path);
  if (c.error) {
    ASSERT_FALSE(image.has_value());
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(image.error(), (BinaryParserError{BinaryParserError::Kind::Parsing, *c.error}));
    // The checks below dereference the image, which does not exist here.
    return;
  }
  ASSERT_TRUE(image.has_value()) << fmt::format("{}", image.error());
  EXPECT_EQ(image->data().size(), c.size);
  EXPECT_EQ(image->bounds(), c.bounds);
  EXPECT_EQ(image->start_linear_address(), c.start);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderFiles,
    ::testing::Values(
        FileCase{"stm32f407_hid_bootloader.hex", std::nullopt, 16296, {0x08000000, 0x08003FA7},
                 std::array<std::uint8_t, 4>{0x08, 0x00, 0x3B, 0x15}},
        FileCase{"stm32f103_hid_bootloader.hex", std::nullopt, 3324, {0x08000000, 0x08000CFB},
                 std::array<std::uint8_t, 4>{0x08, 0x00, 0x0A, 0x81}},
        FileCase{"avr_caterina_leonardo.hex", std::nullopt, 32730, {0x0000, 0x7FD9}},
        FileCase{"nrf51_microbit_micropython_v1.hex", std::nullopt, 231152, {0x00000000, 0x100010DB},
                 std::array<std::uint8_t, 4>{0x00, 0x01, 0x8C, 0x91}},
        FileCase{"avr_stk500v2_mega2560.hex", "In line 0 Extended segment not supported yet"},
        FileCase{"avr_optiboot_atmega328.hex", "In line 33 Start segment not supported yet"}),
    [](const auto& case_info) {
      // GoogleTest allows only letters, digits and underscores in these names, so the part from
      // the first dot on is cut. Two files that differ only after that dot would clash.
      std::string name = case_info.param.file;
      return name.substr(0, name.find('.'));
    });

}  // namespace
}  // namespace binary_parser
