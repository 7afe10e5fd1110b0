/*
 * Turns time series into a plot with axes, limits, marks and a tooltip, or into a bare sparkline.
 * Both reserve their area with an invisible button and then paint on the window's draw list, so
 * the drawing itself never moves the layout. For the full plot, value ranges come first, since
 * they decide the ticks, the label widths and so the left edge of the plot area; after that, times
 * and values map linearly to pixels. Series are reduced to one column per pixel before drawing,
 * while the hover looks up the points themselves.
 */
#include "generics/plot.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

namespace peltagui::generics {

namespace {

constexpr float tick_length = 4.0f;
constexpr float axis_gap = 6.0f;
// Measured in pixels, so the time it covers grows with the window's span.
constexpr float mark_hover_px = 4.0f;
constexpr ImU32 frame_color = IM_COL32(110, 110, 120, 255);
constexpr ImU32 grid_color = IM_COL32(70, 70, 80, 120);
constexpr ImU32 text_color = IM_COL32(200, 200, 205, 255);
constexpr ImU32 mark_color = IM_COL32(235, 235, 130, 120);
constexpr ImU32 cursor_color = IM_COL32(220, 220, 220, 160);

// Steps of the time axis, in seconds: round on a clock.
constexpr std::array<double, 16> time_steps{1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600};

// Replaces the top byte and keeps the colour: 0xFFFFAA5A with alpha 150 becomes 0x96FFAA5A. Alpha
// must lie within 0 to 255, or its higher bits are lost.
ImU32 with_alpha(std::uint32_t color, int alpha) {
  return (color & 0x00FFFFFFU) | (static_cast<std::uint32_t>(alpha) << 24);
}

// A value axis ready to draw. The width covers the widest label, the tick and the gap, so that
// axes can be placed side by side by adding widths.
struct Axis {
  ValueRange range;
  std::vector<double> ticks;
  double step = 1;
  float width = 0;
};

// Aims at one tick per 40 pixels and at least two: a height of 216 asks for 5.
Axis make_axis(const ValueRange& range, float plot_height) {
  Axis axis{range, nice_ticks(range.lo, range.hi, std::max(2, static_cast<int>(plot_height / 40.0f))), 1, 0};
  // The step must be known before the labels are measured, as it sets their decimals. With fewer
  // than two ticks the whole range stands in, kept above zero because tick_text takes its
  // logarithm.
  axis.step = axis.ticks.size() >= 2 ? axis.ticks[1] - axis.ticks[0] : std::max(1e-9, range.hi - range.lo);
  for (const double tick : axis.ticks)
    axis.width = std::max(axis.width, ImGui::CalcTextSize(tick_text(tick, axis.step).c_str()).x);
  axis.width += tick_length + axis_gap;
  return axis;
}

// Screen y grows downwards, so range.hi lands on y0 and range.lo on y1. For a range of 0 to 10
// between y0 = 100 and y1 = 300, the value 2.5 gives 250. The range must not have zero height,
// since it is the divisor.
float y_of(const ValueRange& range, double value, float y0, float y1) {
  const double f = (value - range.lo) / (range.hi - range.lo);
  return static_cast<float>(y1 - f * (y1 - y0));
}

// The decimated series as one bar a column wide per column, from its minimum to its maximum and
// reaching the previous column's last value, so neighbouring bars join into the line; a line
// joins columns with empty ones between (unless the gap in time is longer than `max_gap`). Four
// vertices a column without smoothing, so four one-hour series at 1920 columns stay well within
// one draw list's 16-bit indices (a polyline through min and max would need several times that).
void draw_columns(ImDrawList* draw, std::span<const common::Column> columns, float x0, float column_width,
                  const ValueRange& range, float y0, float y1, ImU32 color, double max_gap) {
  std::optional<std::size_t> previous;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto& column = columns[c];
    if (column.empty) continue;
    const float x = x0 + static_cast<float>(c) * column_width;
    float top = y_of(range, column.max, y0, y1);
    float bottom = y_of(range, column.min, y0, y1);
    // The gap runs from the last point of the previous filled column to the first point of this
    // one, so empty columns alone do not break the line.
    if (previous && column.t_first - columns[*previous].t_last <= max_gap) {
      const float joined = y_of(range, columns[*previous].last, y0, y1);
      // Direct neighbours need no extra line: stretching this bar to the previous last value
      // closes the step between them.
      if (*previous + 1 == c) {
        top = std::min(top, joined);
        bottom = std::max(bottom, joined);
      } else {
        // Across empty columns a line runs between column centres, from the last value before the
        // gap to the first one after it.
        const float half = column_width * 0.5f;
        draw->AddLine(ImVec2(x0 + static_cast<float>(*previous) * column_width + half, joined),
                      ImVec2(x + half, y_of(range, column.first, y0, y1)), color, 1.0f);
      }
    }
    // Half a pixel on each side gives a column with equal minimum and maximum a visible height of
    // one pixel.
    draw->AddRectFilled(ImVec2(x, top - 0.5f), ImVec2(x + column_width, bottom + 0.5f), color);
    previous = c;
  }
}

}  // namespace

