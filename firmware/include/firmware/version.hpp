#pragma once

// Firmware version strings: "|"-separated fields, field 1 (counted from 0) the version as
// major.minor.patch, field 3 a free text that orders builds of the same version. The single
// module calls it its version string, the second family its identity text; both compare the same way.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "binary_parser/binary_image.hpp"
#include "common/debug_formatter.hpp"
#include "firmware/images.hpp"

namespace firmware {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::string text;  // the bytes of field 3

  // Numbers numerically, then field 3 byte by byte as unsigned values; a proper prefix is smaller.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version&, const Version&) = default;
};

// The version of a comparable string: at least four fields, and field 1 exactly three
// dot-separated decimal numbers of at most 32 bits (digits only: no sign, no blanks).
[[nodiscard]] std::optional<Version> parse_version(std::string_view version_string);
[[nodiscard]] std::optional<Version> parse_version(std::span<const std::uint8_t> version_string);

// True when both strings are comparable and `candidate` is the greater version.
[[nodiscard]] bool is_newer(std::string_view candidate, std::string_view running);

// Field 1, the version as shown to the user; empty when the string has no second field.
[[nodiscard]] std::string_view display_version(std::string_view version_string) noexcept;

// Why the version string of an image could not be read. Its debug form is the text the pages show.
struct VersionBlockError {
  struct InvalidFile {  // "Invalid file " and the parser's error in debug form
    binary_parser::BinaryParserError error;
    friend bool operator==(const InvalidFile&, const InvalidFile&) = default;
  };
  struct InvalidVersion {  // "Invalid version": the bytes before the first zero are not UTF-8
    friend bool operator==(const InvalidVersion&, const InvalidVersion&) = default;
  };
  std::variant<InvalidFile, InvalidVersion> reason;
  friend bool operator==(const VersionBlockError&, const VersionBlockError&) = default;
};

[[nodiscard]] std::string debug_string(const VersionBlockError& error);

// The version string stored in an image: `version_block_length` bytes from `address`, cut at the
// first zero byte, which must be UTF-8. Addresses without data read as 0xFF, which is not.
[[nodiscard]] tl::expected<std::string, VersionBlockError> read_version_block(
    const binary_parser::BinaryImage& image, std::uint32_t address = version_block_address);
// The same from Intel HEX text (a built-in image); the image itself is not kept.
[[nodiscard]] tl::expected<std::string, VersionBlockError> read_version_block(
    std::string_view hex_text, std::uint32_t address = version_block_address);

}  // namespace firmware

template <>
struct fmt::formatter<firmware::VersionBlockError> : common::DebugStringFormatter<firmware::VersionBlockError> {};
