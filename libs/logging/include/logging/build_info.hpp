#pragma once

#include <string>
#include <string_view>

namespace logging {

// Identity of the running executable, stamped by the build and never computed at run time.
struct BuildInfo {
  std::string_view version;     // semantic version of the package, e.g. 0.3.2
  std::string_view git_hash;    // first seven hex digits of the source commit
  std::string_view build_date;  // e.g. 2024-05-17 09:30:00.123456789 UTC
};

// The stamp of this executable. Defined by the generated build stamp that only the executables
// link, so libraries and their tests never depend on when they were built.
[[nodiscard]] const BuildInfo& build_info() noexcept;

// "version git_hash build_date", the first line every run logs.
[[nodiscard]] std::string version_line(const BuildInfo& info);

}  // namespace logging
