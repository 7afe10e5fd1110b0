#pragma once

// The INI reader behind EDS files.
//
// Rules: lines split at LF (a CR before it is dropped) and trimmed; empty lines and lines starting
// with ';' or '#' are skipped (a ';' or '#' later in a line is ordinary text); "[name]" opens a
// section (name trimmed, lower-cased); any other line is "key=value" or "key:value", split at the
// first '=' or ':', key trimmed and lower-cased, value trimmed and kept as written. A line with no
// delimiter at all is a key without a value. Keys before the first header go to section "default";
// a repeated key keeps the later value; a repeated header continues the same section.
// Bytes that are not valid UTF-8 are replaced by U+FFFD, so every name and value is valid UTF-8.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace eds {

class Ini {
 public:
  // Key -> value; no value (std::nullopt) for a line that had no delimiter.
  using Section = std::map<std::string, std::optional<std::string>, std::less<>>;
  using Sections = std::map<std::string, Section, std::less<>>;

  // The error is the reader's message, for example
  // "line 3: Found opening bracket for section name but no closing bracket" (lines count from 0).
  static tl::expected<Ini, std::string> parse(std::string_view text);
  // As parse; a file that cannot be read gives "couldn't read {path}: {system error text}".
  static tl::expected<Ini, std::string> read_file(const std::filesystem::path& path);

  // Names are looked up as given: callers pass lower-case names.
  [[nodiscard]] const Section* section(std::string_view name) const;
  [[nodiscard]] bool has_section(std::string_view name) const { return section(name) != nullptr; }
  // The value of a key; nothing when the section or key is missing or the key's line had no value.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view section, std::string_view key) const;

  [[nodiscard]] const Sections& sections() const noexcept { return sections_; }

 private:
  Sections sections_;
};

}  // namespace eds
