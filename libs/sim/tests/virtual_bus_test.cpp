/*
 * Checks the in-memory bus and the driver built on it: who receives a frame, in what order, how
 * long sending takes and what ends a wait. Most tests attach ports to a fresh bus, send from one
 * and read from the others, either by polling a queue or through a callback. The driver tests add
 * injected failures and stop requests, with a plain port as the peer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/stop.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

drivers::CanFrame frame(std::uint32_t id, std::uint8_t byte) { return drivers::CanFrame::make(id, std::vector<std::uint8_t>{byte}); }

TEST(VirtualBus, FrameReachesEveryOtherPortButNotItsSender) {
  auto bus = std::make_shared<VirtualBus>();
  auto a = bus->attach();
  auto b = bus->attach();
  std::optional<std::shared_ptr<BusPort>> gone = bus->attach();
  auto c = bus->attach();
  // The arrow reaches through the optional, so this resets the shared pointer inside it and gives
  // up the test's hold on the port.
  gone->reset();  // a dropped attachment is simply left out
  a->send(frame(0x181, 1));
  EXPECT_EQ(b->try_receive(), frame(0x181, 1));
  EXPECT_EQ(c->try_receive(), frame(0x181, 1));
  EXPECT_FALSE(a->try_receive());
  // The count is per frame sent, not per port reached.
  EXPECT_EQ(bus->frames_sent(), 1U);
}

TEST(VirtualBus, EveryPortSeesTheSameOrderUnderConcurrentSenders) {
  auto bus = std::make_shared<VirtualBus>();
  auto x = bus->attach();
  auto y = bus->attach();
  auto r1 = bus->attach();
  std::vector<drivers::CanFrame> pushed;  // r2 takes push delivery, which may send in turn
  auto r2 = bus->attach();
  bool replied = false;
  // `pushed` has no lock, so this relies on the bus running the callback for one frame at a time
  // even with two sending threads.
  r2->set_on_frame([&](const drivers::CanFrame& f) {
    pushed.push_back(f);
    // The flag limits the callback to one reply, sent from inside delivery; a bus that held a
    // plain lock while calling back would deadlock here.
    if (f.id == 0x100 && !replied) {
      replied = true;
      r2->send(frame(0x300, 0));
    }
  });
  {
    // Both threads join at the end of this block, so all sending is over before the queue is
    // drained.
    std::jthread tx([&] { for (int i = 0; i < 500; ++i) x->send(frame(0x100, static_cast<std::uint8_t>(i))); });
    std::jthread ty([&] { for (int i = 0; i < 500; ++i) y->send(frame(0x200, static_cast<std::uint8_t>(i))); });
  }
  std::vector<drivers::CanFrame> queued;
  while (auto f = r1->try_receive()) queued.push_back(*f);
  ASSERT_EQ(queued.size(), 1001U);  // both senders and the frame r2 sent from its callback
  // r2 doesn't receive its own 0x300 frame, so that frame has to go before the two orders can be
  // compared.
  queued.erase(std::remove_if(queued.begin(), queued.end(), [](const auto& f) { return f.id == 0x300; }), queued.end());
  EXPECT_EQ(queued, pushed);
}

TEST(VirtualBus, ReceiveUntilWaitsForAFrameOrTheDeadline) {
  auto bus = std::make_shared<VirtualBus>();
  auto a = bus->attach();
  auto b = bus->attach();
  EXPECT_FALSE(b->receive_until(Clock::now() + 5ms));
  std::jthread later([&] {
    std::this_thread::sleep_for(5ms);
    a->send(frame(0x181, 9));
  });
  EXPECT_EQ(b->receive_until(Clock::now() + 5s), frame(0x181, 9));
}

TEST(VirtualBus, BitRateModelPacesFrames) {
  auto bus = std::make_shared<VirtualBus>(125000);
  const auto eight = drivers::CanFrame::make(0x181, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(bus->frame_time(eight), 888000ns);  // 111 bits at 125 kbit/s
  EXPECT_EQ(VirtualBus().frame_time(eight), 0ns);
  auto a = bus->attach();
  auto b = bus->attach();
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) a->send(eight);
  // Sending blocks for the time on the wire: 20 frames of 888 µs take at least 17.76 ms.
  EXPECT_GE(Clock::now() - start, 20 * 888000ns);
  EXPECT_EQ(b->pending(), 20U);
}

TEST(VirtualBusDriver, InjectedFailures) {
  auto bus = std::make_shared<VirtualBus>();
  VirtualBusDriver driver(bus);
  auto peer = bus->attach();
  peer->send(frame(0x181, 1));
  EXPECT_EQ(driver.receive().value(), frame(0x181, 1));
  // An empty queue is a success without a frame, not an error.
  EXPECT_EQ(driver.receive().value(), std::nullopt);
  driver.fail_receive(drivers::DriverError{drivers::DriverError::Simulated{"gone"}});
  EXPECT_FALSE(driver.receive());
  driver.fail_send(drivers::DriverError{drivers::DriverError::Simulated{"gone"}});
  EXPECT_FALSE(driver.send(frame(0x201, 1)));
  // The failed send put nothing on the bus.
  EXPECT_FALSE(peer->try_receive());
  driver.fail_send(std::nullopt);
  EXPECT_TRUE(driver.send(frame(0x201, 2)));
  EXPECT_EQ(peer->try_receive(), frame(0x201, 2));
}

TEST(VirtualBusDriver, TheWaitingReceiveEndsOnAFrameAFailureOrAStop) {
  auto bus = std::make_shared<VirtualBus>();
  VirtualBusDriver driver(bus);
  auto peer = bus->attach();
  const auto start = Clock::now();
  // Each wait runs on its own thread with a 60 s deadline. The default token has no stop state, so
  // only a frame or a failure can end such a wait early.
  const auto wait = [&](std::stop_token stop = {}) {
    return std::async(std::launch::async, [&driver, stop] { return driver.receive_until(Clock::now() + 60s, stop); });
  };

  // The frame may arrive before or after the receive has begun; either way it must end the wait.
  auto waiting = wait();
  peer->send(frame(0x181, 1));
  EXPECT_EQ(waiting.get().value(), frame(0x181, 1));

  std::stop_source stop;
  waiting = wait(stop.get_token());
  common::request_stop(stop);
  // A stop looks like a deadline that passed: a value without a frame, not an error.
  EXPECT_EQ(waiting.get().value(), std::nullopt);

  waiting = wait();
  driver.fail_receive(drivers::DriverError{drivers::DriverError::Simulated{"gone"}});
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<drivers::DriverError::Simulated>());
  EXPECT_FALSE(driver.receive_until(Clock::now() + 60s, {}));  // and at once from then on
  // Half of one 60 s deadline, so a single wait that ran to its end would fail the test.
  EXPECT_LT(Clock::now() - start, 30s);
}

}  // namespace
}  // namespace sim
