#pragma once

// Little-endian helpers: the one place where multi-byte values meet byte buffers.

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

namespace common {

template <typename T>
concept Scalar = std::is_arithmetic_v<T> && !std::same_as<T, bool>;

// The little-endian bytes of an integer or IEEE-754 value.
template <Scalar T>
std::array<std::uint8_t, sizeof(T)> to_le_bytes(T value) noexcept {
  std::array<std::uint8_t, sizeof(T)> out{};
  std::memcpy(out.data(), &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(out.begin(), out.end());
  return out;
}

// Reads a little-endian value from exactly sizeof(T) bytes.
template <Scalar T>
T from_le_bytes(std::span<const std::uint8_t, sizeof(T)> bytes) noexcept {
  std::array<std::uint8_t, sizeof(T)> tmp{};
  std::memcpy(tmp.data(), bytes.data(), sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(tmp.begin(), tmp.end());
  T value;
  std::memcpy(&value, tmp.data(), sizeof(T));
  return value;
}

// Reads a little-endian value at `offset`; nothing when the span is too short.
template <Scalar T>
std::optional<T> read_le(std::span<const std::uint8_t> bytes, std::size_t offset = 0) noexcept {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  return from_le_bytes<T>(bytes.subspan(offset).template first<sizeof(T)>());
}

// "[1, 2, 3]" — how byte lists appear in debug texts (decimal) ...
std::string debug_bytes(std::span<const std::uint8_t> bytes);
// ... and "[2A, 0, A]" in their upper-case hexadecimal flavour (no padding, no prefix), as the
// diagnostic tool and the EDS reader show raw bytes.
std::string debug_bytes_hex(std::span<const std::uint8_t> bytes);

}  // namespace common
