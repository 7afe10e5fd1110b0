#pragma once

// Named time series with marks, written by background threads and read by whoever shows or saves
// them. A device object keeps one (every numeric measure it polls, its alarms and state changes);
// the sniffer keeps one of the bus's traffic.
//
// Time is the steady clock, kept as seconds since the history was made; the wall-clock time of
// that moment turns a point's time into a date for display and files, so a change of the system
// clock never reorders the samples.
//
//   common::History history;
//   history.add("meas/v_output", now, 48.0);          // polling thread
//   history.mark(now, "Alarm output_overload active");  // message thread
//   auto copy = history.series("meas/v_output");        // GUI thread: a copy, never a reference

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time_series.hpp"

namespace common {

// Something that happened at a moment: an alarm, a state change.
struct HistoryMark {
  double t = 0;
  std::string text;
  friend bool operator==(const HistoryMark&, const HistoryMark&) = default;
};

// A series as copied out of the history.
struct SeriesCopy {
  std::string key;
  std::vector<SeriesPoint> points;
  std::uint64_t revision = 0;  // changes whenever the series gets a sample
};

struct HistoryLimits {
  SeriesLimits series;           // of each series
  std::size_t marks = 1000;      // the newest kept
  std::size_t max_series = 256;  // keys beyond these are refused (a bound on memory whatever the keys)
};

class History {
 public:
  using Clock = std::chrono::steady_clock;

  explicit History(HistoryLimits limits = {}, Clock::time_point origin = Clock::now(),
                   std::chrono::system_clock::time_point wall_origin = std::chrono::system_clock::now());
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // A sample of the series `key` (made at its first sample).
  void add(std::string_view key, Clock::time_point when, double value);
  // A mark at `when`.
  void mark(Clock::time_point when, std::string text);
  // The state named `key` is `value` at `when`: a mark "{key}: {old} → {value}" when it changed
  // since the last call for that key (the first value is no change).
  void state(std::string_view key, Clock::time_point when, std::string_view value);

  // The keys of the series, in order of their first sample.
  [[nodiscard]] std::vector<std::string> keys() const;
  // A copy of the series (none for an unknown key); with `known_revision` equal to the series'
  // revision nothing is copied and `points` stays empty (the caller's copy is up to date); with
  // `after`, only the points later than that.
  [[nodiscard]] std::optional<SeriesCopy> series(std::string_view key,
                                                 std::optional<std::uint64_t> known_revision = std::nullopt,
                                                 std::optional<double> after = std::nullopt) const;
  // The series decimated to `width` columns over [t0, t1] (`decimate`) without copying its
  // points; none for an unknown key. What a small trend needs each frame.
  [[nodiscard]] std::optional<std::vector<Column>> columns(std::string_view key, double t0, double t1,
                                                           std::size_t width) const;
  // The times of the series' oldest and newest points; none for an unknown or empty one.
  [[nodiscard]] std::optional<std::pair<double, double>> time_span(std::string_view key) const;
  // The newest point of the series; none for an unknown or empty one.
  [[nodiscard]] std::optional<SeriesPoint> latest(std::string_view key) const;
  [[nodiscard]] std::vector<HistoryMark> marks() const;
  // Changes with every sample and mark of the whole history.
  [[nodiscard]] std::uint64_t revision() const;
  // Waits until the revision is other than `seen` or `until` has come; gives the revision then.
  std::uint64_t wait_newer(std::uint64_t seen, Clock::time_point until) const;

  // Seconds on the history's time base, and back to the wall clock.
  [[nodiscard]] double seconds(Clock::time_point when) const noexcept;
  [[nodiscard]] std::chrono::system_clock::time_point wall_time(double t) const noexcept;
  [[nodiscard]] const HistoryLimits& limits() const noexcept { return limits_; }

  // Bytes the series hold now (their storage, not counting the keys and marks).
  [[nodiscard]] std::size_t memory_used() const;

 private:
  struct Entry {
    TimeSeries series;
    std::uint64_t revision = 0;
  };
  void changed();  // the caller holds mutex_

  const HistoryLimits limits_;
  const Clock::time_point origin_;
  const std::chrono::system_clock::time_point wall_origin_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Entry, std::less<>> series_;
  std::vector<std::string> order_;
  std::map<std::string, std::string, std::less<>> states_;
  std::vector<HistoryMark> marks_;  // oldest first
  std::uint64_t revision_ = 0;
};

// "2024-03-01T14:05:09.123Z": UTC, milliseconds.
[[nodiscard]] std::string iso8601(std::chrono::system_clock::time_point when);

}  // namespace common
