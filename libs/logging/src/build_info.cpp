/*
 * Joins the build stamp's fields into one line, separated by spaces.
 */
#include "logging/build_info.hpp"

#include <fmt/format.h>

namespace logging {

std::string version_line(const BuildInfo& info) {
  return fmt::format("{} {} {}", info.version, info.git_hash, info.build_date);
}

}  // namespace logging
