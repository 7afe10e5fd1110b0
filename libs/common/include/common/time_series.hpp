#pragma once

// A measured value over time in a fixed amount of memory, and what a plot needs of it.
//
// `TimeSeries` keeps at most `capacity` points, oldest first. While there is room every sample is
// a point of its own. When the series is full it is thinned: neighbouring points are merged in
// pairs, oldest first, each merged point keeping the minimum, the maximum and the mean (weighted
// by the samples it stands for) of the two, until an eighth of the capacity is free. No point
// grows wider than the span's share of half the capacity (an hour in 2048 points: 3.5 s), so the
// whole span fits, and the newest quarter always stays at full resolution. A spike that lasted
// one sample is still there an hour later, only wider. Points older than `span` behind the
// newest are dropped.
//
//   common::TimeSeries series({.capacity = 2048, .span = 3600.0});
//   series.add(t_seconds, value);
//   auto columns = common::decimate(series.points(), t0, t1, 1920);   // one min/max per pixel column

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace common {

// One sample, or several merged: `t` is the time of the first of them (seconds on the owner's
// time base), `count` how many samples it stands for. The extremes are for drawing (f32, as the
// devices measure); the mean is a double, so that a single sample keeps an integer counter of
// 32 bits exactly (a file written from the series gives the value read).
struct SeriesPoint {
  double t = 0;
  float min = 0;
  float max = 0;
  double mean = 0;
  std::uint32_t count = 1;
  friend bool operator==(const SeriesPoint&, const SeriesPoint&) = default;
};

struct SeriesLimits {
  std::size_t capacity = 2048;  // points; at least 4
  double span = 3600.0;         // seconds kept behind the newest point
};

class TimeSeries {
 public:
  explicit TimeSeries(SeriesLimits limits = {});

  // A sample at `t` (seconds). Samples come in time order; one older than the newest point is
  // ignored (it cannot be placed without reordering), and so is a value that is not finite.
  void add(double t, double value);

  [[nodiscard]] std::span<const SeriesPoint> points() const noexcept {
    return std::span<const SeriesPoint>(points_).subspan(begin_);
  }
  [[nodiscard]] std::size_t size() const noexcept { return points_.size() - begin_; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] const SeriesLimits& limits() const noexcept { return limits_; }
  // The most this series ever holds in memory, in bytes (the points at full capacity).
  [[nodiscard]] std::size_t memory_bound() const noexcept;
  // The bytes its points take now (storage reserved, not just used).
  [[nodiscard]] std::size_t memory_used() const noexcept;

 private:
  void thin_older_half();

  SeriesLimits limits_;
  std::vector<SeriesPoint> points_;  // oldest first; never more than limits_.capacity
  std::size_t begin_ = 0;            // points_ before this are out of the span
};

// Two points merged into one that stands for the samples of both.
[[nodiscard]] SeriesPoint merge(const SeriesPoint& a, const SeriesPoint& b) noexcept;

// Minimum, maximum and mean of the samples whose points start within [t0, t1]; none without any.
struct WindowFigures {
  float min = 0;
  float max = 0;
  double mean = 0;
  std::uint64_t samples = 0;
};
[[nodiscard]] std::optional<WindowFigures> window_figures(std::span<const SeriesPoint> points, double t0, double t1);

// The point nearest to `t` (by its time); none for an empty series.
[[nodiscard]] std::optional<SeriesPoint> nearest_point(std::span<const SeriesPoint> points, double t);

// One pixel column of a plot: the smallest and largest value of the points that fall in it, and
// the time of its first and last point (to tell a gap from a slow series).
struct Column {
  bool empty = true;
  float min = 0;
  float max = 0;
  double first = 0;  // mean of the column's first point: where the line enters
  double last = 0;   // mean of its last point: where it leaves
  double t_first = 0;
  double t_last = 0;
};

// The points within [t0, t1] spread over `width` columns of equal time (point at t goes to
// column floor((t - t0) / (t1 - t0) * width), t1 itself to the last). Each column keeps the
// minimum and maximum of its points, so no peak is lost however many points share a column; the
// cost is one pass over the points in the window.
[[nodiscard]] std::vector<Column> decimate(std::span<const SeriesPoint> points, double t0, double t1,
                                           std::size_t width);

}  // namespace common
