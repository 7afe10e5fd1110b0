/*
 * Prints the states of an update as they arrive and turns its end into an exit code. SIGINT and
 * SIGTERM only set a flag, which the next state change passes on as a stop request.
 */
#include "flash.hpp"

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "commands.hpp"
#include "common/stop.hpp"

namespace peltagui::cli {

namespace {
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
extern "C" void on_interrupt(int) { interrupted.store(true); }
}  // namespace

FlashProgress::FlashProgress() {
  // Cleared before the handlers go in, because the flag is shared by the whole process and may
  // still be set from an earlier run.
  interrupted.store(false);
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
}

FlashProgress::~FlashProgress() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

void FlashProgress::on_state(const std::string& state) {
  changed_.store(true);
  fmt::print("{}\n", state);
  std::fflush(stdout);
  // Checked at each state: the update then ends at its next transfer.
  if (interrupted.load()) common::request_stop(stop_);
}

int FlashProgress::finish(const std::optional<std::string>& error) const {
  if (error) {
    fmt::print(stderr, "{}\n", *error);
    return exit_failed;
  }
  if (!changed_.load()) fmt::print("Update is not needed\n");
  return std::fflush(stdout) == 0 ? int{exit_ok} : int{exit_failed};
}

}  // namespace peltagui::cli
