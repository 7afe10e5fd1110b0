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
//
// The tolerant reading also accepts a header followed by a comment ("[1003sub1] ; repeat"), and
// reports that and every key given again as findings. Both readings note where each section
// header and key stands, so that findings can name their line.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "eds/finding.hpp"

namespace eds {

class Ini {
 public:
  // Key -> value; no value (std::nullopt) for a line that had no delimiter.
  using Section = std::map<std::string, std::optional<std::string>, std::less<>>;
  using Sections = std::map<std::string, Section, std::less<>>;

  // The error is the reader's message, for example
  // "line 3: Found opening bracket for section name but no closing bracket" (lines count from 0).
  static tl::expected<Ini, std::string> parse(std::string_view text, Reading reading = Reading::Strict);
  // As parse; a file that cannot be read gives "couldn't read {path}: {system error text}".
  static tl::expected<Ini, std::string> read_file(const std::filesystem::path& path,
                                                  Reading reading = Reading::Strict);
  // The file's bytes, or the message read_file gives when it cannot be read.
  static tl::expected<std::string, std::string> read_bytes(const std::filesystem::path& path);

  // Names are looked up as given: callers pass lower-case names.
  [[nodiscard]] const Section* section(std::string_view name) const;
  [[nodiscard]] bool has_section(std::string_view name) const { return section(name) != nullptr; }
  // The value of a key; nothing when the section or key is missing or the key's line had no value.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view section, std::string_view key) const;

  [[nodiscard]] const Sections& sections() const noexcept { return sections_; }

  // Lines counted from 1: the first header of a section, the line that gave a key its value; 0
  // when there is none (a key before any header has no header line).
  [[nodiscard]] std::size_t header_line(std::string_view section) const;
  [[nodiscard]] std::size_t key_line(std::string_view section, std::string_view key) const;
  // What the tolerant reading accepted (header comments, keys given again), in line order.
  [[nodiscard]] const std::vector<Finding>& findings() const noexcept { return findings_; }

 private:
  struct Lines {
    std::size_t header = 0;
    std::map<std::string, std::size_t, std::less<>> keys;
  };
  Sections sections_;
  std::map<std::string, Lines, std::less<>> lines_;
  std::vector<Finding> findings_;
};

}  // namespace eds
