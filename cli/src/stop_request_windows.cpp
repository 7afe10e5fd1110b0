#include <windows.h>

#include <atomic>

#include "stop_request.hpp"

namespace peltagui::cli {
namespace {

std::atomic<bool> requested{false};

// Runs on a thread the system starts for the event. Ctrl-C and Ctrl-Break are recorded (TRUE: the
// process goes on and stops by itself); closing the console, logging off and shutting down are
// left to the default handler, which ends the process.
BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    requested.store(true);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void catch_stop_requests() {
  // A program started in a process group of its own (CREATE_NEW_PROCESS_GROUP, as scripts and
  // test runners start it) ignores Ctrl-C until it says otherwise; the tool wants it as a stop.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() noexcept { return requested.load(); }

void ignore_broken_pipes() {}

}  // namespace peltagui::cli
