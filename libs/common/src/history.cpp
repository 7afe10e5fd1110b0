/*
 * Collects named value series and time marks from several threads behind one mutex, and answers
 * readers with copies, so nobody holds a view into live data. Times come in as `Clock` points, are
 * stored as seconds from `origin_` and turn into wall time through `wall_origin_`. A stored change
 * raises the global revision and wakes the waiters. A reader can sleep until that number moves,
 * then use the revision of a series to skip copying what it already has.
 */
#include "common/history.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace common {

History::History(HistoryLimits limits, Clock::time_point origin, std::chrono::system_clock::time_point wall_origin)
    : limits_(limits), origin_(origin), wall_origin_(wall_origin) {}

double History::seconds(Clock::time_point when) const noexcept {
  return std::chrono::duration<double>(when - origin_).count();
}

std::chrono::system_clock::time_point History::wall_time(double t) const noexcept {
  return wall_origin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(t));
}

// Both callers hold `mutex_` here, so a waiter cannot check the revision and fall asleep between
// the increment and the notification.
void History::changed() {
  ++revision_;
  changed_.notify_all();
}

void History::add(std::string_view key, Clock::time_point when, double value) {
  const double t = seconds(when);
  std::lock_guard lock(mutex_);
  auto it = series_.find(key);
  if (it == series_.end()) {
    // At the limit a new key is dropped silently, while known keys go on taking samples.
    if (series_.size() >= limits_.max_series) return;
    it = series_.emplace(std::string(key), Entry{TimeSeries(limits_.series), 0}).first;
    order_.emplace_back(key);
  }
  it->second.series.add(t, value);
  // The revision rises even if the series ignored the sample (out of order or not finite), so a
  // new revision does not promise a new point.
  ++it->second.revision;
  changed();
}

void History::mark(Clock::time_point when, std::string text) {
  const double t = seconds(when);
  std::lock_guard lock(mutex_);
  // Without this return, a limit of zero would reach the erase below with an empty list.
  if (limits_.marks == 0) return;
  if (marks_.size() >= limits_.marks) marks_.erase(marks_.begin());
  // Marks from two threads may come a little out of order; they are kept sorted by time.
  const auto at = std::upper_bound(marks_.begin(), marks_.end(), t, [](double time, const HistoryMark& m) { return time < m.t; });
  marks_.insert(at, HistoryMark{t, std::move(text)});
  changed();
}

// Turns a change of a text value into a mark such as "mode: idle → run". The first value of a key
// is only remembered, and a repeated value does nothing.
void History::state(std::string_view key, Clock::time_point when, std::string_view value) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    auto it = states_.find(key);
    if (it == states_.end()) {
      if (states_.size() < limits_.max_series) states_.emplace(std::string(key), std::string(value));
      return;
    }
    if (it->second == value) return;
    text = fmt::format("{}: {} → {}", key, it->second, value);
    it->second = std::string(value);
  }
  // `mark` locks the mutex itself, so the block above has to end first.
  mark(when, std::move(text));
}

std::vector<std::string> History::keys() const {
  std::lock_guard lock(mutex_);
  return order_;
}

std::optional<SeriesCopy> History::series(std::string_view key, std::optional<std::uint64_t> known_revision,
                                          std::optional<double> after) const {
  std::lock_guard lock(mutex_);
  const auto it = series_.find(key);
  if (it == series_.end()) return std::nullopt;
  SeriesCopy copy{std::string(key), {}, it->second.revision};
  // No known revision compares unequal to every number, so the points are copied. A matching one
  // returns the entry with no points.
  if (known_revision != it->second.revision) {
    const auto points = it->second.series.points();
    auto from = points.begin();
    // Strictly later than `after`: points at 1, 2 and 3 with `after` = 2 give just the one at 3.
    if (after)
      from = std::upper_bound(points.begin(), points.end(), *after,
                              [](double t, const SeriesPoint& p) { return t < p.t; });
    copy.points.assign(from, points.end());
  }
  return copy;
}

std::optional<std::vector<Column>> History::columns(std::string_view key, double t0, double t1,
                                                   std::size_t width) const {
  std::lock_guard lock(mutex_);
  const auto it = series_.find(key);
  if (it == series_.end()) return std::nullopt;
  // Reduced under the lock, which spares a copy of the points.
  return decimate(it->second.series.points(), t0, t1, width);
}

std::optional<std::pair<double, double>> History::time_span(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = series_.find(key);
  // A series can exist without points when its first sample was not finite.
  if (it == series_.end() || it->second.series.empty()) return std::nullopt;
  const auto points = it->second.series.points();
  return std::pair{points.front().t, points.back().t};
}

std::optional<SeriesPoint> History::latest(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = series_.find(key);
  if (it == series_.end() || it->second.series.empty()) return std::nullopt;
  return it->second.series.points().back();
}

std::vector<HistoryMark> History::marks() const {
  std::lock_guard lock(mutex_);
  return marks_;
}

std::uint64_t History::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

std::uint64_t History::wait_newer(std::uint64_t seen, Clock::time_point until) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a revision that has already moved returns at once.
  // On a timeout the result equals `seen`.
  changed_.wait_until(lock, until, [&] { return revision_ != seen; });
  return revision_;
}

std::size_t History::memory_used() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& [key, entry] : series_) total += entry.series.memory_used();
  return total;
}

std::string iso8601(std::chrono::system_clock::time_point when) {
  // Rounding down rather than towards zero keeps the milliseconds within 0 to 999 before 1970 too:
  // -1 ms becomes second -1 plus 999 ms, printed as 23:59:59.999.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
  const auto millis = (ms - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)), millis);
}

}  // namespace common
