// The plot widget drawing four series of one hour each (a device polled every 100 ms, thinned as
// its history thins it) at 1920 points wide in a headless ImGui frame: processor time per frame,
// decimation included. Then the history's memory per series: a series filled for an hour at
// 10 samples a second, and the bound of any series.

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include <imgui.h>

#include "common/history.hpp"
#include "common/time_series.hpp"
#include "generics/plot.hpp"
#include "headless_ui.hpp"

namespace {

constexpr double hour = 3600.0;
constexpr double poll = 0.1;

// An hour of a noisy measure with a few steps, as the history keeps it.
common::TimeSeries hour_series(int seed) {
  common::TimeSeries series;
  for (int i = 0; i <= static_cast<int>(hour / poll); ++i) {
    const double t = i * poll;
    const double step = (i / 6000 + seed) % 2 ? 48.0 : 20.0;
    series.add(t, step + std::sin(t * 0.7 + seed) * 2.0 + ((i * 7919 + seed) % 13) * 0.05);
  }
  return series;
}

void DrawFourHourSeries(benchmark::State& state) {
  peltagui::bench::HeadlessUi ui(ImVec2(1920.0f + 16.0f, 400.0f));
  std::vector<common::TimeSeries> data;
  for (int s = 0; s < 4; ++s) data.push_back(hour_series(s));
  std::vector<peltagui::generics::PlotSeries> series;
  std::size_t points = 0;
  for (std::size_t s = 0; s < data.size(); ++s) {
    series.push_back({.label = "series " + std::to_string(s), .unit = "V", .points = data[s].points(),
                      .color = peltagui::generics::series_color(s), .limits = {{50.0, "alarma on"}}});
    points += data[s].size();
  }
  const std::vector<common::HistoryMark> marks{{600, "meas/state: Stop → Normal"}, {1800, "Alarm t_rad active"}};
  const peltagui::generics::PlotOptions options{.t0 = 0, .t1 = hour, .shared_scale = false, .height = 360};
  for (auto _ : state) {
    ui.frame("trends", [&] { benchmark::DoNotOptimize(peltagui::generics::draw_plot("##p", series, marks, options)); });
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}
BENCHMARK(DrawFourHourSeries)->Unit(benchmark::kMicrosecond);

// The decimation alone (what the widget does per series before drawing).
void DecimateHourAt1920(benchmark::State& state) {
  const auto series = hour_series(0);
  for (auto _ : state) benchmark::DoNotOptimize(common::decimate(series.points(), 0, hour, 1920));
  state.counters["points"] = static_cast<double>(series.size());
}
BENCHMARK(DecimateHourAt1920)->Unit(benchmark::kMicrosecond);

// An hour of samples into a history: the cost per sample, and the memory of the series after it.
void HistoryHourPerSeries(benchmark::State& state) {
  std::size_t used = 0;
  std::size_t bound = 0;
  std::size_t kept = 0;
  const auto origin = common::History::Clock::now();
  for (auto _ : state) {
    common::History history({}, origin);
    for (int i = 0; i <= static_cast<int>(hour / poll); ++i)
      history.add("meas/v_output", origin + std::chrono::milliseconds(i * 100), 48.0 + (i % 7) * 0.01);
    used = history.memory_used();
    kept = history.series("meas/v_output")->points.size();
    bound = common::TimeSeries(history.limits().series).memory_bound();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(hour / poll + 1));
  state.counters["bytes_per_series"] = static_cast<double>(used);
  state.counters["bytes_bound"] = static_cast<double>(bound);
  state.counters["points_kept"] = static_cast<double>(kept);
}
BENCHMARK(HistoryHourPerSeries)->Unit(benchmark::kMillisecond);

}  // namespace
