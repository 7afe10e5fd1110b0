// The time series ring (memory bound, thinning that keeps extremes and means), the decimation a
// plot draws from, the history's marks and copies, and its CSV form.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>

#include "common/history.hpp"
#include "common/history_csv.hpp"
#include "common/time_series.hpp"

namespace {

using common::SeriesPoint;
using common::TimeSeries;
using namespace std::chrono_literals;

// Ten samples a second for an hour and a half into a small ring: it never holds more than its
// capacity, keeps the last hour only, keeps the newest samples as they were, and its merged
// points keep every extreme and the mean of what they stand for.
TEST(TimeSeries, StaysWithinItsCapacityAndSpanAndKeepsExtremesAndMeans) {
  constexpr std::size_t capacity = 256;
  TimeSeries series({.capacity = capacity, .span = 3600.0});
  std::mt19937 random(7);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::vector<std::pair<double, double>> samples;
  for (int i = 0; i < 54000; ++i) {
    const double t = i * 0.1;
    double value = 10.0 + noise(random);
    if (i == 30000) value = 500.0;  // one sample long spike, 40 minutes before the end
    if (i == 30001) value = -500.0;
    series.add(t, value);
    samples.emplace_back(t, value);
    ASSERT_LE(series.size(), capacity);
  }
  EXPECT_LE(series.memory_used(), series.memory_bound());
  const auto points = series.points();
  const double newest = samples.back().first;
  EXPECT_GE(points.front().t, newest - 3600.0);
  EXPECT_LT(points.front().t, newest - 3500.0) << "the whole hour stays visible";
  EXPECT_EQ(points.back(), (SeriesPoint{newest, static_cast<float>(samples.back().second),
                                        static_cast<float>(samples.back().second), samples.back().second, 1}));
  EXPECT_EQ(points[points.size() - capacity / 4].count, 1U) << "the newest quarter stays at full resolution";

  // Each point stands for the samples from its time up to the next point's.
  for (std::size_t p = 0; p < points.size(); ++p) {
    const double end = p + 1 < points.size() ? points[p + 1].t : newest + 1;
    double lo = INFINITY, hi = -INFINITY, sum = 0;
    std::uint32_t count = 0;
    for (const auto& [t, v] : samples)
      if (t >= points[p].t && t < end) lo = std::min(lo, v), hi = std::max(hi, v), sum += v, ++count;
    ASSERT_EQ(points[p].count, count) << p;
    EXPECT_EQ(points[p].min, static_cast<float>(lo)) << p;
    EXPECT_EQ(points[p].max, static_cast<float>(hi)) << p;
    EXPECT_NEAR(points[p].mean, sum / count, 1e-9) << p;
  }
  const auto figures = common::window_figures(points, 0, newest);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->max, 500.0f);
  EXPECT_EQ(figures->min, -500.0f);
}

TEST(TimeSeries, RefusesSamplesOutOfOrderAndValuesThatAreNotNumbers) {
  TimeSeries series({.capacity = 8, .span = 100});
  series.add(1.0, 5);
  series.add(0.5, 6);
  series.add(2.0, NAN);
  series.add(2.0, INFINITY);
  series.add(2.0, 4294967295.0);  // a u32 counter stays exact in the mean
  ASSERT_EQ(series.size(), 2U);
  EXPECT_EQ(series.points()[1].mean, 4294967295.0);
}

// Each column of the decimation has exactly the minimum and maximum of the points in its time
// slot, checked against a direct computation on random series and widths.
TEST(Decimate, KeepsEachColumnsMinimumAndMaximum) {
  std::mt19937 random(3);
  for (const std::size_t width : {1U, 7U, 640U, 1920U}) {
    std::vector<SeriesPoint> points;
    double t = 0;
    std::uniform_real_distribution<double> step(0.001, 0.3), value(-100, 100);
    while (t < 600) {
      const auto v = static_cast<float>(value(random));
      points.push_back({t, v - 1, v + 1, v, 1});
      t += step(random);
    }
    const double t0 = 100, t1 = 400;
    const auto columns = common::decimate(points, t0, t1, width);
    ASSERT_EQ(columns.size(), width);
    std::vector<common::Column> expected(width);
    for (const auto& p : points) {
      if (p.t < t0 || p.t > t1) continue;
      auto& c = expected[std::min(width - 1, static_cast<std::size_t>((p.t - t0) / (t1 - t0) * static_cast<double>(width)))];
      c.min = c.empty ? p.min : std::min(c.min, p.min);
      c.max = c.empty ? p.max : std::max(c.max, p.max);
      c.empty = false;
    }
    for (std::size_t i = 0; i < width; ++i) {
      ASSERT_EQ(columns[i].empty, expected[i].empty) << width << " column " << i;
      if (columns[i].empty) continue;
      EXPECT_EQ(columns[i].min, expected[i].min) << width << " column " << i;
      EXPECT_EQ(columns[i].max, expected[i].max) << width << " column " << i;
    }
  }
  EXPECT_TRUE(common::decimate(std::vector<SeriesPoint>{{1, 0, 0, 0, 1}}, 5, 5, 10)[0].empty) << "an empty window";
}

