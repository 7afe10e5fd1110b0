// The USB-CAN driver over a real pseudo-terminal, with the simulated adapter on its master side.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/stop.hpp"
#include "drivers/usb_can_driver.hpp"
#include "sim/slcan_adapter_sim.hpp"
#include "sim/virtual_bus.hpp"

namespace drivers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Open descriptors of this process that refer to `path`.
int open_descriptors_of(const std::string& path) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++n;
  }
  return n;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// For tests that are not about timing: no answer is late on a busy machine. A test that needs a
// send to time out waits this long once.
constexpr can_usb::AdapterSettings relaxed{.timeout = 1s, .open_timeout = 10s};

// Waits, as the bus does, for the next frame.
std::optional<CanFrame> receive_within(CanDriver& driver, std::chrono::milliseconds within = 10s) {
  auto got = driver.receive_until(Clock::now() + within, {});
  if (!got) ADD_FAILURE() << fmt::format("{}", got.error());
  return got ? *got : std::nullopt;
}

class UsbCanDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim::SlcanAdapterSim::start();
    ASSERT_TRUE(started) << started.error().message();
    sim = std::move(*started);
    auto opened = UsbCanDriver::open(sim->port_name(), 6, relaxed);
    ASSERT_TRUE(opened) << fmt::format("{}", opened.error());
    driver = std::move(*opened);
    sim->set_on_transmit([this](const CanFrame& f) {
      std::lock_guard lock(mutex);
      transmitted.push_back(f);
      arrived.notify_all();
    });
  }
  // The adapter acknowledges a frame once it has queued it, before the frame is on the bus (a
  // real one may too): waits until `count` frames have reached the bus, at most `within`.
  std::vector<CanFrame> on_bus_once(std::size_t count, std::chrono::milliseconds within = 10s) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, within, [&] { return transmitted.size() >= count; });
    return transmitted;
  }

  // Declared first, destroyed last: the simulator's thread writes them until it is joined.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<CanFrame> transmitted;
  std::unique_ptr<sim::SlcanAdapterSim> sim;
  std::unique_ptr<UsbCanDriver> driver;
};

TEST_F(UsbCanDriverTest, SendsStandardFramesAsTheAdapterExpects) {
  struct Case {
    CanFrame frame;
    std::string command;
    std::uint32_t id_on_bus;
  };
  const std::uint8_t data[] = {1, 2, 3};
  CanFrame long_frame = CanFrame::make(0x600, std::vector<std::uint8_t>{9, 8, 7, 6, 5, 4, 3, 2});
  const std::vector<Case> cases = {
      {CanFrame::make(0x900, data), "t7FF3010203", 0x7FF},   // limited to the largest standard identifier
      {CanFrame::make(0x123, {}), "t1230", 0x123},           // no data bytes
      {CanFrame::make(0x10123, data), "t1233010203", 0x123},  // the low 16 bits of the identifier
      {long_frame, "t60080908070605040302", 0x600},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto sent = driver->send(c.frame);
    ASSERT_TRUE(sent) << fmt::format("{}", sent.error());
    EXPECT_EQ(sim->commands().back(), c.command);
    const auto bus = on_bus_once(i + 1);
    ASSERT_EQ(bus.size(), i + 1) << "each frame reaches the bus once";
    EXPECT_EQ(bus.back().id, c.id_on_bus);
    EXPECT_EQ(bus.back().len, c.frame.len);
  }
}

TEST_F(UsbCanDriverTest, SendFailuresAreCanUsbErrors) {
  sim->set_answer_bell(true);
  auto refused = driver->send(CanFrame::make(0x1, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()), "CanUsb(UnmatchedResponse(Error))");

  sim->set_answer_bell(false);
  sim->set_silent(true);
  auto silent = driver->send(CanFrame::make(0x1, {}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(fmt::format("{}", silent.error()), "CanUsb(Timeout)");

  sim->set_silent(false);
  EXPECT_TRUE(driver->send(CanFrame::make(0x1, {})));  // still usable
}

TEST_F(UsbCanDriverTest, ReceiveNeverWaitsAndZeroesTheUnusedBytes) {
  const auto start = Clock::now();
  auto quiet = driver->receive();
  EXPECT_LT(Clock::now() - start, 5s);  // no wait for a frame (a busy machine may be slow)
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);

  const std::uint8_t data[] = {0xAA, 0xBB};
  ASSERT_TRUE(sim->inject(CanFrame::make(0x123, data)));
  auto got = receive_within(*driver);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, CanFrame::make(0x123, data));
  EXPECT_EQ(got->data[2], 0);
}

