#pragma once

// The one plot widget of the tool: series of a history against time, drawn on ImGui's draw list
// (axes, ticks, series, limit lines, marks, the values under the mouse). Each series is decimated
// to the plot's pixel width first (`common::decimate`: min/max per pixel column), so an hour of
// samples costs one pass over them and a line per column.
//
//   generics::PlotSeries v{.label = "meas/v_output", .unit = "V", .points = copy.points, .color = colour(0)};
//   generics::draw_plot("trend", {&v, 1}, marks, {.t0 = now - 600, .t1 = now, .time_text = clock_text});
//
// What is more than drawing (ticks, ranges, the mapping to pixels) is plain functions below,
// tested without a window.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/history.hpp"
#include "common/time_series.hpp"

namespace peltagui::generics {

// A horizontal line at a value of a series (an alarm threshold, a limit of the configuration).
struct PlotLimit {
  double value = 0;
  std::string label;
};

struct PlotSeries {
  std::string label;
  std::string unit;
  std::span<const common::SeriesPoint> points;
  std::uint32_t color = 0xFFFFFFFF;  // ImU32, 0xAABBGGRR
  std::vector<PlotLimit> limits;
};

struct PlotOptions {
  double t0 = 0;  // the window, in the series' seconds
  double t1 = 60;
  bool shared_scale = false;  // one value axis for every series (else one axis each, in its colour)
  float height = 240;         // points
  float width = 0;            // points; 0: what the window has left
  double max_gap = 5.0;       // seconds without a point after which the line is broken
  // A time as the axis and the hover show it ("14:05:09"), and the seconds to add to a time for
  // the ticks to fall on round clock times (the wall clock's seconds within the day at t = 0).
  std::function<std::string(double)> time_text;
  double time_phase = 0;
};

// What the mouse is over: the time and each series' nearest point then (none for a series
// without points), in the order of the series; the marks within a few pixels.
struct PlotHover {
  double t = 0;
  std::vector<std::optional<common::SeriesPoint>> values;
  std::vector<std::string> marks;
};

// Draws the plot as one item of the current window; gives what the mouse is over, if it is.
std::optional<PlotHover> draw_plot(const char* id, std::span<const PlotSeries> series,
                                   std::span<const common::HistoryMark> marks, const PlotOptions& options);

// A small trend without axes (a cell of a grid): the columns of `common::decimate` over `size`,
// scaled to their own range but at least `min_span` high (so that the noise of a quiet value
// stays a flat line). Gives whether the mouse is over it.
bool draw_sparkline(const char* id, std::span<const common::Column> columns, float width, float height,
                    std::uint32_t color, double min_span = 0);

// ---- The parts that are not drawing ----

// A value range that holds [lo, hi] (a flat series gets a band around its value; none: 0..1).
struct ValueRange {
  double lo = 0;
  double hi = 1;
};
// The range of the points within [t0, t1] and of the limits, widened by 5 % each side.
[[nodiscard]] ValueRange value_range(std::span<const common::SeriesPoint> points, double t0, double t1,
                                     std::span<const PlotLimit> limits = {});
[[nodiscard]] ValueRange joined(const ValueRange& a, const ValueRange& b) noexcept;

// At most about `count` round tick values (1, 2 or 5 times a power of ten apart) within [lo, hi].
[[nodiscard]] std::vector<double> nice_ticks(double lo, double hi, int count);

// A tick value as the axis shows it: no more digits than the ticks' step needs.
[[nodiscard]] std::string tick_text(double value, double step);

// The standard colour of the n-th series (distinct on the dark theme).
[[nodiscard]] std::uint32_t series_color(std::size_t n) noexcept;

}  // namespace peltagui::generics
