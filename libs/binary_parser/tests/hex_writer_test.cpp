// The writer's lines, and file handling of reading and saving.

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binary_parser/hex_parser.hpp"
#include "test_support.hpp"

namespace binary_parser {
namespace {

using testing::bytes_at;
using testing::joined;
using testing::ramp;
using testing::record;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

using testing::eof;

// Builds the data of a line whose gap was filled: head, then `fill` bytes of 0xFF, then tail. It
// takes head by value, so the caller's bytes stay as they were.
Bytes with_fill(Bytes head, std::size_t fill, const Bytes& tail) {
  head.insert(head.end(), fill, 0xFF);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct LayoutCase {
  const char* name;
  ByteMap data;  // written with the default line length of 32
  // Expected lines without their line feeds, the end-of-file record included.
  Lines lines;
};

class WriterLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(WriterLayout, LinesFollowGapRules) {
  const auto& c = GetParam();
  // The image is built from bytes alone, so no records have been read that could set another line
  // length.
  const auto text = HexImage(c.data).to_hex_text();
  ASSERT_TRUE(text.has_value());
  // split_lines gives the same result whether or not the last line is ended, which is why the
  // final line feed has its own check below.
  EXPECT_EQ(testing::split_lines(*text), c.lines);
  // back() needs a character to look at; even an empty image gives the end-of-file line.
  EXPECT_EQ(text->back(), '\n');
  EXPECT_EQ(text->find('\r'), std::string::npos);
}

// A gap is filled when the gap and the next byte still fit into 32. After 30 bytes, a byte at 31
// needs one fill byte and makes the line exactly full; a byte at 32 would need 33 places and
// starts a new line. A change of the upper 16 address bits ends the line whatever the gap: from
// 0x0800FFF0 to 0x08010003 just 18 bytes are missing, yet nothing is filled. Lines start at a
// stored byte, not at a multiple of 32, and segment 0 at the beginning gets no type 04 record.
INSTANTIATE_TEST_SUITE_P(
    Table, WriterLayout,
    ::testing::Values(
        LayoutCase{"Empty", {}, {eof}},
        LayoutCase{"ShortGapFilledInLine", joined({bytes_at(0, ramp(4)), bytes_at(10, {0xA0, 0xA1})}),
                   {record(0x00, 0, with_fill(ramp(4), 6, {0xA0, 0xA1})), eof}},
        LayoutCase{"GapEqualToRoomFilled", joined({bytes_at(0, ramp(30)), bytes_at(31, {0xEE})}),
                   {record(0x00, 0, with_fill(ramp(30), 1, {0xEE})), eof}},
        LayoutCase{"GapLargerThanRoomStartsLineAtNextByte", joined({bytes_at(0, ramp(30)), bytes_at(32, {0xEE})}),
                   {record(0x00, 0, ramp(30)), record(0x00, 32, {0xEE}), eof}},
        LayoutCase{"FullLineThenContiguousByte", bytes_at(0x100, ramp(33)),
                   {record(0x00, 0x100, ramp(32)), record(0x00, 0x120, {32}), eof}},
        LayoutCase{"LineStartsAtFirstStoredByte", bytes_at(0x0005, {0x55}), {record(0x00, 5, {0x55}), eof}},
        LayoutCase{"FirstByteAboveSegmentZero", bytes_at(0x00010005, {0x55}),
                   {record(0x04, 0, {0x00, 0x01}), record(0x00, 5, {0x55}), eof}},
        LayoutCase{"SegmentChangeEndsLine", bytes_at(0x0800FFFE, ramp(4)),
                   {record(0x04, 0, {0x08, 0x00}), record(0x00, 0xFFFE, {0, 1}), record(0x04, 0, {0x08, 0x01}),
                    record(0x00, 0, {2, 3}), eof}},
        LayoutCase{"NewSegmentStartsFreshLineAtItsFirstByte",
                   joined({bytes_at(0x0800FFF0, {1}), bytes_at(0x08010003, {2})}),
                   {record(0x04, 0, {0x08, 0x00}), record(0x00, 0xFFF0, {1}), record(0x04, 0, {0x08, 0x01}),
                    record(0x00, 3, {2}), eof}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(WriterRoundTrip, ThirtyTwoByteFileIsWrittenBackLineForLine) {
  // The lines are chosen so that the writer has no reason to join them. The 7 bytes at 0x60 leave
  // room for 25 more, but the next byte is 153 addresses further on. The type 05 record stands
  // just before the end-of-file record, where the writer puts it.
  const Lines lines{record(0x04, 0, {0x08, 0x00}),
                    record(0x00, 0x0000, ramp(32)),
                    record(0x00, 0x0020, ramp(32, 0x20)),
                    record(0x00, 0x0040, ramp(32, 0x40)),
                    record(0x00, 0x0060, ramp(7, 0x60)),
                    record(0x00, 0x0100, ramp(32, 0x80)),
                    record(0x04, 0, {0x08, 0x04}),
                    record(0x00, 0x1000, ramp(32, 0xA0)),
                    record(0x00, 0x1020, ramp(11, 0xC0)),
                    record(0x05, 0, {0x08, 0x00, 0x01, 0x45}),
                    eof};
  std::string text;
  // Read with CR LF but written with LF alone; a carriage return in the output would stay in the
  // split lines and fail the last comparison.
  for (const auto& line : lines) text += line + "\r\n";
  const auto image = parse_hex(text);
  ASSERT_TRUE(image.has_value());
  // The last record has 11 bytes from 0x1020, so the last address is 0x102A in segment 0x0804.
  EXPECT_EQ(image->bounds(), (Bounds{0x08000000, 0x0804102A}));
  EXPECT_EQ(image->line_length(), 32u);
  const auto written = image->to_hex_text();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(testing::split_lines(*written), lines);
}

TEST(WriterRoundTrip, SixteenByteFileKeepsSixteenByteLines) {
  const std::string text = record(0x00, 0, ramp(16)) + "\n" + record(0x00, 0x10, ramp(16)) + "\n" +
                           record(0x00, 0x20, ramp(16)) + "\n" + record(0x00, 0x30, ramp(4)) + "\n";
  const auto image = parse_hex(text);
  ASSERT_TRUE(image.has_value());
  // With the default of 32 the contiguous 16-byte records would be joined in pairs, so equality
  // shows that the length came from the file. The input had no end-of-file record; the writer adds
  // it.
  EXPECT_EQ(image->to_hex_text(), text + eof + "\n");
}

TEST(WriterLineLength, EmptyRecordsDoNotChooseTheLineLength) {
  // Mostly empty data records: a line length of 0 would leave no room for any byte.
  const std::string text = ":00000000" "00\n:00001000F0\n:00002000E0\n" + record(0x00, 0x40, ramp(8)) + "\n" +
                           record(0x00, 0x48, ramp(8, 8)) + "\n";
  const auto image = parse_hex(text);
  ASSERT_TRUE(image.has_value());
  // Length 0 occurs three times and length 8 twice, so plain frequency would choose 0.
  EXPECT_EQ(image->line_length(), 8u);
  const auto written = image->to_hex_text();
  ASSERT_TRUE(written.has_value());
  // The empty records store no byte and therefore leave no trace in the output.
  EXPECT_EQ(testing::split_lines(*written), (Lines{record(0x00, 0x40, ramp(8)), record(0x00, 0x48, ramp(8, 8)), eof}));
}

TEST(WriterLineLength, LinesLongerThanARecordCanCarryStopTheSave) {
  // Byte count 0 but 256 data bytes: accepted by the reader, not writable as one record.
  const std::string text = ":00000000" + std::string(2 * 257, '0') + "\n";
  const auto image = parse_hex(text);
  ASSERT_TRUE(image.has_value());
  // The failure below depends on this length: a byte count has two hex digits, so 255 is the most
  // that one record can state.
  ASSERT_EQ(image->line_length(), 256u);
  testing::TempDir dir;
  const auto saved = image->save_hex(dir / "out.hex");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), BinaryParserError::io("Can't write more than 255 bytes in a line"));
  // The refusal must come before the file is opened for writing, or an empty file would be left
  // behind and an existing one lost.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.hex"));
}

TEST(SaveHex, TruncatesExistingFileAndReadsBack) {
  testing::TempDir dir;
  const auto path = dir / "image.hex";
  // Far longer than the 276 characters saved over it, so without truncation a tail of x would
  // remain and break the reading back.
  testing::write_text(path, std::string(10000, 'x'));
  HexImage image(bytes_at(0x08000000, ramp(100)));
  ASSERT_TRUE(image.save_hex(path).has_value());
  const auto back = parse_hex_file(path);
  ASSERT_TRUE(back.has_value()) << fmt::format("{}", back.error());
  EXPECT_EQ(back->data(), image.data());
  // The file is read in binary, so this also shows that no line feed was translated on the way to
  // disk.
  EXPECT_EQ(testing::read_text(path), *image.to_hex_text());
}

TEST(FileErrors, OperatingSystemErrorsAreIoErrors) {
  testing::TempDir dir;
  // The parent directory does not exist, and saving must not create it.
  const auto missing_dir = dir / "missing" / "image.hex";
  const auto saved = HexImage(bytes_at(0, {1})).save_hex(missing_dir);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), BinaryParserError::io("No such file or directory"));

  const auto missing = parse_hex_file(dir / "none.hex");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), BinaryParserError::io("No such file or directory"));

