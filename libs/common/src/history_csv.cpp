#include "common/history_csv.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace common {

namespace {
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string csv_number(double value) {
  // A value that is an f32 (the devices measure in f32) in the f32's shortest form: 0.1, not
  // 0.10000000149011612.
  const auto narrow = static_cast<float>(value);
  if (static_cast<double>(narrow) == value) return fmt::format("{}", narrow);
  return fmt::format("{}", value);
}

void write_csv_header(std::ostream& out, std::span<const std::string> keys) {
  out << "time";
  for (const auto& key : keys) out << ',' << csv_field(key);
  out << '\n';
}

std::optional<double> write_csv_rows(std::ostream& out, const History& history, std::span<const SeriesCopy> columns,
                                     std::optional<double> after, std::optional<double> before) {
  // A cursor per column, each at its first point after `after`; every row takes the earliest
  // time among the cursors and advances those that stand at it.
  std::vector<std::size_t> at(columns.size(), 0);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto& points = columns[c].points;
    if (after)
      at[c] = static_cast<std::size_t>(
          std::upper_bound(points.begin(), points.end(), *after, [](double t, const SeriesPoint& p) { return t < p.t; }) -
          points.begin());
  }
  std::optional<double> last = after;
  std::string row;
  for (;;) {
    double t = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (at[c] < columns[c].points.size()) t = std::min(t, columns[c].points[at[c]].t);
    if (t == std::numeric_limits<double>::infinity() || (before && t >= *before)) break;
    row = iso8601(history.wall_time(t));
    for (std::size_t c = 0; c < columns.size(); ++c) {
      row += ',';
      const auto& points = columns[c].points;
      if (at[c] < points.size() && points[at[c]].t == t) row += csv_number(points[at[c]++].mean);
    }
    row += '\n';
    out << row;
    last = t;
  }
  return last;
}

}  // namespace common
