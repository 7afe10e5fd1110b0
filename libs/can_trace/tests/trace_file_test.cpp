/*
 * Checks reading a trace file into records and bad lines, the errors for paths that cannot be
 * opened, and recording live bus traffic to a file. The reading tests write a text into a
 * temporary directory and pass its path to read_trace. The recorder test joins a peer and a bus
 * over a virtual wire, records both directions, and reads the file back with the same reader. The
 * recorder has to be destroyed before that, since its end completes the file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "can_trace/trace_file.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace {

using can_trace::TraceError;
using drivers::CanFrame;
namespace fs = std::filesystem;
namespace chrono = std::chrono;
using namespace std::chrono_literals;

// The directory lives as long as the object, and its name holds the process id and the test name
// so that parallel runs do not share it. The error_code keeps a failed removal from throwing out
// of the destructor.
struct TempDir {
  fs::path path = fs::temp_directory_path() / fs::path("can_trace_test_" + std::to_string(::getpid()) + "_" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Binary mode writes the line ends as given, so the \"\\r\\n\" case reaches the reader the same on
// each platform.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(TraceFile, ReadsEveryFrameAndKeepsTheBadLinesApart) {
  TempDir dir;
  const auto file = dir.path / "mixed.log";
  write_file(file,
             "(1000.000100) can0 705#05\n"
             "\n"
             "(1000.000200) can0 181#01A0\r\n"
             "garbage\n"
             "605#4008100000000000\n"              // no time: the time before it
             "(1000.000300) can0 7E5#R\n"          // remote frame
             "(1000.000400) can0 080#\n");
  const auto trace = can_trace::read_trace(file);
  ASSERT_TRUE(trace) << fmt::format("{}", trace.error());
  // Of seven lines four are frames and two are bad; the empty line counts as neither.
  ASSERT_EQ(trace->records.size(), 4u);
  const std::uint32_t ids[] = {0x705, 0x181, 0x605, 0x080};
  // In microseconds since the epoch: 1000.000100 s is 1000000100. The third value repeats the
  // second because that line has no time of its own.
  const std::int64_t times[] = {1000000100, 1000000200, 1000000200, 1000000400};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(trace->records[i].frame.id, ids[i]) << i;
    EXPECT_EQ(trace->records[i].time.time_since_epoch().count(), times[i]) << i;
  }
  EXPECT_EQ(trace->bad_line_count, 2u);
  ASSERT_EQ(trace->bad_lines.size(), 2u);
  EXPECT_EQ(trace->bad_lines[0].line, 4u);
  EXPECT_EQ(trace->bad_lines[0].error, "no '#' between identifier and data");
  EXPECT_EQ(trace->bad_lines[1].line, 6u);
  EXPECT_EQ(trace->bad_lines[1].error, "remote frames are not supported");
}

TEST(TraceFile, OnlyTheFirstBadLinesKeepTheirTextButAllAreCounted) {
  TempDir dir;
  const auto file = dir.path / "bad.log";
  std::string text;
  for (int i = 0; i < 250; ++i) text += "nonsense\n";
  // A good line at the end shows that reading goes on after the limit for kept lines is reached.
  text += "705#05\n";
  write_file(file, text);
  const auto trace = can_trace::read_trace(file);
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->records.size(), 1u);
  EXPECT_EQ(trace->bad_line_count, 250u);
  // The list stops at its limit, while bad_line_count goes on to 250.
  EXPECT_EQ(trace->bad_lines.size(), can_trace::Trace::kept_bad_lines);
}

TEST(TraceFile, AMissingFileIsAnOpenError) {
  const auto trace = can_trace::read_trace("/nonexistent/dir/trace.log");
  ASSERT_FALSE(trace);
  EXPECT_EQ(fmt::format("{}", trace.error()),
            "Open { path: \"/nonexistent/dir/trace.log\", reason: \"No such file or directory\" }");
  const auto writer = can_trace::TraceWriter::create("/nonexistent/dir/out.log");
  ASSERT_FALSE(writer);
  EXPECT_TRUE(std::holds_alternative<TraceError::Open>(writer.error().value));
}

TEST(TraceRecorder, WritesEveryFrameReceivedAndSentWithItsTime) {
  TempDir dir;
  const auto file = dir.path / "rec.log";
  auto wire = std::make_shared<sim::VirtualBus>();
  auto peer = wire->attach();
  auto bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));
  // Taken before the recorder starts, as the lower bound for the recorded times.
  const auto before = chrono::system_clock::now();
  std::vector<CanFrame> expected;
  {
    auto recorder = can_trace::TraceRecorder::start(bus, file);
    ASSERT_TRUE(recorder) << fmt::format("{}", recorder.error());
    // Subscribed before the first frame is sent, so the wait below cannot miss one.
    auto probe = bus->subscribe();
    for (std::uint8_t i = 0; i < 50; ++i) {
      const std::uint8_t byte[] = {i};
      expected.push_back(CanFrame::make(0x181, byte));
      peer->send(expected.back());
      // Waiting here fixes the order: the peer's frame has been handled before the bus sends its
      // SYNC. Without it the two could swap places in the file and the comparison by index would
      // fail.
      ASSERT_TRUE(probe.recv_until(chrono::steady_clock::now() + 10s)) << "frame " << int{i} << " never arrived";
      ASSERT_TRUE(bus->send(canopen::CanOpenMessage::sync(i)));
      expected.push_back(CanFrame::make(0x080, byte));
    }
  }  // stopped: every frame the bus handled is in the file
  const auto after = chrono::system_clock::now();
  const auto trace = can_trace::read_trace(file);
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->bad_line_count, 0u);
  // 50 rounds with one received and one sent frame give 100 records.
  ASSERT_EQ(trace->records.size(), expected.size());
  // Received and sent frames reach the one listener in the order the bus handled them: each
  // sync was sent after the frame before it had been delivered.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(trace->records[i].frame, expected[i]) << i;
    // Recorded times hold whole microseconds while the clock may be finer, so a frame recorded
    // right after the start could seem earlier than \"before\". Rounding the bounds outwards, down
    // here and up for the end, allows for that.
    EXPECT_GE(trace->records[i].time, chrono::floor<chrono::microseconds>(before)) << i;
    EXPECT_LE(trace->records[i].time, chrono::ceil<chrono::microseconds>(after)) << i;
  }
  // Equal times are accepted, as two frames can fall within the same microsecond.
  for (std::size_t i = 1; i < trace->records.size(); ++i)
    EXPECT_LE(trace->records[i - 1].time, trace->records[i].time) << i;
}

}  // namespace
