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
// bus), or at the first driver receive error, which it logs once.

#include <atomic>
#include <chrono>
#include <condition_variable>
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

class Bus {
 public:
  static constexpr std::chrono::milliseconds default_timeout{200};
  // Pause of the receive thread between two turns; each turn takes every frame the driver has.
  static constexpr std::chrono::milliseconds poll_interval{1};

  // Starts the receive thread. The bus is always shared: pages, nodes and workers hold it.
  [[nodiscard]] static std::shared_ptr<Bus> create(std::shared_ptr<drivers::CanDriver> driver);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Encodes and sends; on success copies the frame to the sent-frame listeners. A driver failure
  // gives `Driver` and copies nothing. Callable from any thread.
  tl::expected<void, ClientError> send(const canopen::CanOpenMessage& message);

  // A listener of the frames received from now on.
  [[nodiscard]] Listener subscribe();
  // A listener of the frames sent through this bus from now on.
  [[nodiscard]] Listener subscribe_sent();

  // Default SDO and LSS time-out of the nodes made on this bus.
  [[nodiscard]] std::chrono::milliseconds timeout() const noexcept { return timeout_; }

  // False once the receive thread has stopped at a driver error.
  [[nodiscard]] bool receiving() const noexcept { return receiving_.load(); }

  // Listeners currently in the two lists (dead ones are dropped at the next frame).
  [[nodiscard]] std::size_t listener_count() const;
  [[nodiscard]] std::size_t sent_listener_count() const;

 private:
  struct ListenerList {
    mutable std::mutex mutex;
    std::vector<common::Sender<drivers::CanFrame>> senders;
    Listener add();
    void deliver(const drivers::CanFrame& frame);
  };

  explicit Bus(std::shared_ptr<drivers::CanDriver> driver);
  void run(std::stop_token stop);

  std::shared_ptr<drivers::CanDriver> driver_;
  ListenerList listeners_;
  ListenerList sent_listeners_;
  std::chrono::milliseconds timeout_ = default_timeout;
  std::atomic<bool> receiving_{true};
  std::mutex sleep_mutex_;
  std::condition_variable_any sleep_;
  std::jthread thread_;  // last member: stopped and joined before the others go
};

// Waits up to 10 ms for the next frame that decodes, skipping those that do not: the message,
// `Timeout`, or `ChannelTimeoutError(Disconnected)` when the bus is gone.
tl::expected<canopen::CanOpenMessage, ClientError> recv_message(Listener& listener);

}  // namespace canopen_client
