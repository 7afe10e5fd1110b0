#pragma once

// What the tolerant reading of an EDS accepted that the loading rules refuse, one finding per
// deviation, with where it is in the file and which object or entry it touched.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/debug_formatter.hpp"

namespace eds {

// How a file is read: by the loading rules alone, or accepting what field files commonly hold.
enum class Reading : std::uint8_t { Strict, Tolerant };

struct Finding {
  enum class Kind : std::uint8_t {
    HeaderComment,         // text after "]" that starts a comment, ignored
    InlineComment,         // a value read without its trailing ";" or "#" comment
    DuplicateKey,          // a key given again in a section; the later value kept (the rules allow it)
    AccessWord,            // an access word of another case or "rww"/"rwr", read as one of the four
    HexSubIndexNames,      // sub-index sections named in hexadecimal (or with leading zeros)
    SparseSubIndices,      // sub-index sections missing under "subnumber": the present ones read
    ObjectTypeInferred,    // no "objecttype": Var, as the section's keys show
    MissingObjectSection,  // a listed object without a section of its own, left out
    ShortObjectList,       // fewer keys in an object list than "supportedobjects" says: those there read
  };
  using enum Kind;

  Kind kind = HeaderComment;
  std::size_t line = 0;  // in the file, counted from 1 as editors do; 0: no line of its own
  std::string section;   // the section concerned, lower case as the reader compares names
  std::string text;      // what was accepted and how
  // The object whose reading depended on it, and the entry; no subindex: the whole object.
  std::optional<std::uint16_t> index;
  std::optional<std::uint8_t> subindex;

  friend bool operator==(const Finding&, const Finding&) = default;
};

[[nodiscard]] std::string_view name(Finding::Kind kind) noexcept;
// "line 41 [1003sub01]: ..." (no line part for line 0, no section part for an empty section).
[[nodiscard]] std::string debug_string(const Finding& finding);
// Whether a finding touches entry `subindex` of object `index`.
[[nodiscard]] bool touches(const Finding& finding, std::uint16_t index, std::uint8_t subindex) noexcept;

}  // namespace eds

template <>
struct fmt::formatter<eds::Finding> : common::DebugStringFormatter<eds::Finding> {};
template <>
struct fmt::formatter<eds::Finding::Kind> : fmt::formatter<std::string_view> {
  auto format(eds::Finding::Kind v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(eds::name(v), ctx);
  }
};
