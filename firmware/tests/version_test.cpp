/*
 * Pins down how version strings of bar-separated fields are parsed, ordered, displayed and read
 * out of a firmware image. Tables of cases drive parse_version and is_newer, and a failure prints
 * the text of its row. Most block tests build a HexImage in memory through image_with, so they
 * reach read_version_block without composing HEX records; one case passes HEX text instead to get
 * a parser error.
 */
#include "firmware/version.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "binary_parser/hex_parser.hpp"

namespace firmware {
namespace {

TEST(Version, ParsesComparableStringsOnly) {
  struct Case {
    std::string_view text;
    std::optional<Version> expected;
  };
  // Fields count from 0: field 1 must be exactly three decimal numbers that fit 32 bits, field 3
  // is kept as text, and fields past it are ignored. Leading zeros pass, signs and spaces do not;
  // 4294967295 is the largest number, and one more gives nullopt.
  const Case cases[] = {
      {"A|1.4.0|B|C", Version{1, 4, 0, "C"}},
      {"A|1.4.0|B|C|extra", Version{1, 4, 0, "C"}},
      {"A|1.4.0|B|", Version{1, 4, 0, ""}},
      {"|0.0.0||", Version{0, 0, 0, ""}},
      {"A|007.4.10|B|C", Version{7, 4, 10, "C"}},
      {"A|4294967295.0.1|B|C", Version{4294967295u, 0, 1, "C"}},
      {"A|1.4.0|B", std::nullopt},  // three fields
      {"A|1.4.0", std::nullopt},
      {"", std::nullopt},
      {"A|1.4|B|C", std::nullopt},  // two numbers
      {"A|1.4.0.1|B|C", std::nullopt},
      {"A|1..0|B|C", std::nullopt},
      {"A|1.4.|B|C", std::nullopt},
      {"A|+1.4.0|B|C", std::nullopt},
      {"A|1.-4.0|B|C", std::nullopt},
      {"A| 1.4.0|B|C", std::nullopt},
      {"A|1.4.0 |B|C", std::nullopt},
      {"A|4294967296.0.0|B|C", std::nullopt},  // past 32 bits
      {"A|1.4.x|B|C", std::nullopt},
      {"A|0x1.4.0|B|C", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
  }
}

TEST(Version, BytesOfTheDevice) {
  const std::vector<std::uint8_t> bytes = {'Q', '|', '2', '.', '0', '.', '1', '|', '|', 0xC3, 0xA9};
  EXPECT_EQ(parse_version(bytes), (Version{2, 0, 1, "\xC3\xA9"}));
}

TEST(Version, NewerComparesNumbersThenFieldThreeBytewise) {
  struct Case {
    std::string_view candidate;
    std::string_view running;
    bool newer;
  };
  // A false row can mean older, equal or not comparable; the result does not tell these apart. For
  // 1.4.10 against 1.4.2 the third numbers 10 and 2 decide. 0xC3 is 195 and beats 'z' at 122,
  // though it would be negative as a signed char.
  const Case cases[] = {
      {"A|1.4.0|B|C", "A|1.3.9|B|C", true},
      {"A|1.3.9|B|C", "A|1.4.0|B|C", false},
      {"A|1.4.0|B|C", "A|1.4.0|B|B", true},   // field 3 decides
      {"A|1.4.0|B|C", "A|1.4.0|B|CD", false},  // C is a proper prefix of CD
      {"A|1.4.0|B|CD", "A|1.4.0|B|C", true},
      {"A|1.4.0|B|C", "A|1.4.0|B|C", false},
      {"X|1.4.0|Y|C", "A|1.4.0|B|C", false},   // fields 0 and 2 do not count
      {"A|1.4.10|B|C", "A|1.4.2|B|C", true},   // numbers, not text
      {"A|1.4.2|B|C", "A|1.4.10|B|C", false},
      {"A|2.0.0|B|A", "A|1.99.99|B|Z", true},  // numbers before field 3
      {"A|1.4.0|B|AB", "A|1.4.0|B|A", true},
      {"A|1.4.0|B|A", "A|1.4.0|B|AB", false},
      {"A|1.4.0|B|\xC3", "A|1.4.0|B|z", true},  // bytes compare unsigned
      {"A|1.4.0|B|C", "A|1.3.9|B", false},     // the device's string is not comparable
      {"A|1.4.0|B", "A|1.3.9|B|C", false},
      {"A|1.4.0|B|C", "A|1.4|B|C", false},
      {"A|1.4.0|B|C", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.candidate, c.running), c.newer) << c.candidate << " vs " << c.running;
  }
}

// Looser than parse_version: field 1 is returned even when it has two numbers or later fields are
// missing, and text without a bar gives an empty string.
TEST(Version, DisplayVersionIsFieldOne) {
  EXPECT_EQ(display_version("A|1.4.0|B|C"), "1.4.0");
  EXPECT_EQ(display_version("A|1.4|B"), "1.4");
  EXPECT_EQ(display_version("A|1.4.0"), "1.4.0");
  EXPECT_EQ(display_version("A"), "");
  EXPECT_EQ(display_version(""), "");
}

// An image with `bytes` at `address`.
binary_parser::HexImage image_with(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  binary_parser::HexImage image;
  image.write(address, bytes);
  return image;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The explicit lengths keep the embedded zeros: 13 is 11 characters of text, the zero and 0xFF. A
// view built from the bare literal would end before the zero.
TEST(VersionBlock, CutAtTheFirstZeroByte) {
  // What follows the zero is not read.
  const auto bytes = bytes_of(std::string_view("A|1.4.0|B|C\0\xFF", 13));
  EXPECT_EQ(read_version_block(image_with(version_block_address, bytes)), "A|1.4.0|B|C");

  // No zero within the 200 bytes: all of them.
  const std::string long_text(250, 'v');
  EXPECT_EQ(read_version_block(image_with(version_block_address, bytes_of(long_text))), std::string(200, 'v'));

  // Another layout keeps its text elsewhere.
  EXPECT_EQ(read_version_block(image_with(0x08039800, bytes_of(std::string("T|0.4.0|x|y\0", 12))), 0x08039800),
            "T|0.4.0|x|y");
}

TEST(VersionBlock, ErrorsAreTheTextsThePagesShow) {
  // Gaps read as 0xFF, which is not UTF-8: an image without a version block has no version.
  const auto missing = read_version_block(image_with(0x08002000, {1, 2, 3}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt::format("{}", missing.error()), "Invalid version");

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text before the
  // zero is refused.
  const auto not_utf8 = read_version_block(image_with(version_block_address, {'A', '|', 0xC3, 0x28, 0}));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error(), VersionBlockError{VersionBlockError::InvalidVersion{}});

  // The record's bytes add up to 0x0E, so only 0xF2 is a valid checksum. The message counts lines
  // from 0 and carries the parser's error inside the outer text.
  const auto broken = read_version_block(std::string_view(":020000040800F3\n"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(fmt::format("{}", broken.error()),
            "Invalid file BinaryParserError { kind: \"parsing\", message: \"In line 0 Checksum error\" }");
}

}  // namespace
}  // namespace firmware
