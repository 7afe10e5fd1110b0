#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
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

TEST(Bus, FilteredListenersQueueOnlyWhatTheyAccept) {
  SimBus s;
  Listener sdo5 = s.bus->subscribe(accept_ids({0x585, 0x7E4}));
  Listener node5 = s.bus->subscribe(accept_node(5));
  Listener all = s.bus->subscribe();
  const std::vector<drivers::CanFrame> traffic = {
      frame(0x185, {1}), frame(0x585, {0x60, 0, 0x20, 0, 0, 0, 0, 0}), frame(0x586, {2}), frame(0x7E4, {0x5E, 5}),
      frame(0x705, {5}), frame(0x080, {1}), frame(0x005, {}), frame(0x605, {3}), frame(0x1FFFFF85, {4})};
  for (int round = 0; round < 100; ++round)
    for (const auto& f : traffic) s.peer->send(f);
  // Delivery is in order: once the unfiltered listener has the last frame, the others have had
  // their chance at every frame.
  for (std::size_t i = 0; i < 100 * traffic.size(); ++i) ASSERT_TRUE(all.recv_for(10s)) << i;

  std::vector<std::uint32_t> ids;
  for (const auto& f : drain(sdo5)) ids.push_back(f.id);
  EXPECT_EQ(ids.size(), 200U);
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](std::uint32_t id) { return id == 0x585 || id == 0x7E4; }));
  // The node's own traffic (PDO, SDO both ways, heartbeat); not SYNC, not NMT, not node 6, not
  // an extended identifier whose low bits look like node 5.
  std::set<std::uint32_t> node_ids;
  std::size_t node_frames = 0;
  for (const auto& f : drain(node5)) {
    node_ids.insert(f.id);
    ++node_frames;
  }
  EXPECT_THAT(node_ids, ::testing::ElementsAre(0x185, 0x585, 0x605, 0x705));
  EXPECT_EQ(node_frames, 400U);
  EXPECT_EQ(s.bus->listener_count(), 3U);
}

TEST(Bus, FrameCountOfTheDriver) {
  SimBus s;
  Listener all = s.bus->subscribe();
  EXPECT_EQ(s.bus->frames_received(), 0U);
  ASSERT_TRUE(s.bus->send(canopen::CanOpenMessage::sync(1)));  // sent frames do not count
  s.peer->send(frame(0x181, {1}));
  s.peer->send(frame(0x7E6, {1}));  // undecodable frames count too
  ASSERT_TRUE(all.recv_for(10s));
  ASSERT_TRUE(all.recv_for(10s));
  EXPECT_EQ(s.bus->frames_received(), 2U);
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
