#pragma once

// Series of a history as CSV: a header "time,KEY,...", then a row per moment at which any of the
// series has a point, in time order: the moment as an ISO-8601 UTC time stamp, then each series'
// value at that moment (its point's mean: the value read, for a point that is one sample), empty
// where that series has no point then. A device's history stamps every read of one polling cycle
// with the cycle's start, so a device's file has a row per poll.
//
//   std::ofstream out(path);
//   common::write_csv_header(out, keys);
//   last = common::write_csv_rows(out, history, copies, last, before);   // again as samples come

#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "common/history.hpp"

namespace common {

// "time,a,b": keys with a comma, a quote or a line break are quoted.
void write_csv_header(std::ostream& out, std::span<const std::string> keys);

// The rows of the moments t with `after` < t < `before` (none: no bound), columns in the order of
// `columns`. Gives the time of the last row written (or `after` when none was).
std::optional<double> write_csv_rows(std::ostream& out, const History& history, std::span<const SeriesCopy> columns,
                                     std::optional<double> after = std::nullopt,
                                     std::optional<double> before = std::nullopt);

// A number as the cell shows it: the shortest text that reads back to the same double.
[[nodiscard]] std::string csv_number(double value);

}  // namespace common