// The points must be sorted by time, because the start is found by binary search and the loop
// stops at the first point past t1. Limits count even when no point is near them, so a threshold
// is inside the range and can be seen.
ValueRange value_range(std::span<const common::SeriesPoint> points, double t0, double t1,
                       std::span<const PlotLimit> limits) {
  double lo = INFINITY;
  double hi = -INFINITY;
  const auto from = std::lower_bound(points.begin(), points.end(), t0,
                                     [](const common::SeriesPoint& p, double t) { return p.t < t; });
  for (auto it = from; it != points.end() && it->t <= t1; ++it) {
    lo = std::min(lo, static_cast<double>(it->min));
    hi = std::max(hi, static_cast<double>(it->max));
  }
  for (const auto& limit : limits) {
    lo = std::min(lo, limit.value);
    hi = std::max(hi, limit.value);
  }
  // With no point and no limit, lo is still above hi, and the default range of 0 to 1 is returned.
  if (!(lo <= hi)) return {};
  // A nearly flat series would give a range too thin to divide by. A constant 24 gets a band of
  // 1.2 and so 22.8 to 25.2; a constant 0 gets the smallest band, 1e-6 each way.
  if (hi - lo < 1e-9 * std::max(1.0, std::abs(hi))) {
    const double band = std::max(1e-6, std::abs(hi) * 0.05);
    return {lo - band, hi + band};
  }
  // Values from 10 to 30 get a margin of 1 and so a range of 9 to 31.
  const double margin = (hi - lo) * 0.05;
  return {lo - margin, hi + margin};
}

ValueRange joined(const ValueRange& a, const ValueRange& b) noexcept {
  return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)};
}

// Takes the first of 1, 2, 5 or 10 times a power of ten that is no smaller than the even division.
// For 0 to 10 with count 4 the even division is 2.5, the power 1 and the step 5, giving 0, 5 and
// 10. As the step is not below the even division, about count + 1 ticks are the most that fit.
std::vector<double> nice_ticks(double lo, double hi, int count) {
  std::vector<double> out;
  // The negated comparison also turns away NaN, which would fail a plain hi <= lo test.
  if (!(hi > lo) || count < 1 || !std::isfinite(lo) || !std::isfinite(hi)) return out;
  const double rough = (hi - lo) / count;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  double step = power;
  for (const double f : {1.0, 2.0, 5.0, 10.0}) {
    step = f * power;
    if (step >= rough) break;
  }
  // The small tolerance keeps a tick that lies on lo when the division comes out slightly above a
  // whole number.
  const double first = std::ceil(lo / step - 1e-9);
  for (double k = first;; ++k) {
    // Multiplying afresh each time avoids the rounding error that repeated adding would build up.
    const double v = k * step;
    if (v > hi + step * 1e-9) break;
    // ceil can give negative zero, which would be printed as "-0".
    out.push_back(k == 0 ? 0.0 : v);
  }
  return out;
}

