#pragma once

// `status --csv FILE [--follow]` of both device families: the device's history (every numeric
// measure it polls, `DeviceShell::history`) written as CSV by the same writer as the device
// pages' files: a header of the series, then a row per polling cycle. With `follow`, a row is
// added as each cycle completes until the command is asked to stop (Ctrl-C) or has written
// `rows` rows.

#include <optional>
#include <string>

#include "commands.hpp"
#include "common/history.hpp"

namespace peltagui::cli {

struct CsvFollow {
  std::string path;
  bool follow = false;
  std::optional<std::size_t> rows;  // stop after this many rows (follow only)
};

// Writes the file; the exit code (a failure to open or write is said on standard error).
int write_history_csv(const common::History& history, const CsvFollow& options);

// The status command's options as checked by `check_status_csv`.
[[nodiscard]] CsvFollow csv_follow(const StatusCsvOptions& options);

}  // namespace peltagui::cli
