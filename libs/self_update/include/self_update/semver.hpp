#pragma once

// Release versions are the one semantic-version type of the code base (common/semver.hpp), under
// the names the self-update has always used.

#include <compare>
#include <string_view>

#include <tl/expected.hpp>

#include "common/semver.hpp"

namespace self_update {

using Version = common::SemVer;
using common::SemverError;
using common::compare;
using common::debug_string;
using common::to_string;

[[nodiscard]] inline tl::expected<Version, SemverError> parse_version(std::string_view text) {
  return common::parse_semver(text);
}

}  // namespace self_update