TEST(UsbCanDriverLifetime, DroppingTheDriverEndsTheReaderAndClosesThePort) {
  auto sim = sim::SlcanAdapterSim::start();
  ASSERT_TRUE(sim);
  const std::string port = (*sim)->port_name();
  const int before = open_descriptors_of(port);  // the simulator's own hold on the slave
  const std::size_t threads_before = thread_count();
  {
    auto driver = UsbCanDriver::open(port, 8, relaxed);
    ASSERT_TRUE(driver);
    EXPECT_EQ(open_descriptors_of(port), before + 1);
    EXPECT_EQ(thread_count(), threads_before + 1);
  }
  EXPECT_EQ(open_descriptors_of(port), before);
  EXPECT_EQ(thread_count(), threads_before);

  // A failed opening leaves nothing behind either.
  (*sim)->set_answer_bell(true);
  EXPECT_FALSE(UsbCanDriver::open(port, 8, relaxed));
  EXPECT_EQ(open_descriptors_of(port), before);
  EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(UsbCanDriverTest, ConcurrentSendersWithAReceivingThread) {
  // The adapter loops every sent frame back, so the receiver sees exactly what the senders sent.
  sim->set_on_transmit([this](const CanFrame& f) { sim->inject(f); });
  constexpr int senders = 4;
  constexpr int per_sender = 100;
  std::atomic<int> failures{0};
  std::set<std::pair<std::uint32_t, std::uint8_t>> received;
  {
    // Runs until every frame is in (the last ones arrive after the senders are done) or time is up.
    std::jthread receiver([&] {
      const auto deadline = Clock::now() + 60s;
      while (received.size() < senders * per_sender && Clock::now() < deadline) {
        auto got = driver->receive_until(deadline, {});
        if (!got) {
          ++failures;
          return;
        }
        if (*got) received.insert({(*got)->id, (*got)->data[0]});
      }
    });
    std::vector<std::jthread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < per_sender; ++i) {
          const std::uint8_t payload[] = {static_cast<std::uint8_t>(i)};
          if (!driver->send(CanFrame::make(static_cast<std::uint32_t>(0x100 + s), payload))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(received.size(), static_cast<std::size_t>(senders * per_sender));
  EXPECT_EQ(sim->frames_transmitted(), static_cast<std::uint64_t>(senders * per_sender));
}

TEST(UsbCanDriverOnVirtualBus, FramesTravelBothWays) {
  auto bus = std::make_shared<sim::VirtualBus>();
  auto node = bus->attach();
  auto adapter = sim::SlcanAdapterSim::start();
  ASSERT_TRUE(adapter);
  (*adapter)->attach(bus);
  auto driver = UsbCanDriver::open((*adapter)->port_name(), 6, relaxed);
  ASSERT_TRUE(driver);

  const std::uint8_t request[] = {0x40, 0x00, 0x10, 0x00};
  ASSERT_TRUE((*driver)->send(CanFrame::make(0x601, request)));
  auto seen = node->receive_until(Clock::now() + 10s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, CanFrame::make(0x601, request));

  const std::uint8_t answer[] = {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00};
  node->send(CanFrame::make(0x581, answer));
  auto got = receive_within(**driver);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, CanFrame::make(0x581, answer));
}

TEST_F(UsbCanDriverTest, TheWaitingReceiveEndsOnAFrameOrAStop) {
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return driver->receive_until(Clock::now() + 60s, stop.get_token()); });
  const std::uint8_t data[] = {7};
  ASSERT_TRUE(sim->inject(CanFrame::make(0x181, data)));
  auto got = waiting.get();
  ASSERT_TRUE(got) << fmt::format("{}", got.error());
  EXPECT_EQ(*got, CanFrame::make(0x181, data));

  const auto start = Clock::now();
  waiting = std::async(std::launch::async, [&] { return driver->receive_until(Clock::now() + 60s, stop.get_token()); });
  common::request_stop(stop);
  got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_LT(Clock::now() - start, 30s);

  auto quiet = driver->receive_until(Clock::now() + 10ms, {});  // the deadline
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet);
}

TEST_F(UsbCanDriverTest, AnUnpluggedAdapterIsAnErrorOfEveryReceiveAndSend) {
  auto waiting = std::async(std::launch::async, [&] { return driver->receive_until(Clock::now() + 60s, {}); });
  const auto start = Clock::now();
  sim->unplug();
  auto gone = waiting.get();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is<DriverError::CanUsb>());
  EXPECT_TRUE(fmt::format("{}", gone.error()).starts_with("CanUsb(Io(Os { code: ")) << fmt::format("{}", gone.error());
  EXPECT_LT(Clock::now() - start, 30s);
  auto polled = driver->receive();
  ASSERT_FALSE(polled);
  EXPECT_EQ(fmt::format("{}", polled.error()), fmt::format("{}", gone.error()));
  auto sent = driver->send(CanFrame::make(0x1, {}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(fmt::format("{}", sent.error()), fmt::format("{}", gone.error()));
}

TEST_F(UsbCanDriverTest, CloseChannelLeavesTheBus) {
  ASSERT_TRUE(sim->channel_open());
  EXPECT_TRUE(driver->close_channel());
  EXPECT_FALSE(sim->channel_open());
  auto again = driver->close_channel();  // already closed: the adapter refuses
  ASSERT_FALSE(again);
  EXPECT_EQ(fmt::format("{}", again.error()), "CanUsb(ErrorResponse)");
}

}  // namespace
}  // namespace drivers
