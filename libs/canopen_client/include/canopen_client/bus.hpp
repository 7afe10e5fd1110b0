#pragma once

// The shared bus: owns one open CAN driver, reads every frame from it on a receive thread and
// copies each to every listener; sends encoded CANopen messages and copies each sent frame to
// the listeners of sent frames.
//
//   auto bus = canopen_client::Bus::create(driver);
//   canopen_client::Listener rx = bus->subscribe();       // frames received from now on
//   bus->send(message);                                    // encode, driver send, copy to sent listeners
//   auto msg = canopen_client::recv_message(rx);           // next decodable message within 10 ms
//
// The receive thread ends when the last holder lets the bus go (the driver is released with the
// bus), or at the first driver receive error, which it logs once; every listener is then closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "canopen/message.hpp"
#include "canopen_client/error.hpp"
#include "common/channel.hpp"
#include "drivers/can_frame.hpp"
#include "drivers/driver.hpp"

namespace canopen_client {

// The receiving end of a bus subscription. Dropping it unsubscribes.
using Listener = common::Receiver<drivers::CanFrame>;

// A frame of the traffic with its direction, as one listener of both directions gets it.
struct TrafficFrame {
  drivers::CanFrame frame;
  bool sent = false;
};
using TrafficListener = common::Receiver<TrafficFrame>;

// Decides on the receive thread whether a frame goes to a listener. Must be quick and must not
// call back into the bus.
using FrameFilter = std::function<bool(const drivers::CanFrame&)>;

// Accepts the frames with one of these identifiers.
[[nodiscard]] FrameFilter accept_ids(std::vector<std::uint32_t> ids);
// Accepts the frames addressed to or sent by one node: identifiers 0x080..0x7FF whose low seven
// bits are the node id (EMCY, PDOs, SDO, heartbeat of that node).
[[nodiscard]] FrameFilter accept_node(std::uint8_t node_id);

class Bus {
 public:
  static constexpr std::chrono::milliseconds default_timeout{200};
  // Longest single wait of the receive thread on the driver (a stop request ends it sooner).
  static constexpr std::chrono::milliseconds receive_wait{100};

  // Starts the receive thread. The bus is always shared: pages, nodes and workers hold it.
  [[nodiscard]] static std::shared_ptr<Bus> create(std::shared_ptr<drivers::CanDriver> driver);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Encodes and sends; on success copies the frame to the sent-frame listeners. A driver failure
  // gives `Driver` and copies nothing; a message for a node id outside 1..127 gives
  // `InvalidNodeId` and sends nothing. Callable from any thread.
  tl::expected<void, ClientError> send(const canopen::CanOpenMessage& message);

  // A listener of the frames received from now on.
  [[nodiscard]] Listener subscribe();
  // A listener of the received frames that `filter` accepts; the others never reach its queue.
  [[nodiscard]] Listener subscribe(FrameFilter filter);
  // A listener of the frames sent through this bus from now on.
  [[nodiscard]] Listener subscribe_sent();
  // One listener of both: the frames received and the frames sent from now on, each with its
  // direction, in the order the bus handled them (recordings, analysis of the traffic).
  [[nodiscard]] TrafficListener subscribe_traffic();

  // Default SDO and LSS time-out of the nodes made on this bus: 200 ms unless set. A node keeps
  // the SDO time-out it was made with; setting it changes the LSS waits of the nodes made after.
  [[nodiscard]] std::chrono::milliseconds timeout() const noexcept {
    return std::chrono::milliseconds(timeout_ms_.load(std::memory_order_relaxed));
  }
  void set_timeout(std::chrono::milliseconds timeout) noexcept {
    timeout_ms_.store(timeout.count(), std::memory_order_relaxed);
  }

  // Frames received from the driver so far. None after a transfer timed out usually means that
  // nothing is on the bus at this bit rate.
  [[nodiscard]] std::uint64_t frames_received() const noexcept { return frames_received_.load(); }

  // False once the receive thread has stopped at a driver error.
  [[nodiscard]] bool receiving() const noexcept { return receiving_.load(); }

  // Listeners currently in the two lists (dead ones are dropped at the next frame).
  [[nodiscard]] std::size_t listener_count() const;
  [[nodiscard]] std::size_t sent_listener_count() const;

 private:
  struct ListenerList {
    struct Entry {
      common::Sender<drivers::CanFrame> sender;
      FrameFilter filter;  // empty: every frame
    };
    mutable std::mutex mutex;
    std::vector<Entry> senders;
    std::vector<common::Sender<TrafficFrame>> traffic;
    bool closed = false;
    bool sent = false;  // the list of sent frames
    Listener add(FrameFilter filter = {});
    void add_traffic(common::Sender<TrafficFrame> sender);
    // Drops every sender: the listeners see `Disconnected` once drained.
    void close();
    void deliver(const drivers::CanFrame& frame);
  };

  explicit Bus(std::shared_ptr<drivers::CanDriver> driver);
  void run(std::stop_token stop);

  std::shared_ptr<drivers::CanDriver> driver_;
  // Held by a send from the driver's send to the copy for the listeners, and by the receive thread
  // while it delivers: a received frame never overtakes the sent frame it answers.
  std::mutex order_mutex_;
  ListenerList listeners_;
  ListenerList sent_listeners_;
  std::atomic<std::chrono::milliseconds::rep> timeout_ms_{default_timeout.count()};
  std::atomic<bool> receiving_{true};
  std::atomic<std::uint64_t> frames_received_{0};
  std::jthread thread_;  // last member: stopped and joined before the others go
};

// Waits up to 10 ms for the next frame that decodes, skipping those that do not: the message,
// `Timeout`, or `ChannelTimeoutError(Disconnected)` when the bus is gone.
tl::expected<canopen::CanOpenMessage, ClientError> recv_message(Listener& listener);

}  // namespace canopen_client