std::string tick_text(double value, double step) {
  // A step of 0.5 needs one decimal and 0.02 needs two. The tolerance stops 0.01 from getting
  // three when its logarithm is slightly off.
  const int decimals = step >= 1 ? 0 : std::min(9, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
  return fmt::format("{:.{}f}", value, decimals);
}

// Colours repeat after eight series, so n = 8 looks like n = 0.
std::uint32_t series_color(std::size_t n) noexcept {
  static constexpr std::array<ImU32, 8> colors{
      IM_COL32(90, 170, 255, 255), IM_COL32(255, 120, 90, 255),  IM_COL32(120, 220, 120, 255),
      IM_COL32(230, 200, 80, 255), IM_COL32(200, 130, 255, 255), IM_COL32(80, 220, 220, 255),
      IM_COL32(255, 150, 200, 255), IM_COL32(180, 180, 180, 255)};
  return colors[n % colors.size()];
}

std::optional<PlotHover> draw_plot(const char* id, std::span<const PlotSeries> series,
                                   std::span<const common::HistoryMark> marks, const PlotOptions& options) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = std::max(100.0f, options.width > 0 ? options.width : ImGui::GetContentRegionAvail().x);
  const float height = std::max(80.0f, options.height);
  const float line = ImGui::GetTextLineHeight();
  ImGui::InvisibleButton(id, ImVec2(width, height));
  // Must directly follow the button, since ImGui answers for the last item submitted.
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* draw = ImGui::GetWindowDrawList();

  // Half a text line stays free above, because the topmost tick label is centred on its tick.
  const float y0 = origin.y + line * 0.5f;
  const float y1 = origin.y + height - line - tick_length - 2.0f;
  const double t0 = options.t0;
  // An empty or reversed window becomes one second long, so that the divisions by the span below
  // hold.
  const double t1 = options.t1 > options.t0 ? options.t1 : options.t0 + 1;

  // One axis for all, or one per series in its colour, left of the plot.
  std::vector<Axis> axes;
  if (options.shared_scale || series.empty()) {
    // Starts empty so that the first series' range is taken as it is; joining with the default
    // would force 0 to 1 into the scale.
    std::optional<ValueRange> range;
    for (const auto& s : series) {
      const auto r = value_range(s.points, t0, t1, s.limits);
      range = range ? joined(*range, r) : r;
    }
    axes.push_back(make_axis(range.value_or(ValueRange{}), y1 - y0));
  } else {
    for (const auto& s : series) axes.push_back(make_axis(value_range(s.points, t0, t1, s.limits), y1 - y0));
  }
  float axes_width = 0;
  for (const auto& axis : axes) axes_width += axis.width;
  const float x0 = origin.x + axes_width;
  const float x1 = origin.x + width - 2.0f;
  // When the axes leave under 20 pixels nothing is painted, but the item keeps its place in the
  // layout.
  if (x1 - x0 < 20.0f) return std::nullopt;

  // Frame, value axes and grid.
  draw->AddRect(ImVec2(x0, y0), ImVec2(x1, y1), frame_color);
  float axis_right = x0;
  // Runs from the last axis, which touches the plot, to the first at the far left; axis_right
  // moves left by each width.
  for (std::size_t a = axes.size(); a-- > 0;) {
    const Axis& axis = axes[a];
    // A single axis may serve several series or none, so it takes the neutral colour and series[a]
    // is not read.
    const ImU32 color = axes.size() == 1 ? text_color : series[a].color;
    for (const double tick : axis.ticks) {
      const float y = y_of(axis.range, tick, y0, y1);
      draw->AddLine(ImVec2(axis_right - tick_length, y), ImVec2(axis_right, y), color);
      // Only the first axis draws grid lines, as ticks of differently scaled axes fall at
      // different heights.
      if (a == 0) draw->AddLine(ImVec2(x0, y), ImVec2(x1, y), grid_color);
      const std::string text = tick_text(tick, axis.step);
      const float text_width = ImGui::CalcTextSize(text.c_str()).x;
      draw->AddText(ImVec2(axis_right - tick_length - 2.0f - text_width, y - line * 0.5f), color, text.c_str());
    }
    axis_right -= axis.width;
  }

  // Time axis: round clock steps, labels where they fit.
  const double span = t1 - t0;
  // Each label is allotted its own width plus 24 pixels. With 800 pixels and labels 56 wide, 10
  // fit, so a span of 600 seconds takes the 60 second step. The steps must stay in rising order,
  // because the first that fits wins; if none does, the longest is used.
  const double max_labels = std::max(2.0, static_cast<double>((x1 - x0) / (ImGui::CalcTextSize("00:00:00").x + 24.0f)));
  double step = time_steps.back();
  for (const double s : time_steps)
    if (span / s <= max_labels) {
      step = s;
      break;
    }
  // Ticks fall where t + phase is a multiple of the step. With phase 50, step 60 and t0 = 0, the
  // first is at t = 10. Dropping whole steps from the phase does not move them.
  const double phase = std::fmod(options.time_phase, step);
  for (double t = std::ceil((t0 + phase) / step) * step - phase; t <= t1; t += step) {
    const float x = static_cast<float>(x0 + (t - t0) / span * (x1 - x0));
    draw->AddLine(ImVec2(x, y1), ImVec2(x, y1 + tick_length), frame_color);
    draw->AddLine(ImVec2(x, y0), ImVec2(x, y1), grid_color);
    // Without a formatter, labels count seconds back from the right edge, which reads 0.
    const std::string text = options.time_text ? options.time_text(t) : fmt::format("{:.0f} s", t - t1);
    const float text_width = ImGui::CalcTextSize(text.c_str()).x;
    const float tx = std::clamp(x - text_width * 0.5f, x0, x1 - text_width);
    draw->AddText(ImVec2(tx, y1 + tick_length + 1.0f), text_color, text.c_str());
  }

  // Keeps the triangle of a mark near an edge from spilling over the axes. The extra pixel leaves
  // room for lines lying on the right and bottom borders.
  draw->PushClipRect(ImVec2(x0, y0), ImVec2(x1 + 1.0f, y1 + 1.0f), true);
  // Marks: a line at each, in the window.
  for (const auto& mark : marks) {
    if (mark.t < t0 || mark.t > t1) continue;
    const float x = static_cast<float>(x0 + (mark.t - t0) / span * (x1 - x0));
    draw->AddLine(ImVec2(x, y0), ImVec2(x, y1), mark_color);
    draw->AddTriangleFilled(ImVec2(x - 4.0f, y1), ImVec2(x + 4.0f, y1), ImVec2(x, y1 - 6.0f), mark_color);
  }
  // Series: per pixel column the vertical extent of its points, joined to the next column.
  const auto columns_count = static_cast<std::size_t>(std::max(1.0f, std::floor(x1 - x0)));
  for (std::size_t s = 0; s < series.size(); ++s) {
    const Axis& axis = axes[options.shared_scale ? 0 : s];
    for (const auto& limit : series[s].limits) {
      const float y = y_of(axis.range, limit.value, y0, y1);
      // Dashes of 4 pixels with gaps of 4; the last one is cut at the right edge.
      for (float x = x0; x < x1; x += 8.0f)
        draw->AddLine(ImVec2(x, y), ImVec2(std::min(x + 4.0f, x1), y), with_alpha(series[s].color, 150));
      // Labels of neighbouring series at opposite ends, so that two thresholds near each other stay legible.
      const float text_width = ImGui::CalcTextSize(limit.label.c_str()).x;
      const float tx = s % 2 == 0 ? x1 - text_width - 4.0f : x0 + 4.0f;
      draw->AddText(ImVec2(tx, y - line), with_alpha(series[s].color, 200), limit.label.c_str());
    }
    // Decimated over the same window that the axis shows, so a column's index alone gives its x.
    // The count is rounded down, so a column is at least a pixel wide and together they fill the
    // plot exactly.
    const auto columns = common::decimate(series[s].points, t0, t1, columns_count);
    draw_columns(draw, columns, x0, (x1 - x0) / static_cast<float>(columns_count), axis.range, y0, y1,
                 series[s].color, options.max_gap);
  }
  draw->PopClipRect();

  const ImVec2 mouse = ImGui::GetIO().MousePos;
  // Over the value axes there is no time to report, so hovering there gives nothing.
  if (!hovered || mouse.x < x0 || mouse.x > x1) return std::nullopt;
  PlotHover hover;
  hover.t = t0 + (mouse.x - x0) / (x1 - x0) * span;
  draw->AddLine(ImVec2(mouse.x, y0), ImVec2(mouse.x, y1), cursor_color);
  for (std::size_t s = 0; s < series.size(); ++s) {
    auto point = common::nearest_point(series[s].points, hover.t);
    // The nearest point can lie outside the window and is dropped when it is more than max_gap
    // beyond an edge. With t0 = 0 and a gap of 5, a point at -4 stays and one at -6 goes.
    if (point && (point->t < t0 - options.max_gap || point->t > t1 + options.max_gap)) point.reset();
    if (point) {
      const Axis& axis = axes[options.shared_scale ? 0 : s];
      const float px = static_cast<float>(x0 + (point->t - t0) / span * (x1 - x0));
      draw->AddCircleFilled(ImVec2(px, y_of(axis.range, point->mean, y0, y1)), 3.0f, series[s].color);
    }
    // Pushed even when empty, so that values[s] belongs to series[s]; the tooltip below indexes by
    // that.
    hover.values.push_back(point);
  }
  for (const auto& mark : marks) {
    const float x = static_cast<float>(x0 + (mark.t - t0) / span * (x1 - x0));
    if (std::abs(x - mouse.x) <= mark_hover_px) hover.marks.push_back(mark.text);
  }
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(options.time_text ? options.time_text(hover.t).c_str() : fmt::format("{:.1f} s", hover.t - t1).c_str());
  for (std::size_t s = 0; s < series.size(); ++s) {
    const auto& point = hover.values[s];
    const ImVec4 color = ImGui::ColorConvertU32ToFloat4(series[s].color);
    if (!point) {
      ImGui::TextColored(color, "%s: -", series[s].label.c_str());
    } else if (point->count > 1) {
      ImGui::TextColored(color, "%s: %s %s (%s … %s)", series[s].label.c_str(), fmt::format("{:.6g}", point->mean).c_str(),
                         series[s].unit.c_str(), fmt::format("{:.6g}", point->min).c_str(),
                         fmt::format("{:.6g}", point->max).c_str());
    } else {
      ImGui::TextColored(color, "%s: %s %s", series[s].label.c_str(), fmt::format("{:.6g}", point->mean).c_str(),
                         series[s].unit.c_str());
    }
  }
  // The mark colour is translucent for the lines; setting the alpha bits makes the text opaque.
  for (const auto& text : hover.marks) ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(mark_color | 0xFF000000U), "%s", text.c_str());
  ImGui::EndTooltip();
  return hover;
}

