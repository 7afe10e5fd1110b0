// The adapter over a real pseudo-terminal, with the simulated adapter on its master side.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "can_usb/adapter.hpp"
#include "common/stop.hpp"
#include "logging/log.hpp"
#include "sim/slcan_adapter_sim.hpp"

namespace can_usb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> opening = {"", "", "C", "S6", "O"};

// For tests that are not about timing: no answer is late on a busy machine. Where a test needs a
// command to time out, it waits this long once.
constexpr AdapterSettings relaxed{.timeout = 1s, .open_timeout = 10s};

std::unique_ptr<sim::SlcanAdapterSim> start_sim() {
  auto sim = sim::SlcanAdapterSim::start();
  if (!sim) ADD_FAILURE() << sim.error().message();
  return sim ? std::move(*sim) : nullptr;
}

drivers::CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> data) { return drivers::CanFrame::make(id, data); }

// Waits (as the bus does) for the next received frame.
std::optional<StandardFrame> next_frame(UsbCanAdapter& adapter, std::chrono::milliseconds within = 10s) {
  auto frame = adapter.take_frame_until(Clock::now() + within, {});
  if (!frame) ADD_FAILURE() << fmt::format("{}", frame.error());
  return frame ? *frame : std::nullopt;
}

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = start_sim();
    ASSERT_TRUE(sim);
  }
  void open_adapter(AdapterSettings settings = relaxed) {
    auto opened = UsbCanAdapter::open(sim->port_name(), 6, settings);
    ASSERT_TRUE(opened) << fmt::format("{}", opened.error());
    adapter = std::move(*opened);
  }
  std::size_t warnings_with(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& e : capture->entries())
      if (e.level == logging::Level::Warn && e.message.find(needle) != std::string::npos) ++n;
    return n;
  }

  std::shared_ptr<logging::CaptureLogger> capture = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped{capture};
  std::unique_ptr<sim::SlcanAdapterSim> sim;
  std::unique_ptr<UsbCanAdapter> adapter;
};

TEST(AdapterOpen, SendsTheOpeningSequenceForEveryBitRateDigit) {
  for (std::uint8_t digit = 0; digit <= 8; ++digit) {
    auto sim = start_sim();
    ASSERT_TRUE(sim);
    auto adapter = UsbCanAdapter::open(sim->port_name(), digit, relaxed);
    ASSERT_TRUE(adapter) << fmt::format("digit {}: {}", digit, adapter.error());
    EXPECT_EQ(sim->commands(), (std::vector<std::string>{"", "", "C", fmt::format("S{}", digit), "O"}));
    EXPECT_EQ(sim->bit_rate_digit(), digit);
    EXPECT_TRUE(sim->channel_open());
  }
}

TEST_F(AdapterTest, ReopensAnAdapterWhoseChannelIsStillOpen) {
  open_adapter();
  adapter.reset();  // no close command is sent: the channel stays open
  EXPECT_TRUE(sim->channel_open());
  open_adapter();  // "C" now answers Ok instead of Error; both are accepted
  std::vector<std::string> twice = opening;
  twice.insert(twice.end(), opening.begin(), opening.end());
  EXPECT_EQ(sim->commands(), twice);
}

TEST_F(AdapterTest, OpeningFailsOnTheFirstWrongAnswer) {
  struct Case {
    std::string command;  // the command that gets the scripted answer
    std::string answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "\a", "ErrorResponse"},
      {"", "z\r", "UnmatchedResponse(TransmitStandard)"},
      {"C", "V1234\r", "UnmatchedResponse(Version(\"1234\"))"},
      {"S6", "\a", "UnmatchedResponse(Error)"},
      {"O", "\a", "UnmatchedResponse(Error)"},
      {"O", "t80000\r", "UnmatchedResponse(Unknown([116, 56, 48, 48, 48, 48, 13]))"},
      {"S6", "", "Timeout"},
  };
  // Long enough for every answer on a busy machine; the silent case waits it out once.
  const AdapterSettings settings{.open_timeout = 1s};
  for (const auto& c : cases) {
    auto fresh = start_sim();
    ASSERT_TRUE(fresh);
    fresh->set_responder([c](std::string_view cmd) -> std::optional<std::string> {
      if (cmd == c.command) return c.answer;
      return std::nullopt;
    });
    auto opened = UsbCanAdapter::open(fresh->port_name(), 6, settings);
    ASSERT_FALSE(opened) << c.command;
    EXPECT_EQ(fmt::format("{}", opened.error()), c.error) << c.command;
  }
}

TEST_F(AdapterTest, OpeningAMissingPortIsASerialError) {
  auto opened = UsbCanAdapter::open("/dev/does-not-exist-peltagui", 6);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is<CanUsbError::Serial>()) << fmt::format("{}", opened.error());
}

