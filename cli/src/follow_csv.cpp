#include "follow_csv.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "common/history_csv.hpp"
#include "parse.hpp"
#include "stop_request.hpp"

namespace peltagui::cli {

namespace {

// Wake now and then to notice a stop signal; a new sample wakes the wait at once.
constexpr auto signal_check = std::chrono::milliseconds(100);

std::vector<common::SeriesCopy> copies_after(const common::History& history, const std::vector<std::string>& keys,
                                             std::optional<double> after) {
  std::vector<common::SeriesCopy> out;
  for (const auto& key : keys) {
    auto copy = history.series(key, std::nullopt, after);
    out.push_back(copy ? std::move(*copy) : common::SeriesCopy{key, {}, 0});
  }
  return out;
}

}  // namespace

int write_history_csv(const common::History& history, const CsvFollow& options) {
  std::ofstream out(options.path, std::ios::binary | std::ios::trunc);
  if (!out) {
    fmt::print(stderr, "Cannot open {} for writing\n", options.path);
    return exit_failed;
  }
  if (options.follow) catch_stop_requests();
  // The series the first complete pass gave; one that appears later has no column.
  const auto keys = history.keys();
  common::write_csv_header(out, keys);
  std::optional<double> last;
  std::size_t written = 0;
  const auto write = [&](bool all) {
    auto copies = copies_after(history, keys, last);
    // The cycle under way may not have read every group yet: its row waits for the next cycle,
    // unless this is the end.
    std::optional<double> before;
    if (!all) {
      double newest = -INFINITY;
      for (const auto& copy : copies)
        if (!copy.points.empty()) newest = std::max(newest, copy.points.back().t);
      if (newest == -INFINITY) return;
      before = newest;
    }
    // Row by row, so that `rows` is honoured exactly.
    std::ostringstream text;
    const auto end = common::write_csv_rows(text, history, copies, last, before);
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) {
      if (options.rows && written >= *options.rows) break;
      out << line << '\n';
      ++written;
    }
    last = end;
    out.flush();
  };
  if (!options.follow) {
    write(true);
  } else {
    auto seen = history.revision();
    while (!stop_requested() && (!options.rows || written < *options.rows) && out) {
      seen = history.wait_newer(seen, common::History::Clock::now() + signal_check);
      write(false);
    }
    if (!options.rows || written < *options.rows) write(true);
  }
  out.close();
  if (!out) {
    fmt::print(stderr, "Writing {} failed\n", options.path);
    return exit_failed;
  }
  return exit_ok;
}

int check_status_csv(const StatusCsvOptions& options) {
  if (options.follow && !options.csv) return usage_error("--follow needs --csv FILE");
  if (options.rows && !options.follow) return usage_error("--rows needs --follow");
  if (options.rows) {
    const auto rows = parse_number<std::uint64_t>(*options.rows);
    if (!rows || *rows == 0) return usage_error(fmt::format("invalid row count \"{}\"", *options.rows));
  }
  return exit_ok;
}

CsvFollow csv_follow(const StatusCsvOptions& options) {
  CsvFollow out{.path = options.csv.value_or(""), .follow = options.follow, .rows = std::nullopt};
  if (options.rows) out.rows = static_cast<std::size_t>(parse_number<std::uint64_t>(*options.rows).value_or(1));
  return out;
}

}  // namespace peltagui::cli