// Gaps of any length are bridged here, because draw_columns gets an infinite max_gap.
bool draw_sparkline(const char* id, std::span<const common::Column> columns, float width, float height,
                    std::uint32_t color, double min_span) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, width), std::max(1.0f, height)));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRect(origin, ImVec2(origin.x + width, origin.y + height), grid_color);
  double lo = INFINITY;
  double hi = -INFINITY;
  for (const auto& c : columns)
    if (!c.empty) lo = std::min(lo, static_cast<double>(c.min)), hi = std::max(hi, static_cast<double>(c.max));
  // With only empty columns there is no range to scale to, so the frame alone is drawn.
  if (!(lo <= hi)) return ImGui::IsItemHovered();
  // The range grows upwards only: values from 5 to 5.1 with min_span 1 are drawn on 5 to 6, near
  // the bottom.
  ValueRange range{lo, std::max(hi, lo + min_span)};
  // Without a minimum span a flat value would give zero height; one unit each way puts it in the
  // middle.
  if (range.hi - range.lo < 1e-9) range = {lo - 1, hi + 1};
  const float step = width / static_cast<float>(std::max<std::size_t>(1, columns.size()));
  // Inset so that a flat line at either end stays inside the frame, not on its border.
  draw_columns(draw, columns, origin.x, step, range, origin.y + 2.0f, origin.y + height - 2.0f, color, INFINITY);
  // Draw list calls add no item, so this still asks about the button above.
  return ImGui::IsItemHovered();
}

}  // namespace peltagui::generics
