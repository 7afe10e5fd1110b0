// The run store checked against a plain map of single bytes: random writes in random order, then
// every query and the writer compared with what the map gives.

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "binary_parser/hex_parser.hpp"
#include "test_support.hpp"

namespace binary_parser {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The buffer starts as all 0xFF, so only the addresses found in the map need work and the result
// has exactly `length` bytes. `address + i` is 32-bit unsigned and wraps: 4 bytes from 0xFFFFFFFE
// look up 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1.
Bytes model_read(const ByteMap& model, std::uint32_t address, std::uint32_t length) {
  Bytes out(length, 0xFF);
  for (std::uint32_t i = 0; i < length; ++i) {
    if (const auto it = model.find(address + i); it != model.end()) out[i] = it->second;
  }
  return out;
}

// Unlike model_read, this keeps only stored bytes, with no fill. A range that runs past the top
// address is taken in two pieces, because one walk through the ordered map cannot wrap.
ByteMap model_sub(const ByteMap& model, std::uint32_t address, std::uint32_t length) {
  ByteMap out;
  // Both limits are 64-bit so that 2^32 can serve as an exclusive end. In 32 bits it would become
  // 0 and the piece up to the top address would come out empty.
  const auto take = [&](std::uint64_t begin, std::uint64_t end) {
    for (auto it = model.lower_bound(static_cast<std::uint32_t>(begin)); it != model.end() && it->first < end; ++it) {
      out.insert(*it);
    }
  };
  const std::uint64_t end = std::uint64_t{address} + length;
  take(address, std::min<std::uint64_t>(end, std::uint64_t{1} << 32));
  // For 0xFFFFFF00 with length 0x300 the end is 0x100000200: the first piece stops at 2^32 and
  // this one takes addresses 0 to 0x1FF.
  if (end > std::uint64_t{1} << 32) take(0, end - (std::uint64_t{1} << 32));
  return out;
}

using testing::zlib_crc;

// The writer's rules applied byte by byte, as the simplest statement of the layout.
std::string bytewise_hex(const ByteMap& data, std::size_t line_length) {
  std::string out;
  Bytes line;
  std::uint16_t line_start = 0;
  std::uint16_t previous = 0;
  std::uint32_t current_upper = 0;
  // An empty line writes nothing, so flushing before an address record, at a new line and again at
  // the end cannot produce empty records.
  const auto flush = [&] {
    if (!line.empty()) out += testing::record(0x00, line_start, line) + "\n";
    line.clear();
  };
  for (const auto& [address, byte] : data) {
    const std::uint32_t upper = address >> 16;
    const auto lower = static_cast<std::uint16_t>(address & 0xFFFF);
    // The pending line goes out first, since its 16-bit address belongs to the old upper half. The
    // upper half starts as 0, so data below 0x10000 gets no type 04 record in front of it.
    if (upper != current_upper) {
      flush();
      out += testing::record(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)}) + "\n";
      current_upper = upper;
      previous = 0;
    }
    // The gap counts the new byte as well as the hole before it; 1 means the byte follows
    // directly. With a line length of 16 and 10 bytes collected up to 0x09, there is room for 6: a
    // byte at 0x0F has gap 6 and fits as 5 fill bytes plus itself, while one at 0x10 has gap 7 and
    // starts a new line.
    const auto gap = static_cast<std::uint16_t>(lower - previous);
    if (gap > line_length - line.size() || line.empty()) {
      flush();
      line_start = lower;
    } else if (gap >= 2) {
      line.insert(line.end(), gap - 1u, 0xFF);
    }
    line.push_back(byte);
    previous = lower;
  }
  flush();
  return out + ":00000001FF\n";
}

