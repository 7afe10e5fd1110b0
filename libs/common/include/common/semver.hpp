#pragma once

// Semantic versions, MAJOR.MINOR.PATCH[-PRE][+BUILD], for every place that compares versions
// (device identity versions, release versions). The order is the standard precedence extended to
// a total order: numbers, then pre-release (a version with one is lower; identifiers compare
// numerically when both are numbers, of any length, else as text, numbers first, a shorter list
// first), then build metadata the same way (a version without it comes first). Equal numbers
// spelled differently ("01", "1", which only build metadata may hold) fall back to the text, so
// two versions compare equal exactly when they are the same version.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/debug_formatter.hpp"

namespace common {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers, empty when none
  std::vector<std::string> build;  // dot-separated build identifiers, empty when none

  friend bool operator==(const SemVer&, const SemVer&) = default;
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

[[nodiscard]] tl::expected<SemVer, SemverError> parse_semver(std::string_view text);

[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) { return compare(a, b); }

// The canonical text, e.g. 0.3.3-beta.1+exp.sha.5114f85.
[[nodiscard]] std::string to_string(const SemVer& version);
[[nodiscard]] std::string debug_string(SemverError error);

}  // namespace common

template <>
struct fmt::formatter<common::SemverError> : common::DebugStringFormatter<common::SemverError> {};
