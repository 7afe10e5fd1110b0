/*
 * Checks two embedded Intel HEX images at three levels: the record text, the parsed memory
 * contents, and an exact comparison with fresh generator output. layouts() supplies one row of
 * expected values per image, and the first two tests loop over those rows, so an image with other
 * contents needs its row updated. The text test splits the records itself, while the second test
 * goes through binary_parser and decodes the descriptor and version from the parsed bytes.
 */
#include "firmware/images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "binary_parser/hex_parser.hpp"
#include "firmware/version.hpp"
#include "test_platform.hpp"

namespace firmware {
namespace {

// Both ends are inclusive: 0x08000000..0x08000FFF is 4096 bytes, and a single byte has first equal
// to last.
struct Range {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

void PrintTo(const Range& r, std::ostream* os) { *os << std::hex << "0x" << r.first << "..0x" << r.last; }

// What the boot loaders and the update procedures expect of each image.
struct Layout {
  const char* name;
  std::string_view text;
  std::size_t size;
  std::size_t records;
  // In file order, since the vectors are compared element by element. 0x0802 is absent from both
  // images because no range reaches into 0x0802xxxx.
  std::vector<std::uint16_t> upper_halves;
  std::map<std::size_t, std::size_t> data_lengths;  // data bytes -> records
  // Ascending and separated by gaps. The last one must be the version block, because the parsing
  // test takes ranges.back() as such.
  std::vector<Range> ranges;
  std::string_view version;
  std::uint32_t checked_length;  // application bytes the descriptor covers
};

// The numbers in a row depend on each other. A record line takes 12 + 2 * count characters with
// its newline, so for qdr450 the data records give 3905 * 76 + 36 + 52, and the four type 04, one
// type 05 and one type 01 records add 64 + 20 + 12, which makes 296964. A changed range has to be
// carried into the length counts, record count and size.
std::vector<Layout> layouts() {
  return {
      {"qdr450", qdr450_hex(), 296964, 3913, {0x0800, 0x0801, 0x0803, 0x0804}, {{32, 3905}, {12, 1}, {20, 1}},
       {{0x08000000, 0x08000FFF},
        {0x08002000, 0x0801E7FF},
        {0x08039800, 0x0803A7FF},
        {0x08040000, 0x0804000B},
        {0x08041000, 0x08041033}},
       qdr450_version, 0x38800},
      {"tellurix", tellurix_hex(), 189938, 2505, {0x0800, 0x0801, 0x0803, 0x0804}, {{32, 2497}, {12, 1}, {11, 1}},
       {{0x08000000, 0x080017FF},
        {0x08002000, 0x08012FFF},
        {0x08039800, 0x0803A7FF},
        {0x08040000, 0x0804000B},
        {0x08041000, 0x0804102A}},
       tellurix_identity, 0x38000},
  };
}

// A final newline yields no empty last line, whereas a blank line inside the text stays as an
// empty view and fails the caller's length check. The views point into text, which must outlive
// them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    lines.push_back(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return lines;
}

// The offset counts characters, not bytes: in a record the count is at 1, the type at 7 and the
// data starts at 9.
std::uint8_t hex_byte(std::string_view line, std::size_t at) {
  return static_cast<std::uint8_t>(std::stoul(std::string(line.substr(at, 2)), nullptr, 16));
}

TEST(BuiltinImages, RecordsAreLaidOutAsTheBootLoadersExpect) {
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    const std::string_view text = layout.text;
    EXPECT_EQ(text.size(), layout.size);
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');

    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), layout.records);
    EXPECT_EQ(lines.front(), ":020000040800F2");
    EXPECT_EQ(lines.back(), ":00000001FF");

    std::vector<std::uint16_t> upper_halves;
    std::map<std::size_t, std::size_t> data_lengths;
    std::map<std::string, std::size_t> types;
    for (const std::string_view line : lines) {
      ASSERT_GE(line.size(), 11u);
      ASSERT_EQ(line[0], ':');
      const std::size_t count = hex_byte(line, 1);
      ASSERT_EQ(line.size(), 2 * count + 11) << line;  // no bytes beyond the count
      const std::string type(line.substr(7, 2));
      ++types[type];
      if (type == "04") upper_halves.push_back(static_cast<std::uint16_t>(hex_byte(line, 9) << 8 | hex_byte(line, 11)));
      if (type == "00") ++data_lengths[count];
    }
    EXPECT_EQ(upper_halves, layout.upper_halves);
    EXPECT_EQ(data_lengths, layout.data_lengths);
    EXPECT_EQ(types, (std::map<std::string, std::size_t>{
                         {"00", layout.records - 6}, {"01", 1}, {"04", 4}, {"05", 1}}));
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 9), ":04000005");
  }
}

