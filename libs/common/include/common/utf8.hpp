#pragma once

// UTF-8 checks in one place: well-formed means no overlong forms, no surrogates and nothing above
// U+10FFFF. Ill-formed input is measured by maximal subparts, as Unicode recommends: the longest
// start of a valid sequence counts as one error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

struct Utf8Error {
  std::size_t index = 0;   // where the ill-formed part starts
  std::size_t length = 0;  // its length in bytes; 0 when the text ends inside a sequence
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first ill-formed part, or nothing for well-formed text.
[[nodiscard]] std::optional<Utf8Error> first_utf8_error(std::string_view text) noexcept;
[[nodiscard]] std::optional<Utf8Error> first_utf8_error(std::span<const std::uint8_t> bytes) noexcept;

[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept { return !first_utf8_error(text); }
[[nodiscard]] inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  return !first_utf8_error(bytes);
}

// The text with each ill-formed part replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

// UTF-16 text (as Windows names files) in UTF-8, each unpaired surrogate replaced by U+FFFD.
[[nodiscard]] std::string utf16_lossy(std::u16string_view text);

// A path as UTF-8 text for messages. Unlike path::string() it never throws for a name the system
// gave or accepted (on Windows a name may not fit the ANSI code page); what is not text becomes
// U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace common
