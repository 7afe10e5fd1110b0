#include "self_update_command.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "commands.hpp"
#include "self_update/files.hpp"
#include "self_update/http.hpp"
#include "self_update/self_update.hpp"
#include "self_update/semver.hpp"
#include "stop_request.hpp"

#ifndef PELTAGUI_VERSION
#error "PELTAGUI_VERSION must name the version of this build"
#endif

namespace peltagui::cli {

namespace {

using self_update::SelfUpdateStatus;

#ifdef _WIN32
constexpr const char* window_executable = "peltagui.exe";
#else
constexpr const char* window_executable = "peltagui";
#endif

// Progress lines at whole percents: a line per block would flood a log of a large release.
class ProgressPrinter {
 public:
  void operator()(const self_update::SelfUpdateState& state) {
    if (state.status != SelfUpdateStatus::Downloading) return;
    const int percent = static_cast<int>(std::floor(state.progress));
    std::lock_guard lock(mutex_);
    if (percent <= last_) return;
    last_ = percent;
    fmt::print("Downloading {}%\n", percent);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
  int last_ = -1;
};

struct Session {
  std::shared_ptr<ProgressPrinter> progress = std::make_shared<ProgressPrinter>();
  std::unique_ptr<self_update::SelfUpdate> update;
};

// The options of the build with the command line's changes; a usage error's exit code otherwise.
tl::expected<self_update::SelfUpdateOptions, int> options_of(const SelfUpdateCommandOptions& command) {
  auto options = self_update::default_options(PELTAGUI_VERSION);
  if (command.base_url) {
    if (!self_update::is_https(*command.base_url))
      return tl::unexpected(usage_error("--base-url must be an https:// address"));
    options.base_url = *command.base_url;
  }
  if (command.ca_file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*command.ca_file, ec))
      return tl::unexpected(usage_error(fmt::format("--ca-file {}: no such file", *command.ca_file)));
    options.http.extra_ca_file = *command.ca_file;
  }
  options.console = stderr;  // a document that is not a release description is a failure's text
  return options;
}

// Builds the self-update, which asks the server once, and waits for that check.
tl::expected<Session, int> checked(const SelfUpdateCommandOptions& command, bool with_working_file,
                                   const std::filesystem::path& executable = {}) {
  auto options = options_of(command);
  if (!options) return tl::unexpected(options.error());
  options->executable = executable;
  Session session;
  options->on_change = [progress = session.progress](const self_update::SelfUpdateState& state) { (*progress)(state); };
  std::optional<self_update::WorkingFile> file;
  if (with_working_file) {
    auto prepared = self_update::prepare_working_file();
    if (!prepared) {
      fmt::print(stderr, "No working file: {}\n", prepared.error());
      return tl::unexpected(int{exit_failed});
    }
    file.emplace(std::move(*prepared));
  }
  session.update = std::make_unique<self_update::SelfUpdate>(std::move(*options), std::move(file));
  session.update->wait_idle();
  const auto latest = session.update->latest();
  if (session.update->state().status == SelfUpdateStatus::SearchFailed || !latest) {
    fmt::print(stderr, "The release check failed\n");
    return tl::unexpected(int{exit_failed});
  }
  fmt::print("Release version: {}\nRunning version: {}\n{}\n", latest->version, PELTAGUI_VERSION,
             session.update->state().status == SelfUpdateStatus::NewerAvailable ? "Newer than the running version"
                                                                                : "Up to date");
  std::fflush(stdout);
  return session;
}

// Downloads into the working file; Ctrl-C cancels (checked a few times a second while waiting).
int download(self_update::SelfUpdate& update) {
  catch_stop_requests();
  update.start_download();
  while (!update.wait_idle_for(std::chrono::milliseconds(200))) {
    if (stop_requested()) update.cancel_download();
  }
  if (update.state().status != SelfUpdateStatus::Downloaded) {
    fmt::print(stderr, "The download failed\n");
    return exit_failed;
  }
  const auto latest = update.latest();
  fmt::print("Verified {} ({} bytes, SHA-512 {})\n", update.download_path().string(), latest ? latest->size : 0,
             latest ? latest->sha512 : "");
  return exit_ok;
}

}  // namespace

int run_self_update_check(const SelfUpdateCommandOptions& options) {
  auto session = checked(options, false);
  if (!session) return session.error();
  return std::fflush(stdout) == 0 ? int{exit_ok} : int{exit_failed};
}

int run_self_update_download(const SelfUpdateCommandOptions& options) {
  auto session = checked(options, true);
  if (!session) return session.error();
  if (session->update->state().status != SelfUpdateStatus::NewerAvailable) return exit_ok;
  return download(*session->update);
}

int run_self_update_apply(const SelfUpdateCommandOptions& options) {
  std::filesystem::path target;
  if (options.target) {
    target = *options.target;
  } else {
    const auto self = self_update::running_executable();
    if (!self) {
      fmt::print(stderr, "Error when replacing binary {}\n", self.error());
      return exit_failed;
    }
    target = self->parent_path() / window_executable;
  }
  std::error_code ec;
  // A replacement of this target cut short between its two moves (Windows) left no file under its
  // name: the old one goes back first.
  if (!std::filesystem::exists(target, ec) && !ec)
    self_update::remove_replaced_executable(std::filesystem::absolute(target, ec));
  if (!std::filesystem::is_regular_file(target, ec)) return usage_error(fmt::format("{}: no such executable", target.string()));

  auto session = checked(options, true, target);
  if (!session) return session.error();
  if (session->update->state().status != SelfUpdateStatus::NewerAvailable) return exit_ok;
  // A replacement of this target cut short earlier left its temporary file; it goes first.
  if (const auto resolved = std::filesystem::canonical(target, ec); !ec) self_update::remove_replaced_executable(resolved);
  if (const int downloaded = download(*session->update); downloaded != exit_ok) return downloaded;
  // The replacement itself logs its failure ("Error when replacing binary ...").
  if (session->update->apply() != self_update::ApplyResult::Applied) return exit_failed;
  fmt::print("Applied to {}\n", target.string());
  return std::fflush(stdout) == 0 ? int{exit_ok} : int{exit_failed};
}

}  // namespace peltagui::cli