TEST(BuiltinImages, ParsedImageHoldsTheRangesDescriptorAndVersion) {
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    const auto image = binary_parser::parse_hex(layout.text);
    ASSERT_TRUE(image.has_value()) << fmt::format("{}", image.error());

    std::vector<Range> ranges;
    // Merging neighbours relies on the bytes coming in ascending address order; each gap opens a
    // new range.
    for (const auto& [address, byte] : image->data()) {
      if (!ranges.empty() && ranges.back().last + 1 == address) {
        ranges.back().last = address;
      } else {
        ranges.push_back({address, address});
      }
    }
    EXPECT_EQ(ranges, layout.ranges);

    // The start address is the application's reset handler (Thumb code: odd), as its vector
    // table says.
    ASSERT_TRUE(image->start_linear_address().has_value());
    const auto& s = *image->start_linear_address();
    // A type 05 record stores its address high byte first, while the vector table is
    // little-endian, so the two are assembled in opposite byte orders before comparing.
    const std::uint32_t start = std::uint32_t{s[0]} << 24 | std::uint32_t{s[1]} << 16 | std::uint32_t{s[2]} << 8 | s[3];
    const auto reset_vector = image->read(0x08002004, 4);
    EXPECT_EQ(start, std::uint32_t{reset_vector[0]} | std::uint32_t{reset_vector[1]} << 8 |
                         std::uint32_t{reset_vector[2]} << 16 | std::uint32_t{reset_vector[3]} << 24);
    EXPECT_EQ(start & 1u, 1u);
    EXPECT_GE(start, 0x08002000u);
    EXPECT_LT(start, 0x08002000u + layout.checked_length);

    const auto descriptor = decode_descriptor(image->read(descriptor_address, descriptor_length));
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_EQ(descriptor->start, 0x08002000u);
    EXPECT_EQ(descriptor->length, layout.checked_length);
    // The CRC is recomputed from the image itself, over a span that includes the gap before
    // 0x08039800, so the descriptor must match the contents and not a constant kept here.
    EXPECT_EQ(descriptor->crc32, image->crc32(descriptor->start, descriptor->length));

    // The version string, then zero bytes to the end of its block.
    const Range block = layout.ranges.back();
    const auto bytes = image->read(block.first, block.last - block.first + 1);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(layout.version.size())),
              layout.version);
    // For tellurix the block is 43 bytes and the text 42, leaving one zero to check.
    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(layout.version.size()), bytes.end(),
                            [](std::uint8_t b) { return b == 0; }));
    const auto read = read_version_block(layout.text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, layout.version);
    EXPECT_TRUE(parse_version(*read).has_value());
  }
}

TEST(BuiltinImages, IdentityTextOfTheSecondFamily) {
  EXPECT_EQ(tellurix_identity.size(), 42u);
  EXPECT_TRUE(std::all_of(tellurix_identity.begin(), tellurix_identity.end(), [](char c) { return c >= 0x20 && c < 0x7F; }));
  EXPECT_EQ(std::count(tellurix_identity.begin(), tellurix_identity.end(), '|'), 3);
  // Newer than 0.4.0: devices running it get the boot-loader unlock.
  const auto version = parse_version(tellurix_identity);
  ASSERT_TRUE(version.has_value());
  EXPECT_GT(std::tie(version->major, version->minor, version->patch), std::make_tuple(0u, 4u, 0u));
}

TEST(BuiltinImages, GeneratorReproducesTheEmbeddedImages) {
  const peltagui::test::TempDir temp("peltagui-firmware");
  const std::filesystem::path& dir = temp.path();
  const std::string command = fmt::format("\"{}\" \"{}\"", PELTAGUI_FIRMWARE_GENERATOR, dir.string());
  ASSERT_EQ(peltagui::test::run_command(command).exit_code, 0);
  const auto contents = [&](const char* name) {
    // Binary mode keeps line endings untouched for the exact comparison. A file that cannot be
    // opened reads as an empty string and so fails it.
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_TRUE(contents("qdr450.hex") == qdr450_hex());
  EXPECT_TRUE(contents("tellurix.hex") == tellurix_hex());
}

}  // namespace
}  // namespace firmware