  const auto directory = parse_hex_file(dir.path());
  // On POSIX a directory can be opened for reading and fails only at the read, so this covers a
  // later failure than the missing file does.
  ASSERT_FALSE(directory.has_value());
  // The system's own words: "Is a directory" on POSIX, "Permission denied" on Windows.
  EXPECT_EQ(directory.error().kind, BinaryParserError::Kind::Io);
  EXPECT_FALSE(directory.error().message.empty());
}

TEST(FileErrors, ContentMustBeUtf8AndThenParses) {
  testing::TempDir dir;
  const auto latin1 = dir / "latin1.hex";
  // In UTF-8, E9 announces two continuation bytes, but a line feed follows.
  testing::write_text(latin1, record(0x00, 0, {1}) + "\n\xE9\n");
  const auto bad = parse_hex_file(latin1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, BinaryParserError::Kind::Io);

  // Valid UTF-8 that is no record is a parsing error of its line.
  const auto utf8 = dir / "utf8.hex";
  testing::write_text(utf8, record(0x00, 0, {1}) + "\n\xC3\xA9\n");
  const auto parsed = parse_hex_file(utf8);
  ASSERT_FALSE(parsed.has_value());
  // The two bytes do not start with a colon either, so this also shows that the minimum length is
  // checked first.
  EXPECT_EQ(parsed.error(), (BinaryParserError{BinaryParserError::Kind::Parsing, "In line 1 Length mismatch"}));
}

}  // namespace
}  // namespace binary_parser

