#pragma once

// Typed values from the bytes of an SDO upload. Numbers are little-endian and must have exactly
// their size; a failure is `InvalidConversion` with the message of its target type.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "canopen_client/error.hpp"

namespace canopen_client {

using Bytes = std::vector<std::uint8_t>;
using Word = std::array<std::uint8_t, 4>;
// Records of 5 bytes: a presence byte (1 = present) and a 4-byte word.
using OptionalMap = std::vector<std::optional<Word>>;

// The types a read can be converted to.
template <typename T>
concept SdoConvertible =
    std::same_as<T, bool> || std::same_as<T, std::uint8_t> || std::same_as<T, std::int8_t> ||
    std::same_as<T, std::uint16_t> || std::same_as<T, std::int16_t> || std::same_as<T, std::uint32_t> ||
    std::same_as<T, std::int32_t> || std::same_as<T, float> || std::same_as<T, std::uint64_t> ||
    std::same_as<T, double> || std::same_as<T, std::string> || std::same_as<T, std::vector<std::uint32_t>> ||
    std::same_as<T, std::vector<Word>> || std::same_as<T, OptionalMap> || std::same_as<T, Bytes>;

namespace detail {
template <typename T>
using Converted = tl::expected<T, ClientError>;
template <typename T>
struct Tag {};
Converted<bool> convert(Tag<bool>, Bytes&& bytes);
Converted<std::uint8_t> convert(Tag<std::uint8_t>, Bytes&& bytes);
Converted<std::int8_t> convert(Tag<std::int8_t>, Bytes&& bytes);
Converted<std::uint16_t> convert(Tag<std::uint16_t>, Bytes&& bytes);
Converted<std::int16_t> convert(Tag<std::int16_t>, Bytes&& bytes);
Converted<std::uint32_t> convert(Tag<std::uint32_t>, Bytes&& bytes);
Converted<std::int32_t> convert(Tag<std::int32_t>, Bytes&& bytes);
Converted<float> convert(Tag<float>, Bytes&& bytes);
Converted<std::uint64_t> convert(Tag<std::uint64_t>, Bytes&& bytes);
Converted<double> convert(Tag<double>, Bytes&& bytes);
Converted<std::string> convert(Tag<std::string>, Bytes&& bytes);
Converted<std::vector<std::uint32_t>> convert(Tag<std::vector<std::uint32_t>>, Bytes&& bytes);
Converted<std::vector<Word>> convert(Tag<std::vector<Word>>, Bytes&& bytes);
Converted<OptionalMap> convert(Tag<OptionalMap>, Bytes&& bytes);
Converted<Bytes> convert(Tag<Bytes>, Bytes&& bytes);
}  // namespace detail

// Converts (consuming) the bytes of a read to T.
template <SdoConvertible T>
tl::expected<T, ClientError> from_sdo_bytes(Bytes bytes) {
  return detail::convert(detail::Tag<T>{}, std::move(bytes));
}

// Why the bytes are not UTF-8, in the words users see: "invalid utf-8 sequence of {n} bytes from
// index {i}" or "incomplete utf-8 byte sequence from index {i}"; nothing when they are.
[[nodiscard]] std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);

}  // namespace canopen_client
