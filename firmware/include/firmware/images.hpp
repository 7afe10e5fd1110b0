#pragma once

// The two firmware images the application carries, and the layout facts that both the images and
// the boot loaders agree on. Only the standard library here: the image generator includes this
// header too, so the versions it writes and the ones the application compares are one constant.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace firmware {

// 12-byte image descriptor the boot loader receives before the pages.
inline constexpr std::uint32_t descriptor_address = 0x08040000;
inline constexpr std::uint32_t descriptor_length = 12;
// Version string (identity text) of an image with a descriptor: up to this many bytes, ended by
// the first zero byte.
inline constexpr std::uint32_t version_block_address = 0x08041000;
inline constexpr std::uint32_t version_block_length = 200;

// Version string of the single-module image.
inline constexpr std::string_view qdr450_version = "QDR450|1.4.2|2024-05-14|g1c9e04b-release";
// Identity text of the second family's image: 42 printable characters in four fields.
inline constexpr std::string_view tellurix_identity = "TELLURIX|0.5.2|2024-03-18|g7f3a2c1-release";

// Intel HEX text of the built-in images (LF line ends).
[[nodiscard]] std::string_view qdr450_hex() noexcept;
[[nodiscard]] std::string_view tellurix_hex() noexcept;

// What the descriptor says about the application: it starts at `start`, spans `length` bytes, and
// the zlib CRC-32 of those bytes is `crc32` (addresses without data count as 0xFF, as erased flash
// reads). Each field is a little-endian u32, in this order. A boot loader can check the written
// pages against it.
struct ImageDescriptor {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  std::uint32_t crc32 = 0;
  friend bool operator==(const ImageDescriptor&, const ImageDescriptor&) = default;
};

[[nodiscard]] constexpr std::array<std::uint8_t, descriptor_length> encode(const ImageDescriptor& d) noexcept {
  std::array<std::uint8_t, descriptor_length> out{};
  const std::uint32_t words[] = {d.start, d.length, d.crc32};
  for (std::size_t w = 0; w < 3; ++w) {
    for (std::size_t b = 0; b < 4; ++b) out[w * 4 + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
  }
  return out;
}

// Nothing unless exactly 12 bytes are given.
[[nodiscard]] constexpr std::optional<ImageDescriptor> decode_descriptor(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != descriptor_length) return std::nullopt;
  std::uint32_t words[3] = {};
  for (std::size_t w = 0; w < 3; ++w) {
    for (std::size_t b = 0; b < 4; ++b) words[w] |= std::uint32_t{bytes[w * 4 + b]} << (8 * b);
  }
  return ImageDescriptor{words[0], words[1], words[2]};
}

}  // namespace firmware