TEST(History, MarksAlarmsAndStateChangesInTimeOrder) {
  const auto origin = common::History::Clock::now();
  common::History history({}, origin);
  history.state("meas/state", origin + 1s, "Stop");  // the first value is no change
  history.state("meas/state", origin + 2s, "Stop");
  history.state("meas/state", origin + 3s, "Normal");
  history.mark(origin + 2500ms, "Alarm output_overload active");  // from another thread, a little late
  const auto marks = history.marks();
  ASSERT_EQ(marks.size(), 2U);
  EXPECT_EQ(marks[0], (common::HistoryMark{2.5, "Alarm output_overload active"}));
  EXPECT_EQ(marks[1], (common::HistoryMark{3.0, "meas/state: Stop → Normal"}));
}

TEST(History, CopiesOnlyWhatChangedAndBoundsItsSeries) {
  const auto origin = common::History::Clock::now();
  common::History history({.series = {.capacity = 16, .span = 60}, .marks = 2, .max_series = 2}, origin);
  history.add("a", origin + 1s, 1);
  history.add("b", origin + 1s, 2);
  history.add("c", origin + 1s, 3);  // one series too many
  EXPECT_EQ(history.keys(), (std::vector<std::string>{"a", "b"}));
  const auto a = history.series("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->points.size(), 1U);
  EXPECT_TRUE(history.series("a", a->revision)->points.empty()) << "nothing new, nothing copied";
  history.add("a", origin + 2s, 4);
  EXPECT_EQ(history.series("a", a->revision)->points.size(), 2U);
  for (int i = 0; i < 3; ++i) history.mark(origin + std::chrono::seconds(i), std::to_string(i));
  EXPECT_EQ(history.marks().size(), 2U);
  EXPECT_EQ(history.marks().front().text, "1");
}

TEST(History, WaitNewerEndsWithASampleOrAtItsTime) {
  common::History history;
  const auto seen = history.revision();
  std::jthread writer([&] {
    std::this_thread::sleep_for(20ms);
    history.add("a", common::History::Clock::now(), 1);
  });
  EXPECT_NE(history.wait_newer(seen, common::History::Clock::now() + 60s), seen);
  const auto now = history.revision();
  EXPECT_EQ(history.wait_newer(now, common::History::Clock::now() + 10ms), now);
}

// A row per moment, ISO-8601 UTC time stamps, empty cells where a series has no point then, f32
// values in their short form, and a cut at `after`/`before` that a follower continues from.
TEST(HistoryCsv, WritesARowPerMomentWithEmptyCellsWhereNothingWasRead) {
  const auto origin = common::History::Clock::now();
  const auto wall = std::chrono::sys_days(std::chrono::March / 1 / 2024) + 14h + 5min + 9s;
  common::History history({}, origin, wall);
  history.add("meas/v_output", origin, 0.1f);
  history.add("meas/v,odd", origin, 7);
  history.add("meas/v_output", origin + 100ms, 48);
  history.add("meas/v_output", origin + 223ms, 16777217.0);
  std::vector<common::SeriesCopy> copies{*history.series("meas/v_output"), *history.series("meas/v,odd")};

  std::ostringstream out;
  common::write_csv_header(out, std::vector<std::string>{"meas/v_output", "meas/v,odd"});
  const auto last = common::write_csv_rows(out, history, copies, std::nullopt, 0.2);
  EXPECT_EQ(out.str(),
            "time,meas/v_output,\"meas/v,odd\"\n"
            "2024-03-01T14:05:09.000Z,0.1,7\n"
            "2024-03-01T14:05:09.100Z,48,\n");
  ASSERT_TRUE(last);
  std::ostringstream rest;
  common::write_csv_rows(rest, history, copies, last);
  EXPECT_EQ(rest.str(), "2024-03-01T14:05:09.223Z,16777217,\n");
}

}  // namespace
