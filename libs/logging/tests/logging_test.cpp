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
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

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
  LOG_TRACE("t", "{}", [&] { ++formatted; return "trace"; }());
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(buffer->lines().empty());
  EXPECT_TRUE(slurp(out).empty());
  LOG_DEBUG("t", "debug {}", 1);
  ASSERT_EQ(buffer->lines().size(), 1u);
  EXPECT_NE(slurp(out).find("|DEBUG|t:"), std::string::npos);
}

TEST_F(AppLoggerFixture, LineFormatHasTimeLevelTargetLineAndMessage) {
  const int log_line = __LINE__ + 1;
  LOG_ERROR("canopen_client", "Driver error: {}", "CanUsb(Timeout)");
  logging::write(logging::Level::Warn, "peltagui::x", 0, "no line");
  const auto lines = buffer->lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex shape(R"(\d{8}T\d{6}\.\d{3}\|ERROR\|canopen_client:\d+\|Driver error: CanUsb\(Timeout\))");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  EXPECT_NE(lines[0].find(fmt::format(":{}|", log_line)), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("|WARN|peltagui::x:0|no line")) << lines[1];
  EXPECT_EQ(slurp(out), lines[0] + "\n" + lines[1] + "\n");
}

TEST(LogFormat, LocalTimeHasMillisecondsZeroPadded) {
  using namespace std::chrono;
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
  std::thread reader([&buffer] {
    for (int i = 0; i < 200; ++i) EXPECT_LE(buffer.lines().size(), 50u);
  });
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
  LOG_WARN("lib::module", "after the guard");
  ASSERT_EQ(capture->entries().size(), 1u);
  EXPECT_TRUE(capture->contains(logging::Level::Warn, "lib::module", "value 42"));
}

TEST(BuildInfo, VersionLineJoinsTheThreeStampsWithBlanks) {
  const logging::BuildInfo info{"0.3.2", "abcdef1", "2024-05-17 09:30:00.123456789 UTC"};
  EXPECT_EQ(logging::version_line(info), "0.3.2 abcdef1 2024-05-17 09:30:00.123456789 UTC");
}

}  // namespace
