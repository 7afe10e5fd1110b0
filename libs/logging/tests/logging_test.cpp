/*
 * Tests the logging library: the bounded line buffer, the line format, the capturing logger, the
 * folding of repeats and the version line. The `LineFolder` tests hand in their own times and so
 * give the same result on any machine, while the `AppLogger` folding tests run on the real clock
 * and check only what timing cannot change. Logger tests install their logger through a
 * `ScopedLogger` and then compare the buffer, and often a temporary file, with what was logged.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "logging/build_info.hpp"
#include "logging/log.hpp"

namespace {

// Reads back everything written to a temporary FILE*.
std::string slurp(std::FILE* f) {
  std::fflush(f);
  // Reading starts at the beginning and runs to the end of the file, so the position is back at
  // the end afterwards. A test can therefore log more and call this again to get the whole
  // content.
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Installs a logger that writes to both a buffer and a temporary file for the length of one test.
// The member order matters: `installed` is initialised from `buffer` and `out`, so both must be
// declared before it.
struct AppLoggerFixture : ::testing::Test {
  std::FILE* out = std::tmpfile();
  std::shared_ptr<logging::LogBuffer> buffer = std::make_shared<logging::LogBuffer>();
  logging::ScopedLogger installed{std::make_shared<logging::AppLogger>(buffer, out)};
  ~AppLoggerFixture() override { std::fclose(out); }
};

TEST_F(AppLoggerFixture, BufferKeepsTheLast200Lines) {
  for (int i = 0; i < 201; ++i) LOG_INFO("test", "line {}", i);
  const auto lines = buffer->lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_NE(lines.front().find("|line 1"), std::string::npos);
  EXPECT_NE(lines.back().find("|line 200"), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("|line 0"), std::string::npos);
}

TEST_F(AppLoggerFixture, TraceIsDroppedDebugIsKept) {
  int formatted = 0;
  // The lambda runs only if the macro evaluates its arguments, so the counter shows that a dropped
  // level costs no formatting.
  LOG_TRACE("t", "{}", [&] { ++formatted; return "trace"; }());
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(buffer->lines().empty());
  EXPECT_TRUE(slurp(out).empty());
  LOG_DEBUG("t", "debug {}", 1);
  ASSERT_EQ(buffer->lines().size(), 1u);
  EXPECT_NE(slurp(out).find("|DEBUG|t:"), std::string::npos);
}

TEST_F(AppLoggerFixture, LineFormatHasTimeLevelTargetLineAndMessage) {
  // Must stay directly above the `LOG_ERROR` call: the `+ 1` is that call's line number, which the
  // written line has to contain.
  const int log_line = __LINE__ + 1;
  LOG_ERROR("canopen_client", "Driver error: {}", "CanUsb(Timeout)");
  logging::write(logging::Level::Warn, "peltagui::x", 0, "no line");
  const auto lines = buffer->lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex shape(R"(\d{8}T\d{6}\.\d{3}\|ERROR\|canopen_client:\d+\|Driver error: CanUsb\(Timeout\))");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  EXPECT_NE(lines[0].find(fmt::format(":{}|", log_line)), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("|WARN|peltagui::x:0|no line")) << lines[1];
  // The file gets the same lines as the buffer, each ended by a newline.
  EXPECT_EQ(slurp(out), lines[0] + "\n" + lines[1] + "\n");
}

TEST(LogFormat, LocalTimeHasMillisecondsZeroPadded) {
  using namespace std::chrono;
  // Only the milliseconds are checked by value, since date and time of day depend on the machine's
  // time zone. 7 ms must appear as `.007`.
  const auto t = system_clock::from_time_t(0) + milliseconds(7);
  const std::string s = logging::format_local_time(t);
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{8}T\d{6}\.007)"))) << s;
}

TEST(LogBuffer, ConcurrentWritersKeepWholeLinesAndTheBound) {
  logging::LogBuffer buffer(50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&buffer, t] {
      for (int i = 0; i < 500; ++i) buffer.push(fmt::format("writer {} line {}", t, i));
    });
  }
  // Reads while the writers push, so the bound has to hold at every moment and not just at the
  // end.
  std::thread reader([&buffer] {
    for (int i = 0; i < 200; ++i) EXPECT_LE(buffer.lines().size(), 50u);
  });
  // The threads use `buffer` by reference, so all are joined before the final look. By then 2000
  // lines were pushed, which leaves exactly 50.
  for (auto& th : threads) th.join();
  reader.join();
  const auto lines = buffer.lines();
  ASSERT_EQ(lines.size(), 50u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, std::regex(R"(writer \d line \d+)"))) << l;
}

TEST(LogBuffer, SmallCapacitiesKeepOnlyTheNewestLines) {
  // Lines longer than the short-string buffer, so a line lost or freed twice shows up under ASan.
  const std::vector<std::string> pushed{std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')};
  for (const std::size_t capacity : {0u, 1u, 2u}) {
    logging::LogBuffer buffer(capacity);
    for (const auto& line : pushed) buffer.push(line);
    // The last `capacity` elements: nothing for 0, the `c` line for 1, the `b` and `c` lines for
    // 2.
    const std::vector<std::string> newest(pushed.end() - static_cast<std::ptrdiff_t>(capacity), pushed.end());
    EXPECT_EQ(buffer.lines(), newest) << "capacity " << capacity;
  }
}

TEST(CaptureLogger, RecordsLevelTargetAndMessage) {
  auto capture = std::make_shared<logging::CaptureLogger>();
  {
    logging::ScopedLogger installed(capture);
    LOG_WARN("lib::module", "value {}", 42);
  }
  // The guard's scope has ended, so this line must not reach `capture`, which stays at one entry.
  LOG_WARN("lib::module", "after the guard");
  ASSERT_EQ(capture->entries().size(), 1u);
  EXPECT_TRUE(capture->contains(logging::Level::Warn, "lib::module", "value 42"));
}

// Folding, driven by explicit times: no test waits for a window to pass.
struct FoldCase {
  const char* name;
  std::vector<int> at_ms;            // times of the same line
  int window_ms;
  int report_every_ms;
  // May be shorter than `at_ms`; the missing entries count as false.
  std::vector<bool> written;         // which of them are written
  std::vector<std::string> summaries;  // every summary, in order, when `due` is asked after each line and at 10 s
};

TEST(LineFolder, RepeatsWithinTheWindowAreCountedAndSummarisedOnce) {
  using logging::LineFolder;
  // In the flood, the first line is written and 32 are counted up to 960 ms, shown as 1.0 s. In
  // the long run, `due` at 1500 reports the repeats at 500 and 1000 and restarts the period at
  // 1000. At 2500 it reports those at 1500 and 2000, and the final call reports the one at 2500,
  // 0.5 s after the period start of 2000.
  const std::vector<FoldCase> cases{
      {"a flood of 33 in a second", {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330, 360, 390, 420, 450, 480,
                                    510, 540, 570, 600, 630, 660, 690, 720, 750, 780, 810, 840, 870, 900, 930, 960},
       1000, 30000, {true}, {"m (repeated 32 times in 1.0 s)"}},
      {"a gap longer than the window starts again", {0, 500, 2000}, 1000, 30000, {true, false, true},
       {"m (repeated once in 0.5 s)"}},
      {"a window of zero folds nothing", {0, 0, 0}, 0, 30000, {true, true, true}, {}},
      {"a long run is reported on the way", {0, 500, 1000, 1500, 2000, 2500}, 1000, 1200, {true},
       {"m (repeated 2 times in 1.0 s)", "m (repeated 2 times in 1.0 s)", "m (repeated once in 0.5 s)"}},
  };
  for (const auto& c : cases) {
    LineFolder folder({std::chrono::milliseconds(c.window_ms), std::chrono::milliseconds(c.report_every_ms)});
    const auto t0 = LineFolder::Clock::time_point{} + std::chrono::hours(1);
    const logging::Record record{logging::Level::Error, "lib::sdo", 51, "m"};
    std::vector<bool> written;
    std::vector<std::string> summaries;
    for (const int ms : c.at_ms) {
      // `due` goes first, with the same time as `admit`, so an ended run hands over its summary
      // before the line starts a new one.
      for (auto& s : folder.due(t0 + std::chrono::milliseconds(ms))) summaries.push_back(s.message);
      written.push_back(folder.admit(record, t0 + std::chrono::milliseconds(ms)));
    }
    // Ten seconds is past the window of every case, so this call ends all runs and `next_due` has
    // nothing left to announce.
    for (auto& s : folder.due(t0 + std::chrono::seconds(10))) summaries.push_back(s.message);
    EXPECT_FALSE(folder.next_due().has_value()) << c.name;
    std::vector<bool> expected_written = c.written;
    expected_written.resize(c.at_ms.size(), false);
    EXPECT_EQ(written, expected_written) << c.name;
    EXPECT_EQ(summaries, c.summaries) << c.name;
  }
}

TEST(LineFolder, OnlyTheSameTextFromTheSamePlaceAndLevelIsFolded) {
  using logging::Level;
  // Windows of an hour keep every run open, so only the key decides what is folded.
  logging::LineFolder folder({std::chrono::hours(1), std::chrono::hours(1)});
  const auto t = logging::LineFolder::Clock::now();
  EXPECT_TRUE(folder.admit({Level::Error, "a", 10, "x"}, t));
  EXPECT_TRUE(folder.admit({Level::Error, "a", 10, "y"}, t));  // other text
  EXPECT_TRUE(folder.admit({Level::Error, "a", 11, "x"}, t));  // other source line
  EXPECT_TRUE(folder.admit({Level::Error, "b", 10, "x"}, t));  // other target
  EXPECT_TRUE(folder.admit({Level::Warn, "a", 10, "x"}, t));   // other level
  EXPECT_FALSE(folder.admit({Level::Error, "a", 10, "x"}, t));
  EXPECT_FALSE(folder.admit({Level::Error, "a", 10, "y"}, t));
  // Still in the window: nothing due, and the counts come out at the end, each at its place.
  EXPECT_TRUE(folder.due(t + std::chrono::minutes(1)).empty());
  // Five runs are open, but only the two with a repeat give a summary. The checks below hold for
  // both, so the order does not matter.
  const auto rest = folder.finish();
  ASSERT_EQ(rest.size(), 2u);
  for (const auto& s : rest) {
    EXPECT_EQ(s.target, "a");
    EXPECT_EQ(s.line, 10u);
    EXPECT_EQ(s.level, Level::Error);
  }
}

TEST(AppLoggerFolding, ConsoleAndBufferShowTheSameFoldedLines) {
  std::FILE* out = std::tmpfile();
  auto buffer = std::make_shared<logging::LogBuffer>();
  {
    // A window no test run outlasts: the summary comes when the logger goes.
    logging::ScopedLogger installed{
        std::make_shared<logging::AppLogger>(buffer, out, logging::FoldSettings{std::chrono::hours(1), std::chrono::hours(1)})};
    // One call in a loop gives every record the same source line, which folding requires. The
    // doubled braces are format escapes and come out single.
    for (int i = 0; i < 33; ++i) LOG_ERROR("tellurix_can::sdo", "Couln't read SdoError {{ index: {} }}", 12288);
    LOG_INFO("peltagui", "another line");
    // One error line and the info line; the 32 repeats are still only counted.
    EXPECT_EQ(buffer->lines().size(), 2u);
  }
  const auto lines = buffer->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("|Couln't read SdoError { index: 12288 }")) << lines[0];
  // The tail after the last colon is taken from the line itself, so this pins level and target
  // without naming a source line number.
  EXPECT_TRUE(lines[1].ends_with("|INFO|peltagui:" + lines[1].substr(lines[1].rfind(':') + 1))) << lines[1];
  EXPECT_NE(lines[2].find("|ERROR|tellurix_can::sdo:"), std::string::npos) << lines[2];
  // The duration is left out because it comes from the real clock.
  EXPECT_NE(lines[2].find("|Couln't read SdoError { index: 12288 } (repeated 32 times in "), std::string::npos)
      << lines[2];
  EXPECT_EQ(slurp(out), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
  // Closed only after the inner scope, because the logger writes its last summary to this file as
  // it goes.
  std::fclose(out);
}

TEST(AppLoggerFolding, TheSummaryIsWrittenWhenTheRepeatsStopEvenIfNothingElseIsLogged) {
  auto buffer = std::make_shared<logging::LogBuffer>();
  auto logger = std::make_shared<logging::AppLogger>(
      buffer, nullptr, logging::FoldSettings{std::chrono::milliseconds(20), std::chrono::hours(1)});
  logging::ScopedLogger installed{logger};
  // All three within one window even on a loaded machine is not guaranteed, so only the total counts.
  for (int i = 0; i < 3; ++i) LOG_WARN("t", "again");
  // Bounds the wait, so a summary that never comes fails the test instead of hanging it. Nothing
  // is logged meanwhile, so the logger has to write the summary by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Returns the lines written plainly and the repeats named in summaries. The search text is 17
  // characters long, so `at + 17` is where "once" or the number starts, and `stoi` stops at the
  // blank after it. One plain line and "(repeated 2 times" give {1, 2}; three lines too far apart
  // to fold give {3, 0}.
  auto written = [&] {
    int repeats = 0;
    int plain = 0;
    for (const auto& l : buffer->lines()) {
      const auto at = l.find("|again (repeated ");
      if (at != std::string::npos)
        repeats += l.compare(at + 17, 4, "once") == 0 ? 1 : std::stoi(l.substr(at + 17));
      else if (l.ends_with("|again"))
        ++plain;
    }
    return std::pair{plain, repeats};
  };
  while (written().first + written().second < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(written().first + written().second, 3);
  EXPECT_GE(written().first, 1);
}

TEST(BuildInfo, VersionLineJoinsTheThreeStampsWithBlanks) {
  // The time stamp contains blanks of its own, which must pass through unchanged.
  const logging::BuildInfo info{"0.3.2", "abcdef1", "2024-05-17 09:30:00.123456789 UTC"};
  EXPECT_EQ(logging::version_line(info), "0.3.2 abcdef1 2024-05-17 09:30:00.123456789 UTC");
}

}  // namespace
