#pragma once

// The identity versions of the second family are the code base's one semantic-version type
// (common/semver.hpp): ordered by major, minor, patch, then pre-release, then build metadata.

#include <optional>
#include <string_view>

#include "common/semver.hpp"

namespace tellurix_can {

using SemVer = common::SemVer;

// Nothing for text that is not a semantic version (leading zeros, empty identifiers, blanks...).
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace tellurix_can
