/*
 * Puts a MessageThread on a simulated CAN bus and checks what it answers, reports and logs for the
 * frames it receives. The fixture plays the device through a peer port; the thread's handlers push
 * Call values into a channel that the test drains with next_call(), while sent() returns frames
 * the thread put on the bus. A test has to call start() before it sends, since the subscription is
 * made there. Where silence is expected, a sync() or a wait first gives the thread time to handle
 * the frames.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "canopen_client/bus.hpp"
#include "common/channel.hpp"
#include "device_common/message_thread.hpp"
#include "logging/log.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace {

using namespace std::chrono_literals;
using device_common::MessageThread;
using logging::Level;

// Added to a function base this gives the CAN id: 0x280 + 0x21 = 0x2A1 for an alarm PDO of this
// node.
constexpr std::uint8_t node_id = 0x21;

struct Alarm {
  std::uint8_t id;
  bool active;
  friend bool operator==(const Alarm&, const Alarm&) = default;
};
struct Event {
  std::uint8_t code;
  friend bool operator==(const Event&, const Event&) = default;
};
struct Text {
  std::string line;
  friend bool operator==(const Text&, const Text&) = default;
};
// Keeps just the CAN id of the re-encoded message, so comparing two of them ignores the payload.
struct Other {
  std::uint32_t id;
  friend bool operator==(const Other&, const Other&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
using Call = std::variant<Alarm, Event, Text, Other, Stopped>;

drivers::CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> bytes) { return drivers::CanFrame::make(id, bytes); }

// A bus with the thread on it, a peer port playing the device, and the handlers' calls in a channel.
struct MessageThreadOnBus : ::testing::Test {
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scope{log};
  std::shared_ptr<sim::VirtualBus> vbus = std::make_shared<sim::VirtualBus>();
  std::shared_ptr<sim::VirtualBusDriver> driver = std::make_shared<sim::VirtualBusDriver>(vbus);
  std::shared_ptr<sim::BusPort> device = vbus->attach();
  std::shared_ptr<canopen_client::Bus> bus = canopen_client::Bus::create(driver);
  std::pair<common::Sender<Call>, common::Receiver<Call>> calls = common::channel<Call>();
  // Declared last so that it is destroyed first, while the bus and the channel's receiver still
  // exist.
  std::unique_ptr<MessageThread> thread;

  // The thread listens unfiltered, so its own node-id check is what keeps other nodes out.
  void start(std::chrono::milliseconds heartbeat_limit = 2s) {
    thread = std::make_unique<MessageThread>(
        bus, bus->subscribe(), MessageThread::Config{node_id, heartbeat_limit, "dev::pdo", "dev::heartbeat"});
    auto tx = calls.first;
    thread->start({.alarm = [tx](std::uint8_t id, bool active) { (void)tx.send(Alarm{id, active}); },
                   .event = [tx](std::uint8_t code) { (void)tx.send(Event{code}); },
                   .text = [tx](const std::string& line) { (void)tx.send(Text{line}); },
                   .other = [tx](const canopen::NodeMessage& m) {
                     (void)tx.send(Other{canopen::encode({canopen::CanOpenMessage::Node{node_id, m}}).value().id});
                   },
                   .stopped = [tx] { (void)tx.send(Stopped{}); }});
  }
  Call next_call() {
    // ADD_FAILURE is used below because ASSERT_* needs a void function; the Stopped returned then
    // just lets the test go on to its own comparison.
    auto call = calls.second.recv_for(5s);
    if (!call) {
      ADD_FAILURE() << "no handler call";
      return Stopped{};
    }
    return *call;
  }
  // The next frame the tool sent (or nothing within the wait).
  std::optional<drivers::CanFrame> sent(std::chrono::milliseconds wait = 5s) {
    return device->receive_until(std::chrono::steady_clock::now() + wait);
  }
  // A PDO1 of the node: once its `other` call arrives, everything sent before it was handled.
  void sync() {
    // Relies on the thread handling frames in the order they were sent. An unexpected handler call
    // from an earlier frame would leave the channel first and fail the comparison, so sync()
    // catches stray calls too.
    device->send(frame(0x180 + node_id, {0xEE}));
    EXPECT_EQ(next_call(), Call(Other{0x180 + node_id}));
  }
};

TEST_F(MessageThreadOnBus, AlarmAndEventPdosAreAcknowledgedThenPassedOn) {
  start();
  // The first byte, 0x01, comes back in the acknowledgement; the second becomes alarm id 3, and
  // the third, 0x00, arrives here as active = true.
  device->send(frame(0x280 + node_id, {0x01, 0x03, 0x00}));
  const auto ack = sent();
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, frame(0x300 + node_id, {0x01}));
  EXPECT_EQ(next_call(), Call(Alarm{3, true}));

  // Here 0x07 is both the acknowledged byte and the event code, while 0x02 shows up in the log.
  device->send(frame(0x380 + node_id, {0x07, 0x02}));
  const auto event_ack = sent();
  ASSERT_TRUE(event_ack);
  EXPECT_EQ(*event_ack, frame(0x400 + node_id, {0x07}));
  EXPECT_EQ(next_call(), Call(Event{7}));
  EXPECT_TRUE(log->contains(Level::Info, "dev::pdo", "PDO3 event idx 2"));
}

TEST_F(MessageThreadOnBus, ShortPdosAreLoggedAndNotAcknowledged) {
  start();
  device->send(frame(0x280 + node_id, {0x01, 0x03}));
  device->send(frame(0x380 + node_id, {0x07}));
  sync();
  EXPECT_TRUE(log->contains(Level::Error, "dev::pdo", "Invalid PDO2 (alarm) length"));
  EXPECT_TRUE(log->contains(Level::Error, "dev::pdo", "Invalid PDO3 (event) length"));
  EXPECT_FALSE(sent(0ms)) << "nothing acknowledged";
  EXPECT_FALSE(calls.second.try_recv());
}

TEST_F(MessageThreadOnBus, TextPdosBecomeLines) {
  start();
  // Text is collected across frames until CR LF: "AB" and "C" join to "ABC", and the "D" behind
  // the line end waits for the next CR LF.
  device->send(frame(0x480 + node_id, {0x41, 0x42}));
  device->send(frame(0x480 + node_id, {0x43, 0x0D, 0x0A, 0x44}));
  device->send(frame(0x480 + node_id, {0x0D, 0x0A}));
  EXPECT_EQ(next_call(), Call(Text{"ABC"}));
  EXPECT_EQ(next_call(), Call(Text{"D"}));
}

TEST_F(MessageThreadOnBus, EveryNonOperationalHeartbeatIsAnsweredWithStartNode) {
  start();
  const auto start_node = frame(0x000, {0x01, node_id});
  // 0x7F comes twice to show that the answer does not depend on a change of state.
  for (const std::uint8_t state : std::vector<std::uint8_t>{0x7F, 0x7F, 0x04, 0x00}) {  // pre-operational twice, stopped, boot-up
    device->send(frame(0x700 + node_id, {state}));
    const auto start = sent();
    ASSERT_TRUE(start) << int{state};
    EXPECT_EQ(*start, start_node);
  }
  device->send(frame(0x700 + node_id, {0x05}));
  sync();
  EXPECT_FALSE(sent(0ms)) << "an operational node is left alone";
  EXPECT_TRUE(log->contains(Level::Info, "dev::heartbeat", "Detected nmt state: PreOperational, switching to Operational"));
  EXPECT_TRUE(log->contains(Level::Info, "dev::heartbeat", "Detected nmt state: Stopped, switching to Operational"));
}

TEST_F(MessageThreadOnBus, OtherNodesChangeNothing) {
  start(20ms);
  device->send(frame(0x700 + node_id, {0x7F}));  // arms the heartbeat watch
  // The StartNode shows that the heartbeat was handled, so the sleep below starts after the watch
  // was armed.
  ASSERT_TRUE(sent());
  std::this_thread::sleep_for(30ms);  // the watch's limit passes
  for (const std::uint32_t other : {0x22U, 0x01U}) {
    device->send(frame(0x280 + other, {0x01, 0x03, 0x00}));
    device->send(frame(0x380 + other, {0x07, 0x02}));
    // Ends in CR LF, so a thread that took it for its own would deliver a Text call.
    device->send(frame(0x480 + other, {0x41, 0x0D, 0x0A}));
    device->send(frame(0x700 + other, {0x7F}));
  }
  device->send(frame(0x080, {0x01}));  // SYNC
  device->send(frame(0x281, {0x01}));  // not even a valid alarm PDO
  // Waits instead of calling sync(): that sends a message of the device itself, which would run
  // the watch before the log check below.
  EXPECT_FALSE(sent(50ms)) << "no acknowledgement and no StartNode for other nodes";
  EXPECT_FALSE(calls.second.try_recv());
  EXPECT_FALSE(log->contains(Level::Error, "dev::heartbeat", "Too much time without heartbeat!"))
      << "other nodes' messages do not run the watch";
  // The device's own next message does (its watch has run once the one after it is handled).
  sync();
  sync();
  EXPECT_TRUE(log->contains(Level::Error, "dev::heartbeat", "Too much time without heartbeat!"));
}

TEST_F(MessageThreadOnBus, HeartbeatGapIsReportedOncePerStartNode) {
  constexpr auto limit = 200ms;
  start(limit);
  const auto count = [&] {
    std::size_t n = 0;
    for (const auto& e : log->entries()) n += e.message == "Too much time without heartbeat!";
    return n;
  };
  // The 250 ms between these two messages exceed the 200 ms limit, yet no report is due because no
  // heartbeat has armed the watch.
  sync();
  std::this_thread::sleep_for(limit + 50ms);
  sync();
  EXPECT_EQ(count(), 0u) << "no StartNode was sent yet";

  // Taken before the send, so the time measured from it is at least the heartbeat's age as the
  // thread sees it.
  const auto heartbeat_sent = std::chrono::steady_clock::now();
  device->send(frame(0x700 + node_id, {0x7F}));
  ASSERT_TRUE(sent());
  sync();
  // Only checkable when the machine was quick enough for the heartbeat to still be fresh.
  if (std::chrono::steady_clock::now() - heartbeat_sent < limit) {
    EXPECT_EQ(count(), 0u) << "the heartbeat is fresh";
  }
  std::this_thread::sleep_for(limit + 50ms);
  // The first message after the gap triggers the report; the second makes sure that check has run
  // before the count is taken.
  sync();
  sync();
  EXPECT_EQ(count(), 1u);
}

TEST_F(MessageThreadOnBus, ReleaseStopsTheThreadAndAGoneBusEndsIt) {
  start();
  thread.reset();
  EXPECT_EQ(next_call(), Call(Stopped{}));

  start();
  // The failed receive ends the subscription, which the thread sees as Disconnected.
  driver->fail_receive(drivers::DriverError{drivers::DriverError::Simulated{"unplugged"}});
  // Polls the log because the thread makes no handler call when it ends this way.
  ASSERT_TRUE([&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log->contains(Level::Error, "dev::pdo", "Error receiving frames ChannelTimeoutError(Disconnected)"))
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }());
  thread.reset();
  EXPECT_FALSE(calls.second.try_recv()) << "an ended thread reports no stop";
}

}  // namespace