// Runs are non-empty, stay inside one block, and two runs of one block never touch.
void expect_canonical(const ByteRuns& runs) {
  std::optional<std::uint64_t> previous_end;
  std::size_t total = 0;
  for (const auto& [start, bytes] : runs.runs()) {
    ASSERT_FALSE(bytes.empty()) << std::hex << start;
    // A run that reaches 0xFFFFFFFF ends at 2^32, which needs 64 bits.
    const std::uint64_t end = std::uint64_t{start} + bytes.size();
    // The last byte is compared rather than the end, because a run that fills its block exactly
    // ends on the first address of the next block.
    EXPECT_EQ(start / ByteRuns::block_size, (end - 1) / ByteRuns::block_size) << std::hex << start;
    // Neighbouring runs may touch only where a block begins; anywhere else they should have been
    // joined into one run.
    if (previous_end && *previous_end == start) {
      EXPECT_EQ(start % ByteRuns::block_size, 0u) << "touching runs in one block at " << std::hex << start;
    }
    if (previous_end) {
      EXPECT_LE(*previous_end, start) << "overlapping runs at " << std::hex << start;
    }
    previous_end = end;
    total += bytes.size();
  }
  // size() counts stored bytes, not runs, which is what lets it be compared with a map of single
  // bytes.
  EXPECT_EQ(total, runs.size());
}

class RandomWrites : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RandomWrites, EveryQueryAgreesWithByteMap) {
  std::mt19937 random(GetParam());
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  // Areas around a block boundary, a segment boundary and the top of the address space.
  const std::vector<std::uint32_t> areas{0x00000000, 0x08000F00, 0x0800FE00, 0xFFFFE800};
  // A first record sets the writer's line length.
  const std::uint8_t line_length = static_cast<std::uint8_t>(1 + below(64));
  // Image and map start with the same bytes at address 0. The length of this record, 1 to 64, is
  // what bytewise_hex is given later as the line length.
  auto parsed = parse_hex(testing::record(0x00, 0, testing::ramp(line_length)) + "\n");
  ASSERT_TRUE(parsed.has_value());
  HexImage image = std::move(*parsed);
  ByteMap model = testing::bytes_at(0, testing::ramp(line_length));

  for (int step = 0; step < 600; ++step) {
    // The last area can wrap: 0xFFFFE800 + 0x23FF is 0xBFF, so writes near the top also land in
    // the first area.
    const std::uint32_t address = areas[below(4)] + below(0x2400);
    if (below(10) == 0) {
      ByteMap scattered;
      // The count may be 0, which tries an empty merge, and an address drawn twice keeps its later
      // value.
      for (std::uint32_t i = below(40); i > 0; --i)
        scattered[address + below(300)] = static_cast<std::uint8_t>(random());
      image.merge(scattered);
      for (const auto& [at, byte] : scattered) model[at] = byte;
    } else {
      // Mostly record-sized pieces, sometimes longer than a block.
      Bytes bytes(1 + below(below(8) == 0 ? 9000 : 40));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      image.write(address, bytes);
      for (std::uint32_t i = 0; i < bytes.size(); ++i) model[address + i] = bytes[i];
    }
    // The full comparison walks all the data, so it runs after every 50th step only, 12 times in
    // all.
    if (step % 50 != 49) continue;

    SCOPED_TRACE(step);
    ASSERT_EQ(image.data(), model);
    ASSERT_EQ(image.data().size(), model.size());
    expect_canonical(image.data());
    EXPECT_EQ(image.bounds(), (Bounds{model.begin()->first, model.rbegin()->first}));
    for (int query = 0; query < 20; ++query) {
      // In the area at 0 the subtraction can wrap below zero, giving a query that starts just
      // under the top address and runs on into low memory.
      const std::uint32_t from = areas[below(4)] + below(0x2800) - 0x100;
      // About a quarter of the queries are shorter than 0x20 bytes, and length 0 is among them.
      const std::uint32_t length = below(4) == 0 ? below(0x20) : below(0x3000);
      SCOPED_TRACE(::testing::Message() << std::hex << from << " +" << length);
      const Bytes expected = model_read(model, from, length);
      EXPECT_EQ(image.read(from, length), expected);
      EXPECT_EQ(image.crc32(from, length), zlib_crc(expected));
      const ByteMap sub = model_sub(model, from, length);
      EXPECT_EQ(image.sub_image(from, length), sub);
      // contains() asks whether at least one byte of the range is stored, not whether the whole
      // range is.
      EXPECT_EQ(image.contains(from, length), !sub.empty());
      const auto found = image.data().find(from);
      const auto in_model = model.find(from);
      // This has to be an ASSERT: the lines below dereference both iterators on the strength of
      // the map's answer alone.
      ASSERT_EQ(found == image.data().end(), in_model == model.end());
      if (in_model != model.end()) {
        EXPECT_EQ(found->second, in_model->second);
      }
    }
    const auto text = image.to_hex_text();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, bytewise_hex(model, line_length));
  }
  // Building the store from the finished map in one go must give the same content as the 600
  // separate steps.
  EXPECT_EQ(ByteRuns(model), image.data());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomWrites, ::testing::Values(1u, 2u, 3u, 4u));

