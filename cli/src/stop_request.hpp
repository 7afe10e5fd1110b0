#pragma once

// Ctrl-C (and SIGTERM on POSIX, Ctrl-Break on Windows) asks a running command to stop at its next
// turn, so that it can close the adapter properly instead of being killed. Platform code:
// stop_request_posix.cpp (sigaction), stop_request_windows.cpp (console control handler).

namespace peltagui::cli {

// Installs the handler; from then on the requests are recorded instead of ending the process.
void catch_stop_requests();
[[nodiscard]] bool stop_requested() noexcept;

// A closed pipe on standard output shows as a failed write, not as a killed process (SIGPIPE;
// Windows has no such signal: there the write fails anyway).
void ignore_broken_pipes();

}  // namespace peltagui::cli
