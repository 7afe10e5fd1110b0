#pragma once

// `peltagui-cli self-update check|download|apply`: the window's self-update without a window, on
// the same library (release query, verified download into the working file, replacement).

#include <optional>
#include <string>

namespace peltagui::cli {

struct SelfUpdateCommandOptions {
  std::optional<std::string> base_url;  // another release server (HTTPS only); default: the build's
  std::optional<std::string> ca_file;   // an authority trusted besides the system's store
  std::optional<std::string> target;    // apply: the executable to replace; default: peltagui beside us
};

// Prints the release's version, the running one and how they compare. 0 when the server answered
// with a release that could be compared, 1 otherwise.
int run_self_update_check(const SelfUpdateCommandOptions& options);
// Checks, then downloads and verifies a newer release into the working file: its progress, then
// the working file's path. 0 when verified (or nothing newer), 1 otherwise.
int run_self_update_download(const SelfUpdateCommandOptions& options);
// Checks, downloads and verifies, then replaces the target executable with the release.
int run_self_update_apply(const SelfUpdateCommandOptions& options);

}  // namespace peltagui::cli
