#include "common/time_series.hpp"

#include <algorithm>
#include <cmath>

namespace common {

namespace {
// Storage grows in steps up to the capacity, so a series that is never filled costs little.
constexpr std::size_t first_reserve = 64;

std::span<const SeriesPoint>::iterator first_at_or_after(std::span<const SeriesPoint> points, double t) {
  return std::lower_bound(points.begin(), points.end(), t,
                          [](const SeriesPoint& p, double time) { return p.t < time; });
}
}  // namespace

TimeSeries::TimeSeries(SeriesLimits limits) : limits_(limits) {
  limits_.capacity = std::max<std::size_t>(limits_.capacity, 4);
}

SeriesPoint merge(const SeriesPoint& a, const SeriesPoint& b) noexcept {
  const double total = static_cast<double>(a.count) + static_cast<double>(b.count);
  const double mean = (a.mean * a.count + b.mean * b.count) / total;
  return {.t = std::min(a.t, b.t),
          .min = std::min(a.min, b.min),
          .max = std::max(a.max, b.max),
          .mean = mean,
          .count = a.count + b.count};
}

void TimeSeries::add(double t, double value) {
  if (!std::isfinite(value) || !std::isfinite(t)) return;
  if (!points_.empty() && t < points_.back().t) return;
  // What has fallen out of the span behind the new sample is skipped at once and given back when
  // room is needed, so a series at its span does not move its points at every sample.
  const auto all = std::span<const SeriesPoint>(points_);
  begin_ = static_cast<std::size_t>(first_at_or_after(all.subspan(begin_), t - limits_.span) - all.begin());
  if (points_.size() >= limits_.capacity) {
    if (begin_ > 0) {
      points_.erase(points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(begin_));
      begin_ = 0;
    } else {
      thin_older_half();
    }
  }
  if (points_.size() == points_.capacity())
    points_.reserve(std::min(limits_.capacity, std::max(first_reserve, points_.capacity() * 2)));
  const auto narrow = static_cast<float>(value);
  points_.push_back({.t = t, .min = narrow, .max = narrow, .mean = value, .count = 1});
}

void TimeSeries::thin_older_half() {
  // Pairs become one point each, oldest first, until an eighth of the capacity is free (so a
  // thinning, which moves every point, comes at most every capacity / 8 samples). A pair is
  // merged only while the merged point spans no more than the span's share of half the capacity:
  // points never grow wider than that, the whole span fits in half the capacity at that
  // resolution, and dropping the oldest point never takes a long stretch with it. The newest
  // quarter is never touched. Only when that frees nothing (samples far faster than the capacity
  // was chosen for) are pairs of the older half merged whatever their width.
  const double widest = limits_.span / static_cast<double>(limits_.capacity / 2);
  const std::size_t wanted = std::max<std::size_t>(1, limits_.capacity / 8);
  const auto merge_pairs = [&](std::size_t end, bool bounded) {
    std::size_t out = 0;
    std::size_t i = 0;
    std::size_t freed = 0;
    while (i < end) {
      if (freed < wanted && i + 1 < end && (!bounded || points_[i + 2].t - points_[i].t <= widest)) {
        points_[out++] = merge(points_[i], points_[i + 1]);
        i += 2;
        ++freed;
      } else {
        points_[out++] = points_[i++];
      }
    }
    for (; i < points_.size(); ++i) points_[out++] = points_[i];
    points_.resize(out);
    return freed;
  };
  if (merge_pairs(points_.size() - points_.size() / 4, true) == 0) merge_pairs(points_.size() / 2, false);
}

std::size_t TimeSeries::memory_bound() const noexcept { return sizeof(TimeSeries) + limits_.capacity * sizeof(SeriesPoint); }

std::size_t TimeSeries::memory_used() const noexcept { return sizeof(TimeSeries) + points_.capacity() * sizeof(SeriesPoint); }

std::optional<WindowFigures> window_figures(std::span<const SeriesPoint> points, double t0, double t1) {
  std::optional<WindowFigures> out;
  double sum = 0;
  for (auto it = first_at_or_after(points, t0); it != points.end() && it->t <= t1; ++it) {
    if (!out) out = WindowFigures{.min = it->min, .max = it->max, .mean = 0, .samples = 0};
    out->min = std::min(out->min, it->min);
    out->max = std::max(out->max, it->max);
    sum += it->mean * it->count;
    out->samples += it->count;
  }
  if (out) out->mean = sum / static_cast<double>(out->samples);
  return out;
}

std::optional<SeriesPoint> nearest_point(std::span<const SeriesPoint> points, double t) {
  if (points.empty()) return std::nullopt;
  const auto after = first_at_or_after(points, t);
  if (after == points.begin()) return *after;
  if (after == points.end()) return points.back();
  const auto before = after - 1;
  return (t - before->t) <= (after->t - t) ? *before : *after;
}

std::vector<Column> decimate(std::span<const SeriesPoint> points, double t0, double t1, std::size_t width) {
  std::vector<Column> columns(width);
  if (width == 0 || !(t1 > t0)) return columns;
  const double per_column = static_cast<double>(width) / (t1 - t0);
  for (auto it = first_at_or_after(points, t0); it != points.end() && it->t <= t1; ++it) {
    const auto index = std::min(width - 1, static_cast<std::size_t>((it->t - t0) * per_column));
    Column& c = columns[index];
    if (c.empty) {
      c = {.empty = false, .min = it->min, .max = it->max, .first = it->mean, .last = it->mean, .t_first = it->t, .t_last = it->t};
      continue;
    }
    c.min = std::min(c.min, it->min);
    c.max = std::max(c.max, it->max);
    c.last = it->mean;
    c.t_last = it->t;
  }
  return columns;
}

}  // namespace common
