/*
 * Reads version strings out of firmware images and orders them. HEX text is parsed into an image,
 * whose version block is cut at the first zero byte and checked as UTF-8. Such a string is split
 * into fields and numbers to form a Version, which the comparison operator orders. Strings of
 * another form give an empty optional, so they never count as newer.
 */
#include "firmware/version.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <tuple>

#include "binary_parser/hex_parser.hpp"
#include "common/utf8.hpp"

namespace firmware {

namespace {

// Field `index` of a "|"-separated string, if it has that many fields.
std::optional<std::string_view> field(std::string_view text, std::size_t index) {
  // Each round drops one field and its bar. An empty field still counts as present: field 1 of
  // "a||c" is empty, not missing.
  for (std::size_t i = 0; i < index; ++i) {
    const auto bar = text.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    text.remove_prefix(bar + 1);
  }
  // In the last field find gives npos, and substr then takes all that is left.
  return text.substr(0, text.find('|'));
}

// Digits only (no sign, no blanks); from_chars refuses values past 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  // 4294967295 is accepted, 4294967296 sets ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  // Compared as numbers, so 1.4.10 is above 1.4.9, which a text comparison would reverse.
  if (const auto numbers = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); numbers != 0) {
    return numbers;
  }
  // std::char_traits<char> compares as unsigned char, so this is the byte order.
  return a.text.compare(b.text) <=> 0;
}

std::optional<Version> parse_version(std::string_view version_string) {
  const auto version = field(version_string, 1);
  const auto text = field(version_string, 3);
  if (!version || !text) return std::nullopt;

  std::array<std::uint32_t, 3> numbers{};
  std::string_view rest = *version;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto dot = rest.find('.');
    const bool last = i + 1 == numbers.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto number = parse_number(rest.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[i] = *number;
    if (!last) rest.remove_prefix(dot + 1);
  }
  // The text is copied, so the result does not depend on the caller's buffer.
  return Version{numbers[0], numbers[1], numbers[2], std::string(*text)};
}

std::optional<Version> parse_version(std::span<const std::uint8_t> version_string) {
  return parse_version(std::string_view(reinterpret_cast<const char*>(version_string.data()), version_string.size()));
}

bool is_newer(std::string_view candidate, std::string_view running) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(running);
  // Strictly greater: an equal version is not newer.
  return a && b && *a > *b;
}

// The result points into the argument and is valid only as long as its characters are.
std::string_view display_version(std::string_view version_string) noexcept {
  return field(version_string, 1).value_or(std::string_view{});
}

std::string debug_string(const VersionBlockError& error) {
  if (const auto* invalid = std::get_if<VersionBlockError::InvalidFile>(&error.reason)) {
    return fmt::format("Invalid file {}", invalid->error);
  }
  return "Invalid version";
}

tl::expected<std::string, VersionBlockError> read_version_block(const binary_parser::BinaryImage& image,
                                                                std::uint32_t address) {
  const auto block = image.read(address, version_block_length);
  // Without a zero byte the whole block is the text.
  const auto end = std::find(block.begin(), block.end(), std::uint8_t{0});
  std::string text(block.begin(), end);
  if (!common::is_valid_utf8(text)) return tl::unexpected(VersionBlockError{VersionBlockError::InvalidVersion{}});
  return text;
}

tl::expected<std::string, VersionBlockError> read_version_block(std::string_view hex_text, std::uint32_t address) {
  const auto image = binary_parser::parse_hex(hex_text);
  if (!image) return tl::unexpected(VersionBlockError{VersionBlockError::InvalidFile{image.error()}});
  // The returned string owns its bytes, so the parsed image may go out of scope here.
  return read_version_block(*image, address);
}

}  // namespace firmware