// The real time-outs: a command's and the opening's. Lower bounds exact, upper bounds that hold
// on a busy machine.
TEST_F(AdapterTest, ACommandWithoutAnswerTimesOutAfterFiftyMilliseconds) {
  open_adapter({.open_timeout = 10s});
  EXPECT_EQ(adapter->settings().timeout, 50ms);
  sim->set_silent(true);
  const auto start = Clock::now();
  auto answer = adapter->execute({Command::ReadVersion{}});
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is<CanUsbError::Timeout>()) << fmt::format("{}", answer.error());
  EXPECT_GE(elapsed, 50ms);
  EXPECT_LE(elapsed, 5s);
}

TEST_F(AdapterTest, OpeningGivesEveryAnswerHalfASecond) {
  sim->set_responder([](std::string_view cmd) -> std::optional<std::string> {
    if (cmd == "C") return "";  // nothing
    return std::nullopt;
  });
  const auto start = Clock::now();
  auto opened = UsbCanAdapter::open(sim->port_name(), 6);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(opened);
  EXPECT_EQ(fmt::format("{}", opened.error()), "Timeout");
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LE(elapsed, 5s);
}

TEST_F(AdapterTest, SilentAdapterTimesOutAndTheAdapterStaysUsable) {
  open_adapter();
  sim->set_silent(true);
  auto answer = adapter->execute({Command::ReadVersion{}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is<CanUsbError::Timeout>());

  sim->set_silent(false);
  auto version = adapter->execute({Command::ReadVersion{}});
  ASSERT_TRUE(version) << fmt::format("{}", version.error());
  EXPECT_EQ(*version, Response{Response::Version{"1013"}});
}

TEST_F(AdapterTest, BellAnswersAreErrors) {
  open_adapter();
  sim->set_answer_bell(true);
  auto answer = adapter->execute({Command::ReadStatus{}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is<Response::Error>());
  auto ok = adapter->execute_expect_ok({Command::Close{}});
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().is<CanUsbError::ErrorResponse>());
}

TEST_F(AdapterTest, AnswersAreDecoded) {
  open_adapter();
  sim->set_status(0x81);
  auto status = adapter->execute({Command::ReadStatus{}});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, Response{Response::Status{StatusFlags::from_byte(0x81)}});
  auto serial = adapter->execute({Command::ReadSerial{}});
  ASSERT_TRUE(serial);
  EXPECT_EQ(*serial, Response{Response::Serial{"A7C3"}});
  auto unmatched = adapter->execute_expect_ok({Command::ReadSerial{}});
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(fmt::format("{}", unmatched.error()), "UnmatchedResponse(Serial(\"A7C3\"))");
}

TEST_F(AdapterTest, AnAnswerThatCameBeforeTheCommandIsNotTakenForItsAnswer) {
  open_adapter();
  sim->send_raw("\r");  // unasked Ok
  sim->inject(frame(0x10, {}));
  ASSERT_TRUE(next_frame(*adapter));  // the stray answer has been routed by now
  auto version = adapter->execute({Command::ReadVersion{}});
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->is<Response::Version>()) << fmt::format("{}", *version);
}

TEST_F(AdapterTest, ReceivesFramesWithAndWithoutTimeStampsWholeOrSplit) {
  open_adapter();
  for (const bool timestamps : {false, true}) {
    for (const bool split : {false, true}) {
      SCOPED_TRACE(fmt::format("timestamps {} split {}", timestamps, split));
      sim->set_timestamps(timestamps);
      sim->set_split_lines(split);
      // Split, the second frame is the line "t12" followed by "30\r" in a later read.
      const std::vector<drivers::CanFrame> sent = {frame(0x123, {0xAA, 0xBB}), frame(0x123, {}), frame(0x7FF, {}),
                                                   frame(0x000, {1, 2, 3, 4, 5, 6, 7, 8})};
      for (const auto& f : sent) ASSERT_TRUE(sim->inject(f));
      for (const auto& f : sent) {
        auto got = next_frame(*adapter);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->id, f.id);
        EXPECT_EQ(std::vector<std::uint8_t>(got->bytes().begin(), got->bytes().end()),
                  std::vector<std::uint8_t>(f.payload().begin(), f.payload().end()));
      }
      EXPECT_FALSE(adapter->take_frame());
    }
  }
}

TEST_F(AdapterTest, AnswerSplitAcrossReadsCompletesTheCommand) {
  open_adapter();
  sim->set_split_lines(true);  // "V10" and "13\r" reach the reader in different turns
  auto version = adapter->execute({Command::ReadVersion{}});
  ASSERT_TRUE(version) << fmt::format("{}", version.error());
  EXPECT_EQ(*version, Response{Response::Version{"1013"}});
}

TEST_F(AdapterTest, GarbageAndOverLongLinesNeitherCrashNorStallTheReader) {
  open_adapter();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string garbage;
  for (int i = 0; i < 20000; ++i) garbage.push_back(static_cast<char>(byte(rng)));
  sim->send_raw(garbage);
  sim->send_raw(std::string(3000, 'x') + "\r");  // over-long line, then its terminator
  sim->send_raw("\r");  // ends whatever line the random bytes left open
  ASSERT_TRUE(sim->inject(frame(0x321, {9})));
  // Frames from the random bytes may come first; the injected one must come through.
  bool found = false;
  while (!found) {
    auto f = next_frame(*adapter);
    if (!f) break;
    found = f->id == 0x321 && f->len == 1;
  }
  EXPECT_TRUE(found);
  EXPECT_GE(warnings_with("without a line terminator"), 1U);

  auto version = adapter->execute({Command::ReadVersion{}});
  ASSERT_TRUE(version) << fmt::format("{}", version.error());
  EXPECT_TRUE(version->is<Response::Version>());
}

