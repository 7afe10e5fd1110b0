#pragma once

// Semantic versions: MAJOR.MINOR.PATCH[-PRE][+BUILD] with the standard precedence, extended to a
// total order over build metadata (a version without build metadata comes first; identifiers
// then compare the same way as pre-release identifiers).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/debug_formatter.hpp"

namespace self_update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers, empty when none
  std::vector<std::string> build;  // dot-separated build identifiers, empty when none

  friend bool operator==(const Version&, const Version&) = default;
};

// Why a text is not a semantic version.
enum class SemverError : std::uint8_t {
  Empty,
  MissingPart,         // fewer than three numbers, e.g. "1.0"
  InvalidNumber,       // not digits, a leading zero, or above 2^64 - 1
  InvalidIdentifier,   // empty or with a character outside [0-9A-Za-z-]
  LeadingZero,         // a numeric pre-release identifier with a leading zero
  UnexpectedCharacter  // anything after the version
};

[[nodiscard]] tl::expected<Version, SemverError> parse_version(std::string_view text);

// Precedence: numbers, then pre-release (a version with one is lower), then build metadata.
[[nodiscard]] std::strong_ordering compare(const Version& a, const Version& b);
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare(a, b); }

// The canonical text, e.g. 0.3.3-beta.1+exp.sha.5114f85.
[[nodiscard]] std::string to_string(const Version& version);
[[nodiscard]] std::string debug_string(SemverError error);

}  // namespace self_update

template <>
struct fmt::formatter<self_update::SemverError> : common::DebugStringFormatter<self_update::SemverError> {};
