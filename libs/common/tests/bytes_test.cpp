/*
 * Checks little-endian encoding, reads at an offset that fail when too few bytes remain, and the
 * decimal and hex text of byte lists.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/bytes.hpp"

TEST(Bytes, LittleEndianRoundTrip) {
  EXPECT_EQ(common::to_le_bytes<std::uint32_t>(0x00010203), (std::array<std::uint8_t, 4>{3, 2, 1, 0}));
  const std::vector<std::uint8_t> raw{0x00, 0x00, 0xC0, 0x3F, 0xFF};
  // Low byte first, 00 00 C0 3F is 0x3FC00000, exactly 1.5f, so plain equality holds.
  EXPECT_EQ(common::read_le<float>(raw).value(), 1.5f);
  EXPECT_EQ(common::read_le<std::uint16_t>(raw, 3).value(), 0xFF3F);
  EXPECT_FALSE(common::read_le<std::uint32_t>(raw, 2).has_value());
  EXPECT_FALSE(common::read_le<std::uint8_t>(raw, 6).has_value());
}

TEST(Bytes, DebugForms) {
  const std::vector<std::uint8_t> raw{42, 0, 10};
  EXPECT_EQ(common::debug_bytes(raw), "[42, 0, 10]");
  EXPECT_EQ(common::debug_bytes_hex(raw), "[2A, 0, A]");
  EXPECT_EQ(common::debug_bytes({}), "[]");
}
