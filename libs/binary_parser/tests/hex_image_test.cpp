// Queries and changes of an image: ranges, gaps, CRC, wrap-around.

#include <memory>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "binary_parser/hex_parser.hpp"
#include "test_support.hpp"

namespace binary_parser {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::zlib_crc;

// Two stored runs with a hole between them: 0x08000000..0x08000003 and 0x08000008..0x08000009.
class SmallImage : public ::testing::Test {
 protected:
  // This runs before each test on a new fixture object, so a test that changes the image does not
  // affect the others.
  void SetUp() override {
    image_->write(0x08000000, Bytes{0x10, 0x11, 0x12, 0x13});
    image_->write(0x08000008, Bytes{0x20, 0x21});
  }
  // Held as the update code holds it.
  std::unique_ptr<BinaryImage> image_ = std::make_unique<HexImage>();
};

struct ReadCase {
  std::uint32_t address;
  std::uint32_t length;
  Bytes expected;
};

// No range is an error: the result has the requested length even where nothing is stored. The
// cases cover an empty range, ranges wholly below and above the data, and ranges across the start,
// the hole and the end.
TEST_F(SmallImage, ReadFillsGapsWithFillByte) {
  const std::vector<ReadCase> cases{
      {0x08000000, 0, {}},
      {0x07FFFFF0, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {0x08000100, 3, {0xFF, 0xFF, 0xFF}},
      {0x07FFFFFE, 4, {0xFF, 0xFF, 0x10, 0x11}},
      {0x08000002, 8, {0x12, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0x21}},
      {0x08000009, 3, {0x21, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_->read(c.address, c.length), c.expected) << std::hex << c.address << " +" << c.length;
  }
}

TEST_F(SmallImage, ContainsIsHalfOpen) {
  struct Case {
    std::uint32_t address;
    std::uint32_t length;
    bool expected;
  };
  // The pairs differ by one byte: 4 bytes from 0x07FFFFFC stop just before the first stored
  // address, and 5 reach it. An empty range holds nothing, even when it starts on a stored byte.
  const std::vector<Case> cases{
      {0x07FFFFFC, 4, false}, {0x07FFFFFC, 5, true}, {0x08000004, 4, false}, {0x08000004, 5, true},
      {0x0800000A, 100, false}, {0x08000000, 0, false}, {0x08000009, 1, true}, {0, 0xFFFFFFFF, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_->contains(c.address, c.length), c.expected) << std::hex << c.address << " +" << c.length;
  }
}

TEST_F(SmallImage, BoundsAreFirstAndLastStoredAddress) {
  // The upper bound is the last stored address itself, not one past it, and an image without data
  // has no bounds at all.
  EXPECT_EQ(image_->bounds(), (Bounds{0x08000000, 0x08000009}));
  EXPECT_EQ(HexImage().bounds(), std::nullopt);
}

TEST_F(SmallImage, Crc32CountsGapsAsFillBytes) {
  EXPECT_EQ(image_->crc32(0x08000000, 10), zlib_crc({0x10, 0x11, 0x12, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0x21}));
  // A CRC over no bytes is 0, wherever the range starts.
  EXPECT_EQ(image_->crc32(0x09000000, 0), 0u);
  // The check value of this CRC: "123456789" gives 0xCBF43926.
  const std::string_view check = "123456789";
  HexImage digits;
  digits.write(0x100, std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()));
  EXPECT_EQ(digits.crc32(0x100, 9), 0xCBF43926u);
  // This range stops inside the stored run, so the final "9" must be left out.
  EXPECT_EQ(digits.crc32(0x100, 8), zlib_crc(Bytes(check.begin(), check.end() - 1)));
}

TEST(HexImageCrc, LongRangeWithScatteredDataMatchesReadBack) {
  // Data around block boundaries of the CRC's internal feeding and a long hole.
  HexImage image;
  // Some writes overlap: the one at 0x0FFF covers 0x0FFF to 0x1001, and the next replaces its last
  // two bytes. The one at 0x2FFFF crosses a 64 KiB boundary.
  for (const std::uint32_t at : {0x0000u, 0x0FFFu, 0x1000u, 0x1FFFu, 0x2001u, 0x9000u, 0x2FFFFu}) {
    image.write(0x08000000 + at, testing::ramp(3, static_cast<std::uint8_t>(at)));
  }
  // The range begins one byte before the data and ends 13 fill bytes after it. The expected value
  // comes from read(), so the test shows that crc32() and read() agree, not that read() is right.
  const std::uint32_t start = 0x07FFFFFF;
  const std::uint32_t length = 0x30010;
  EXPECT_EQ(image.crc32(start, length), zlib_crc(image.read(start, length)));
}

TEST_F(SmallImage, SubImageHoldsStoredBytesOfHalfOpenRange) {
  // Seven bytes from 0x08000002 end before 0x08000009, so 0x21 is left out. The hole adds no
  // entries, unlike in read().
  EXPECT_EQ(image_->sub_image(0x08000002, 7), (ByteMap{{0x08000002, 0x12}, {0x08000003, 0x13}, {0x08000008, 0x20}}));
  EXPECT_TRUE(image_->sub_image(0x08000004, 4).empty());
  EXPECT_EQ(image_->sub_image(0, 0xFFFFFFFF), image_->data());
}

TEST_F(SmallImage, WriteAndMergeReplaceStoredBytes) {
  // The write replaces the last byte of the first run and extends it into the hole. The merge then
  // changes both outer bytes and adds one far away, leaving the bytes between as they were.
  image_->write(0x08000003, Bytes{0xA3, 0xA4});
  image_->merge(ByteMap{{0x08000000, 0xB0}, {0x08000009, 0xB9}, {0x20000000, 0xC0}});
  const ByteMap expected{{0x08000000, 0xB0}, {0x08000001, 0x11}, {0x08000002, 0x12}, {0x08000003, 0xA3},
                         {0x08000004, 0xA4}, {0x08000008, 0x20}, {0x08000009, 0xB9}, {0x20000000, 0xC0}};
  EXPECT_EQ(image_->data(), expected);
  EXPECT_EQ(image_->fill_byte(), 0xFF);
}

TEST(HexImageWrap, RangesPastTopOfAddressSpaceWrapToZero) {
  HexImage image;
  image.write(0xFFFFFFFE, Bytes{1, 2, 3, 4});
  EXPECT_EQ(image.data(), (ByteMap{{0xFFFFFFFE, 1}, {0xFFFFFFFF, 2}, {0, 3}, {1, 4}}));
  EXPECT_EQ(image.read(0xFFFFFFFE, 5), (Bytes{1, 2, 3, 4, 0xFF}));
  EXPECT_EQ(image.crc32(0xFFFFFFFE, 4), zlib_crc({1, 2, 3, 4}));
  EXPECT_TRUE(image.contains(0xFFFFFFF0, 0x11));
  EXPECT_EQ(image.sub_image(0xFFFFFFFF, 2), (ByteMap{{0xFFFFFFFF, 2}, {0, 3}}));
  // Bounds follow address order, not write order: the data began at 0xFFFFFFFE, yet the lowest
  // stored address is 0.
  EXPECT_EQ(image.bounds(), (Bounds{0, 0xFFFFFFFF}));
}

}  // namespace
}  // namespace binary_parser
