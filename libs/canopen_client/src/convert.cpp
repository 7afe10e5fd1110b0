/*
 * Turns the bytes of an SDO object into typed values. The `Tag` argument picks the `convert`
 * overload: scalars go through `exact`, which insists on the type's own size, lists insist on a
 * multiple of their entry size, and text must be valid UTF-8. Refused bytes come back as
 * `InvalidConversion` with a message.
 */
#include "canopen_client/convert.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace canopen_client {

std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes) {
  const auto error = common::first_utf8_error(bytes);
  if (!error) return std::nullopt;
  // Length 0 stands for a sequence cut short by the end of the data, so there is no count of bad
  // bytes to report.
  if (error->length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", error->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error->length, error->index);
}

namespace detail {
namespace {

ClientError invalid(std::string message) { return ClientError::InvalidConversion{std::move(message)}; }

// Exactly sizeof(T) bytes, little-endian.
template <typename T>
Converted<T> exact(const Bytes& bytes, const char* message) {
  // Must precede the memcpy, which reads sizeof(T) bytes whatever the vector holds. Short values
  // are not widened: a 2-byte object asked for as u32 is refused.
  if (bytes.size() != sizeof(T)) return tl::unexpected(invalid(message));
  std::array<std::uint8_t, sizeof(T)> le{};
  std::memcpy(le.data(), bytes.data(), sizeof(T));
  // The bytes 10 27 give the u16 0x2710 (10000) on either kind of host.
  if constexpr (std::endian::native == std::endian::big) std::reverse(le.begin(), le.end());
  return std::bit_cast<T>(le);
}

}  // namespace

Converted<bool> convert(Tag<bool>, Bytes&& bytes) {
  // Every non-zero byte counts as true, 0x02 included; a wrong length reports the u8 message.
  return exact<std::uint8_t>(bytes, "Invalid SDO u8 conversion").map([](std::uint8_t v) { return v != 0; });
}
Converted<std::uint8_t> convert(Tag<std::uint8_t>, Bytes&& bytes) {
  return exact<std::uint8_t>(bytes, "Invalid SDO u8 conversion");
}
Converted<std::int8_t> convert(Tag<std::int8_t>, Bytes&& bytes) {
  return exact<std::int8_t>(bytes, "Invalid SDO i8 conversion");
}
Converted<std::uint16_t> convert(Tag<std::uint16_t>, Bytes&& bytes) {
  return exact<std::uint16_t>(bytes, "Invalid SDO u16 conversion");
}
Converted<std::int16_t> convert(Tag<std::int16_t>, Bytes&& bytes) {
  return exact<std::int16_t>(bytes, "Invalid SDO i16 conversion");
}
Converted<std::uint32_t> convert(Tag<std::uint32_t>, Bytes&& bytes) {
  return exact<std::uint32_t>(bytes, "Invalid SDO u32 conversion");
}
Converted<std::int32_t> convert(Tag<std::int32_t>, Bytes&& bytes) {
  return exact<std::int32_t>(bytes, "Invalid SDO i32 conversion");
}
Converted<float> convert(Tag<float>, Bytes&& bytes) { return exact<float>(bytes, "Invalid SDO f32 conversion"); }
Converted<std::uint64_t> convert(Tag<std::uint64_t>, Bytes&& bytes) {
  return exact<std::uint64_t>(bytes, "Invalid SDO u64 conversion");
}
Converted<double> convert(Tag<double>, Bytes&& bytes) { return exact<double>(bytes, "Invalid SDO f64 conversion"); }

Converted<std::string> convert(Tag<std::string>, Bytes&& bytes) {
  // One bad sequence refuses the whole text. Zero bytes are valid UTF-8 and stay in the string;
  // nothing is trimmed.
  if (auto error = utf8_error(bytes)) return tl::unexpected(invalid(std::move(*error)));
  return std::string(bytes.begin(), bytes.end());
}

Converted<std::vector<std::uint32_t>> convert(Tag<std::vector<std::uint32_t>>, Bytes&& bytes) {
  // Also keeps bytes[i + 3] in range below. No bytes at all pass and give an empty list.
  if (bytes.size() % 4 != 0) return tl::unexpected(invalid("Invalid SDO u32 conversion"));
  std::vector<std::uint32_t> out;
  out.reserve(bytes.size() / 4);
  // Shifting makes the result independent of the host's byte order: 01 02 00 00 gives 513.
  for (std::size_t i = 0; i < bytes.size(); i += 4)
    out.push_back(static_cast<std::uint32_t>(bytes[i]) | static_cast<std::uint32_t>(bytes[i + 1]) << 8U |
                  static_cast<std::uint32_t>(bytes[i + 2]) << 16U | static_cast<std::uint32_t>(bytes[i + 3]) << 24U);
  return out;
}

Converted<std::vector<Word>> convert(Tag<std::vector<Word>>, Bytes&& bytes) {
  if (bytes.size() % 4 != 0) return tl::unexpected(invalid("Invalid SDO conversion to [u8;4], not multiple of 4"));
  std::vector<Word> out;
  out.reserve(bytes.size() / 4);
  // Words keep the order of the wire; no byte order is applied.
  for (std::size_t i = 0; i < bytes.size(); i += 4) out.push_back({bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]});
  return out;
}

Converted<OptionalMap> convert(Tag<OptionalMap>, Bytes&& bytes) {
  if (bytes.size() % 5 != 0) return tl::unexpected(invalid("Invalid SDO conversion OptionalMap, not multiple of 5"));
  OptionalMap out;
  out.reserve(bytes.size() / 5);
  for (std::size_t i = 0; i < bytes.size(); i += 5) {
    // An entry is a flag byte and four data bytes. Any flag but 1 gives an empty entry instead of
    // being skipped, so positions hold: 10 bytes always give two entries.
    if (bytes[i] == 1)
      out.emplace_back(Word{bytes[i + 1], bytes[i + 2], bytes[i + 3], bytes[i + 4]});
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

Converted<Bytes> convert(Tag<Bytes>, Bytes&& bytes) { return std::move(bytes); }

}  // namespace detail
}  // namespace canopen_client
