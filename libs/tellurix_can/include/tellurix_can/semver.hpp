#pragma once

// Semantic versions ("1.2.3-rc.1+build.5") ordered by major, minor, patch, then pre-release (a
// version without one is greater; identifiers compare numerically when both are numbers, else as
// text, numbers before text, a shorter list first), then build metadata the same way (a version
// without it is smaller).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellurix_can {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Nothing for text that is not a semantic version (leading zeros, empty identifiers, blanks...).
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace tellurix_can
