#pragma once

// The object dictionary an EDS describes: per object list, every object with its entries.
// Defaults, limits, PDO mapping and the file and device information are not read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "eds/error.hpp"
#include "eds/finding.hpp"
#include "eds/ini.hpp"
#include "eds/types.hpp"

namespace eds {

struct EdsEntry {
  std::string name;
  ObjectType object_type = ObjectType::Var;
  DataType data_type = DataType::Boolean;
  AccessType access = AccessType::ReadOnly;
  friend bool operator==(const EdsEntry&, const EdsEntry&) = default;
};

struct EdsObject {
  std::string name;
  ObjectType object_type = ObjectType::Var;
  // Subindex -> entry. An object without "subnumber" has exactly entry 0; SubNumber=0 gives none.
  std::map<std::uint8_t, EdsEntry> entries;
  friend bool operator==(const EdsObject&, const EdsObject&) = default;
};

struct EdsFile {
  std::vector<std::string> comments;
  // One map per object list of the file, index -> object. An index may occur in more than one.
  std::map<std::uint16_t, EdsObject> mandatory_objects;
  std::map<std::uint16_t, EdsObject> optional_objects;
  std::map<std::uint16_t, EdsObject> manufacturer_objects;
  friend bool operator==(const EdsFile&, const EdsFile&) = default;
};

// Reads the EDS at `path`. Read and syntax failures come as EdsError::Text with the INI reader's
// message; the first error ends the load.
[[nodiscard]] tl::expected<EdsFile, EdsError> load(const std::filesystem::path& path);
// The same rules on the text of an EDS.
[[nodiscard]] tl::expected<EdsFile, EdsError> parse(std::string_view text);
// The same rules on an INI document already read.
[[nodiscard]] tl::expected<EdsFile, EdsError> from_ini(const Ini& ini);

// A file read tolerantly, with what was accepted beyond the loading rules.
struct TolerantFile {
  EdsFile file;
  std::vector<Finding> findings;  // in line order
  friend bool operator==(const TolerantFile&, const TolerantFile&) = default;
};

// The tolerant reading. Where the loading rules accept a file, it gives the same objects (its only
// findings are keys given again). Beyond them it accepts, and reports each time: a comment after a
// section header or after a number or access word; the access words in any case and "rww"/"rwr"
// (both read-write); sub-index sections named in hexadecimal, possibly with leading zeros, and
// missing ones (the present entries are read); a missing "objecttype" of an entry or of an object
// without "subnumber" that has a "datatype" (Var); a listed object without a section (left out);
// an object list with fewer keys than "supportedobjects" says (the keys up to the first missing
// one are read).
[[nodiscard]] tl::expected<TolerantFile, EdsError> load_tolerant(const std::filesystem::path& path);
[[nodiscard]] tl::expected<TolerantFile, EdsError> parse_tolerant(std::string_view text);
// On an INI document read with Reading::Tolerant (its findings are taken over).
[[nodiscard]] tl::expected<TolerantFile, EdsError> from_ini_tolerant(const Ini& ini);

// Both readings of one file.
struct LintReport {
  std::optional<EdsError> strict_error;  // none: the file meets the loading rules
  tl::expected<TolerantFile, EdsError> tolerant;
  [[nodiscard]] bool strictly_valid() const noexcept { return !strict_error; }
};
[[nodiscard]] LintReport lint(const std::filesystem::path& path);
[[nodiscard]] LintReport lint_text(std::string_view text);

// Numbers of "objecttype", "subnumber", "datatype" and the object-list indices: decimal first; if
// that fails, every leading lower-case "0x" is removed and the rest read as hexadecimal. One leading
// '+' is accepted, '-' is not; the value must fit the type. "7", "+7", "0x0007" -> 7, "10" -> 10,
// "1A" -> 26, "0X10" -> nothing.
[[nodiscard]] std::optional<std::uint8_t> parse_u8(std::string_view text) noexcept;
[[nodiscard]] std::optional<std::uint16_t> parse_u16(std::string_view text) noexcept;
// The counts "lines" and "supportedobjects": decimal only, optional leading '+'.
[[nodiscard]] std::optional<std::uint32_t> parse_count(std::string_view text) noexcept;

}  // namespace eds