namespace binary_parser {
namespace {

// Records of 16 bytes from 0x08000000, each line ended by CR LF: 45 characters a line.
std::string sixteen_byte_lines(std::size_t count) {
  std::string text = testing::record(0x04, 0, {0x08, 0x00}) + "\r\n";
  for (std::size_t i = 0; i < count; ++i) {
    // The cast wraps after 4096 records. 4000 records end at 0xF9FF and stay distinct; with 20000
    // the later ones overwrite earlier addresses, which suits tests that look only at errors.
    const auto address = static_cast<std::uint16_t>(i * 16);
    // The first data byte is the record's index modulo 256, so a line that is lost or put in a
    // neighbour's place changes the data.
    text += testing::record(0x00, address, testing::ramp(16, static_cast<std::uint8_t>(i))) + "\r\n";
  }
  return text;
}

// Files are read in blocks: these files are longer than one block (360 kB against 256 KiB), and
// the first line's length moves every later line end through every position at a block boundary.
TEST(ReadFileInBlocks, LinesCutAtBlockBoundariesReadAsFromMemory) {
  testing::TempDir dir;
  const std::string body =
      sixteen_byte_lines(4000) + testing::record(0x05, 0, {0x08, 0, 1, 0x45}) + "\r\n" + eof + "\r\n";
  // The first line has 12 + shift characters, line end included: shift 4 gives 11 + 4 + 1, shift 5
  // gives 11 + 4 + 2. The 45 steps of one character thus cover a full line of the body.
  for (std::size_t shift = 0; shift < 45; ++shift) {
    SCOPED_TRACE(shift);
    // A first record of shift / 2 bytes ended by LF or CR LF.
    const std::string line_end = shift % 2 == 0 ? "\n" : "\r\n";
    // Stands before any type 04 record, so it lands at 0x0000F000, away from the body's bytes at
    // 0x08000000.
    const std::string first = testing::record(0x00, 0xF000, testing::ramp(shift / 2)) + line_end;
    // One body has about 180 kB and would fit into a block, so it is used twice. The end-of-file
    // record in the middle does not stop the reader.
    const std::string text = first + body + body;
    const auto path = dir / "blocks.hex";
    testing::write_text(path, text);
    const auto from_file = parse_hex_file(path);
    const auto from_memory = parse_hex(text);
    ASSERT_TRUE(from_file.has_value()) << fmt::format("{}", from_file.error());
    ASSERT_TRUE(from_memory.has_value());
    EXPECT_EQ(from_file->data(), from_memory->data());
    // The second body stores the same bytes as the first, so a line dropped or read twice might
    // not show in the data; the record counts reveal it.
    EXPECT_EQ(from_file->record_length_statistics(), from_memory->record_length_statistics());
    EXPECT_EQ(from_file->start_linear_address(), from_memory->start_linear_address());
  }
}

TEST(ReadFileInBlocks, LineLongerThanABlockIsOneRecord) {
  // Byte count 0, 300000 data bytes of 0xA5: accepted, as any record longer than its count.
  const std::size_t length = 300000;
  std::string line = ":00000000";
  for (std::size_t i = 0; i < length; ++i) line += "A5";
  // 300000 * 0xA5 leaves 0x60 modulo 0x100, so the checksum is A0. The outer modulo is for a
  // remainder of 0, where 0x100 would print as three digits.
  line += fmt::format("{:02X}", (0x100 - length * 0xA5 % 0x100) % 0x100);
  testing::TempDir dir;
  // The short record overwrites address 0, which proves that the line after the long one was still
  // found.
  testing::write_text(dir / "long.hex", line + "\n" + testing::record(0x00, 0, {1}) + "\n" + eof + "\n");
  const auto image = parse_hex_file(dir / "long.hex");
  ASSERT_TRUE(image.has_value()) << fmt::format("{}", image.error());
  // The offset runs past 16 bits without a type 04 record, up to address 299999; a wrap would
  // leave at most 65536 bytes.
  EXPECT_EQ(image->data().size(), length);
  EXPECT_EQ(image->read(0, 2), (Bytes{1, 0xA5}));
  // The lengths 300000 and 1 occur once each, and the longer one is expected.
  EXPECT_EQ(image->line_length(), length);
}

TEST(ReadFileInBlocks, BadLineFarIntoTheFileKeepsItsIndexButBrokenUtf8Wins) {
  testing::TempDir dir;
  const std::string good = sixteen_byte_lines(20000);  // 20001 lines, about 900 kB
  // An end-of-file record with a checksum one too low, so the checksum is its only mistake.
  const std::string bad = ":00000001FE\r\n";

  testing::write_text(dir / "late.hex", good + bad + good);
  const auto late = parse_hex_file(dir / "late.hex");
  ASSERT_FALSE(late.has_value());
  // The 20001 good lines have the indexes 0 to 20000, so the count must carry on across blocks.
  EXPECT_EQ(late.error(), BinaryParserError::parsing(20001, "Checksum error"));

  // A bad first line, and a Latin-1 byte blocks later: the file is no text, and that is the error.
  testing::write_text(dir / "latin1.hex", bad + good + "\xE9\n" + good);
  const auto latin1 = parse_hex_file(dir / "latin1.hex");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error(), BinaryParserError::io("file is not valid UTF-8 text"));
}

}  // namespace
}  // namespace binary_parser