TEST(ByteRunsOrder, DescendingRecordsGiveTheSameRunsAsAscending) {
  std::mt19937 random(7);
  Bytes bytes(3 * ByteRuns::block_size + 100);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  ByteRuns ascending;
  ByteRuns descending;
  const std::uint32_t base = 0x20000F10;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    ascending.write(static_cast<std::uint32_t>(base + at),
                    std::span(bytes).subspan(at, std::min<std::size_t>(16, bytes.size() - at)));
  }
  // The size is rounded up to a multiple of 16, so the first step down lands on the short tail
  // piece: 100 bytes would give 112, then 96 with 4 bytes left. Subtracting inside the body keeps
  // the unsigned index from passing below 0.
  for (std::size_t at = (bytes.size() - 1) / 16 * 16 + 16; at > 0;) {
    at -= 16;
    descending.write(static_cast<std::uint32_t>(base + at),
                     std::span(bytes).subspan(at, std::min<std::size_t>(16, bytes.size() - at)));
  }
  EXPECT_EQ(ascending, descending);
  EXPECT_EQ(ascending.runs().size(), 4u);  // the stretch cut at three block boundaries
  expect_canonical(descending);
}

TEST(HexImageCrc, HoleOfMoreThanAGigabyteMatchesByteByByte) {
  // Long holes are not fed byte by byte: check the result against zlib fed with every fill byte.
  HexImage image;
  const std::uint32_t first = 0x00000010;
  // The hole between the two writes is 2^30 + 2^29 + 2^16 + 4097 = 1610682369 bytes, so its length
  // is a mix of large and small powers of two and is odd.
  const std::uint32_t second = first + 3 + (1u << 30) + (1u << 29) + (1u << 16) + 4097;
  image.write(first, Bytes{1, 2, 3});
  image.write(second, Bytes{4, 5});
  // One 1 MiB buffer is fed again and again, so the expected value needs no gigabyte of memory.
  const Bytes fill(1 << 20, 0xFF);
  uLong expected = ::crc32(0L, Z_NULL, 0);
  expected = ::crc32(expected, Bytes{0xFF, 1, 2, 3}.data(), 4);
  for (std::uint64_t left = second - first - 3; left > 0;) {
    const auto n = static_cast<uInt>(std::min<std::uint64_t>(left, fill.size()));
    expected = ::crc32(expected, fill.data(), n);
    left -= n;
  }
  expected = ::crc32(expected, Bytes{4, 5, 0xFF}.data(), 3);
  // The range takes one fill byte on each side of the data: second - first covers the 3 bytes and
  // the hole, and the 4 more are the leading fill byte, the last 2 data bytes and the trailing
  // fill byte.
  EXPECT_EQ(image.crc32(first - 1, second - first + 4), static_cast<std::uint32_t>(expected));
}

}  // namespace
}  // namespace binary_parser
