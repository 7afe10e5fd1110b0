// The plot widget: its ticks and ranges, and what it shows under the mouse (drawn headless).

#include <gtest/gtest.h>

#include <imgui.h>

#include <fmt/format.h>

#include "generics/plot.hpp"
#include "imgui_harness.hpp"

namespace {

namespace g = peltagui::generics;
using common::SeriesPoint;

TEST(PlotAxes, TicksAreRoundStepsWithinTheRange) {
  struct Case {
    double lo, hi;
    int count;
    std::vector<double> ticks;
  };
  const Case cases[] = {
      {0, 54, 5, {0, 20, 40}},
      {-0.3, 0.3, 4, {-0.2, 0, 0.2}},
      {47.9, 48.1, 5, {47.9, 47.95, 48, 48.05, 48.1}},
      {5, 5, 4, {}},
  };
  for (const auto& c : cases) {
    const auto ticks = g::nice_ticks(c.lo, c.hi, c.count);
    ASSERT_EQ(ticks.size(), c.ticks.size()) << c.lo << ".." << c.hi;
    for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], c.ticks[i], 1e-12) << c.lo << ".." << c.hi;
  }
  EXPECT_EQ(g::tick_text(20, 20), "20");
  EXPECT_EQ(g::tick_text(47.95, 0.05), "47.95");
  EXPECT_EQ(g::tick_text(0, 0.2), "0.0");
}

TEST(PlotAxes, RangeHoldsTheWindowsPointsAndTheLimits) {
  const std::vector<SeriesPoint> points{{0, -100, -100, -100, 1}, {10, 1, 3, 2, 2}, {20, 5, 5, 5, 1}, {30, 900, 900, 900, 1}};
  const auto range = g::value_range(points, 5, 25);
  EXPECT_NEAR(range.lo, 1 - 0.2, 1e-9);
  EXPECT_NEAR(range.hi, 5 + 0.2, 1e-9);
  const std::vector<g::PlotLimit> limits{{60, "alarma on"}};
  EXPECT_NEAR(g::value_range(points, 5, 25, limits).hi, 60 + 2.95, 1e-9);
  const auto flat = g::value_range(std::vector<SeriesPoint>{{1, 48, 48, 48, 1}}, 0, 2);
  EXPECT_LT(flat.lo, 48);
  EXPECT_GT(flat.hi, 48);
}

// Hovering the plot gives, for each series, its point nearest to the time under the mouse, and
// the marks there; the tooltip shows the values with their units.
TEST(PlotWidget, ShowsTheValuesAndMarksUnderTheMouse) {
  peltagui::testing::ImGuiHarness ui(ImVec2(800, 400));
  std::vector<SeriesPoint> v, i;
  for (int k = 0; k <= 100; ++k) {
    v.push_back({k * 0.1, static_cast<float>(k * 0.5), static_cast<float>(k * 0.5), k * 0.5, 1});
    i.push_back({k * 0.1, 2, 2, 2, 1});
  }
  const std::vector<g::PlotSeries> series{{.label = "meas/v_output", .unit = "V", .points = v, .color = g::series_color(0)},
                                          {.label = "meas/i_output", .unit = "A", .points = i, .color = g::series_color(1)}};
  const std::vector<common::HistoryMark> marks{{5.0, "meas/state: Stop → Normal"}};
  std::optional<g::PlotHover> hover;
  ImVec2 min, max;
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 400));
    ImGui::Begin("plot");
    hover = g::draw_plot("##p", series, marks, {.t0 = 0, .t1 = 10, .height = 300});
    min = ImGui::GetItemRectMin();
    max = ImGui::GetItemRectMax();
    ImGui::End();
  };
  ui.frames(2, draw);
  EXPECT_FALSE(hover) << "the mouse is elsewhere";
  // The middle of the time axis is the mark's time; find the x where the hover says 5 s.
  ImGui::GetIO().MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
  ui.frames(2, draw);
  ASSERT_TRUE(hover);
  ASSERT_EQ(hover->values.size(), 2U);
  ASSERT_TRUE(hover->values[0] && hover->values[1]);
  EXPECT_NEAR(hover->values[0]->t, hover->t, 0.05 + 1e-9);
  EXPECT_NEAR(hover->values[0]->mean, hover->values[0]->t * 5, 1e-9);
  EXPECT_EQ(hover->values[1]->mean, 2);
  const std::string value = fmt::format("meas/v_output: {:.6g} V", hover->values[0]->mean);
  EXPECT_TRUE(ui.shows(value)) << ui.dump();
  EXPECT_TRUE(ui.shows("meas/i_output: 2 A")) << ui.dump();

  // Walk the mouse until it stands on the mark's time: the mark's text is in the hover.
  bool seen = false;
  for (float x = min.x; x < max.x && !seen; x += 2) {
    ImGui::GetIO().MousePos = ImVec2(x, (min.y + max.y) / 2);
    ui.frame(draw);
    seen = hover && !hover->marks.empty();
  }
  ASSERT_TRUE(seen);
  EXPECT_NEAR(hover->t, 5.0, 0.1);
  EXPECT_EQ(hover->marks.front(), "meas/state: Stop → Normal");
}

// Four series of an hour each (as a device's history keeps them) at 1920 columns fit in one draw
// list: ImGui's indices are 16 bits wide, and a list past 65,536 vertices aborts the frame.
TEST(PlotWidget, FourHourSeriesAtFullHdFitOneDrawList) {
  peltagui::testing::ImGuiHarness ui(ImVec2(1960, 500));
  std::vector<common::TimeSeries> data(4);
  for (std::size_t s = 0; s < data.size(); ++s)
    for (int k = 0; k <= 36000; ++k) data[s].add(k * 0.1, (k * 7919 + static_cast<int>(s) * 31) % 97);  // jagged
  std::vector<g::PlotSeries> series;
  for (std::size_t s = 0; s < data.size(); ++s)
    series.push_back({.label = "s", .unit = "", .points = data[s].points(), .color = g::series_color(s)});
  std::size_t vertices = 0;
  ui.frame([&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1960, 500));
    ImGui::Begin("plot");
    g::draw_plot("##p", series, {}, {.t0 = 0, .t1 = 3600, .height = 400});
    vertices = static_cast<std::size_t>(ImGui::GetWindowDrawList()->VtxBuffer.Size);
    ImGui::End();
  });
  EXPECT_GT(vertices, 4U * 1900U) << "a bar per column and series";
  EXPECT_LT(vertices, 65536U);
}

}  // namespace
