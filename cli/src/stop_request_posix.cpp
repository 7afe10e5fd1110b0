/*
 * A signal handler sets one lock-free atomic flag, which the running command polls through
 * stop_requested.
 */
#include <signal.h>

#include <atomic>

#include "stop_request.hpp"

namespace peltagui::cli {
namespace {

std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_stop_signal(int) { requested.store(true); }

}  // namespace

void catch_stop_requests() {
  // The empty braces leave sa_flags zero: without SA_RESTART a blocking call may return early with
  // EINTR.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() noexcept { return requested.load(); }

void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

}  // namespace peltagui::cli
