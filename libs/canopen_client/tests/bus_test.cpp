#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "logging/log.hpp"
#include "sim_fixture.hpp"

namespace canopen_client {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Bus, ListenersGetOnlyFramesReceivedAfterSubscribing) {
  SimBus s;
  Listener early = s.bus->subscribe();
  s.peer->send(frame(0x181, {1}));
  ASSERT_TRUE(early.recv_for(1s));
  Listener late = s.bus->subscribe();
  s.peer->send(frame(0x181, {2}));
  EXPECT_EQ(early.recv_for(1s)->data[0], 2);
  const auto got = late.recv_for(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data[0], 2);  // not the frame from before it subscribed
  EXPECT_FALSE(late.try_recv());
}

TEST(Bus, DeadListenerIsDroppedAtTheNextFrameOthersStillServed) {
  SimBus s;
  Listener first = s.bus->subscribe();
  std::optional<Listener> dropped = s.bus->subscribe();
  Listener last = s.bus->subscribe();
  ASSERT_EQ(s.bus->listener_count(), 3U);
  dropped.reset();
  s.peer->send(frame(0x181, {7}));
  EXPECT_EQ(first.recv_for(1s)->data[0], 7);
  EXPECT_EQ(last.recv_for(1s)->data[0], 7);
  EXPECT_EQ(s.bus->listener_count(), 2U);
}

TEST(Bus, SendCopiesToSentListenersOnlyOnSuccess) {
  SimBus s;
  Listener sent = s.bus->subscribe_sent();
  Listener received = s.bus->subscribe();
  ASSERT_TRUE(s.bus->send(canopen::CanOpenMessage::nmt(canopen::NmtCommand::StartNode, 5)));
  const auto copy = sent.recv_for(1s);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, frame(0x000, {0x01, 0x05}));
  const auto on_wire = s.peer->receive_until(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(on_wire);
  EXPECT_EQ(*on_wire, *copy);

  s.driver->fail_send(drivers::DriverError{drivers::DriverError::Simulated{"unplugged"}});
  const auto failed = s.bus->send(canopen::CanOpenMessage::nmt(canopen::NmtCommand::StopNode, 5));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<ClientError::Driver>());
  EXPECT_FALSE(sent.try_recv());
  EXPECT_FALSE(received.try_recv());  // the bus never loops its own frames back
}

TEST(Bus, DriverErrorClosesListenersStopsDeliveryForGoodAndIsLoggedOnce) {
  auto capture = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped(capture);
  SimBus s;
  Listener listener = s.bus->subscribe();
  const drivers::DriverError error{drivers::DriverError::Simulated{"adapter gone"}};
  s.driver->fail_receive(error);
  while (s.bus->receiving()) std::this_thread::sleep_for(1ms);
  s.driver->fail_receive(std::nullopt);  // even a recovered driver is not read again
  s.peer->send(frame(0x181, {1}));
  // The waiting listener and one made afterwards are told at once instead of timing out.
  EXPECT_EQ(listener.recv_for(10s).error(), common::RecvError::Disconnected);
  Listener late = s.bus->subscribe();
  EXPECT_EQ(late.recv_for(10s).error(), common::RecvError::Disconnected);

  const auto text = fmt::format("Driver error: {}", error);
  EXPECT_TRUE(capture->contains(logging::Level::Error, "canopen_client", text));
  const auto entries = capture->entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& e) { return e.message.starts_with("Driver error: "); }),
            1);
  EXPECT_TRUE(s.bus->send(canopen::CanOpenMessage::sync(1)));  // sending still works
}

TEST(Bus, RecvMessageTimesOutAfterTenMillisecondsSkippingUndecodableFrames) {
  SimBus s;
  Listener listener = s.bus->subscribe();
  auto start = std::chrono::steady_clock::now();
  auto quiet = recv_message(listener);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().is<ClientError::Timeout>());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);

  s.peer->send(frame(0x68A, {1}));  // function code 13: does not decode
  s.peer->send(frame(0x080, {}));   // SYNC without counter: does not decode
  EXPECT_TRUE(recv_message(listener).error().is<ClientError::Timeout>());

  s.peer->send(frame(0x68A, {1}));
  s.peer->send(frame(0x705, {0x05}));
  auto heartbeat = recv_message(listener);
  for (int i = 0; i < 100 && !heartbeat; ++i) heartbeat = recv_message(listener);  // slow sanitizer runs
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->node_id(), 5);
}

TEST(Bus, RecvMessageOnAClosedListenerIsDisconnected) {
  Listener orphan = [] {
    SimBus s;
    return s.bus->subscribe();
  }();
  const auto result = recv_message(orphan);
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt::format("{}", result.error()), "ChannelTimeoutError(Disconnected)");
}

TEST(Bus, LastHolderLettingGoStopsTheThreadAndReleasesTheDriver) {
  SimBus s;
  std::weak_ptr<sim::VirtualBusDriver> driver = s.driver;
  s.driver.reset();
  Listener listener = s.bus->subscribe();
  s.bus.reset();  // joins the receive thread; nothing else holds the driver
  EXPECT_TRUE(driver.expired());
  EXPECT_EQ(listener.try_recv().error(), common::RecvError::Disconnected);
}

}  // namespace
}  // namespace canopen_client