TEST_F(AdapterTest, ExtendedFramesAreDropped) {
  open_adapter();
  sim->send_raw("T1ABCDEF02CAFE\r");
  sim->inject(frame(0x42, {1}));
  auto got = next_frame(*adapter);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 0x42);
}

TEST_F(AdapterTest, WhatThePortHeldBeforeTheOpeningIsNotDelivered) {
  // Frames of an earlier run, an SDO abort a node sent while nobody read, an answer, half a line.
  const std::string stale = "t58C880002000000006\rt1232AABB\r\rt12";
  sim->send_raw(stale);
  {
    // Whatever reads the port must find every byte there before the adapter opens it.
    auto port = SerialPort::open(sim->port_name(), UsbCanAdapter::baud_rate);
    ASSERT_TRUE(port) << fmt::format("{}", port.error());
    for (const auto deadline = Clock::now() + 10s; port->bytes_waiting().value_or(0) < stale.size();) {
      ASSERT_LT(Clock::now(), deadline) << "the stale bytes never arrived";
      ASSERT_TRUE(port->wait_for_input(1s));
    }
  }
  open_adapter();
  EXPECT_EQ(sim->commands(), opening);
  ASSERT_TRUE(sim->inject(frame(0x321, {9})));
  auto first = next_frame(*adapter);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 0x321);
  EXPECT_FALSE(adapter->take_frame());
}

TEST_F(AdapterTest, TheRestOfALineCutWhenThePortWasEmptiedIsNoAnswer) {
  // The adapter was sending a frame when the port was emptied: its rest comes before the answer
  // (apart, in a read of its own).
  sim->set_split_lines(true);
  bool first = true;
  sim->set_responder([&first, device = sim.get()](std::string_view cmd) -> std::optional<std::string> {
    if (!cmd.empty() || !std::exchange(first, false)) return std::nullopt;
    device->send_raw("4455667788\r");
    return "\r";
  });
  open_adapter();
  EXPECT_EQ(sim->commands(), opening);
  EXPECT_FALSE(adapter->take_frame());
}

TEST_F(AdapterTest, ClosesTheChannelWhenReleasedOnlyIfAskedTo) {
  AdapterSettings closing = relaxed;
  closing.close_on_release = true;
  open_adapter(closing);
  ASSERT_TRUE(sim->channel_open());
  adapter.reset();
  EXPECT_FALSE(sim->channel_open());
  EXPECT_EQ(sim->commands().back(), "C");

  open_adapter();
  adapter.reset();
  EXPECT_TRUE(sim->channel_open());  // the default: the next opening closes it first

  open_adapter();
  EXPECT_TRUE(adapter->close_channel());
  EXPECT_FALSE(sim->channel_open());
}

TEST_F(AdapterTest, AStopEndsTheWaitForAFrame) {
  open_adapter();
  std::stop_source stop;
  const auto start = Clock::now();
  auto waiting = std::async(std::launch::async, [&] { return adapter->take_frame_until(Clock::now() + 60s, stop.get_token()); });
  common::request_stop(stop);
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST_F(AdapterTest, AnUnpluggedAdapterEndsEveryWaitWithItsErrorAtOnce) {
  open_adapter({.timeout = 60s, .open_timeout = 10s});
  // Two frames in one piece, so that the reader takes both before the cable goes.
  sim->send_raw("t0101AA\rt0201BB\r");
  auto first = next_frame(*adapter);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 0x010);

  // A command waits for an answer that never comes.
  std::promise<void> asked;
  sim->set_responder([&asked](std::string_view cmd) -> std::optional<std::string> {
    if (cmd == "V") asked.set_value();
    return "";
  });
  const auto start = Clock::now();
  auto command = std::async(std::launch::async, [&] { return adapter->execute({Command::ReadVersion{}}); });
  asked.get_future().wait();
  sim->unplug();

  auto answer = command.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is<CanUsbError::Io>()) << fmt::format("{}", answer.error());
  EXPECT_LT(Clock::now() - start, 30s);  // not the command's 60 s
  // The frame received before the hang-up still comes, then the error, every time.
  auto second = adapter->take_frame_until(Clock::now() + 60s, {});
  ASSERT_TRUE(second) << fmt::format("{}", second.error());
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->id, 0x020);
  for (int i = 0; i < 2; ++i) {
    auto gone = adapter->take_frame_until(Clock::now() + 60s, {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(fmt::format("{}", gone.error()), fmt::format("{}", answer.error()));
  }
  EXPECT_TRUE(adapter->failure());
  auto later = adapter->execute({Command::ReadVersion{}});
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is<CanUsbError::Io>());
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(warnings_with("failed"), 1U);
}

}  // namespace
}  // namespace can_usb
