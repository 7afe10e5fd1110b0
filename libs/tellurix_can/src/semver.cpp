/*
 * Wraps the common semver parser, giving an empty optional for text it rejects.
 */
#include "tellurix_can/semver.hpp"

namespace tellurix_can {

std::optional<SemVer> parse_semver(std::string_view text) {
  auto version = common::parse_semver(text);
  if (!version) return std::nullopt;
  return std::move(*version);
}

}  // namespace tellurix_can
