#pragma once

// The message thread of a device: everything the device sends on its own. Alarm PDOs (PDO2) and
// event PDOs (PDO3) are acknowledged with their first byte (PDO2/PDO3 consume) and passed on;
// the text stream (PDO4) is cut into lines; a heartbeat that reports any state but Operational is
// answered with an NMT StartNode for the device; other messages of the device go to `other`. A
// StartNode or an acknowledgement that cannot be sent is logged and the thread goes on: the next
// heartbeat gets its StartNode, the next PDO its acknowledgement.
//
// After every message of the device (not after other nodes' messages) the heartbeat watch runs:
// once a StartNode has been sent, a heartbeat gap of `heartbeat_limit` or more is logged once as
// "Too much time without heartbeat!".
//
// The thread waits for frames on the device's own listener; a stop request (the owner letting go)
// ends the wait, then `stopped` is called. A closed listener (the bus is gone) ends the thread with
// "Error receiving frames {}".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "canopen/message.hpp"
#include "canopen_client/bus.hpp"
#include "common/stop.hpp"
#include "device_common/text_stream.hpp"

namespace device_common {

class MessageThread {
 public:
  using Clock = std::chrono::steady_clock;

  struct Config {
    std::uint8_t node_id = 0;
    std::chrono::milliseconds heartbeat_limit{2000};
    std::string pdo_target;        // PDO lines and receive failures
    std::string heartbeat_target;  // heartbeat and NMT lines
  };
  struct Handlers {
    std::function<void(std::uint8_t id, bool active)> alarm;  // after the acknowledgement
    std::function<void(std::uint8_t code)> event;             // after the acknowledgement
    std::function<void(const std::string& line)> text;
    std::function<void(const canopen::NodeMessage& message)> other;
    std::function<void()> stopped;
  };

  // `listener` should carry the device's frames (a node-filtered subscription).
  MessageThread(std::shared_ptr<canopen_client::Bus> bus, canopen_client::Listener listener, Config config);
  ~MessageThread();
  MessageThread(const MessageThread&) = delete;
  MessageThread& operator=(const MessageThread&) = delete;

  // Starts the thread (once).
  void start(Handlers handlers);
  // Asks the thread to end ...
  void request_stop() noexcept { common::request_stop(thread_); }
  // ... and waits for it.
  void stop();

  // When the last heartbeat came (the creation time until the first one).
  [[nodiscard]] Clock::time_point last_heartbeat() const;

 private:
  void run(const std::stop_token& stop, const Handlers& handlers);
  void dispatch(const canopen::NodeMessage& message, const Handlers& handlers);
  void on_heartbeat(canopen::NmtState state);
  void acknowledge(const canopen::CanOpenMessage& ack);
  void watch_heartbeat();

  std::shared_ptr<canopen_client::Bus> bus_;
  canopen_client::Listener listener_;
  const Config config_;
  TextStream text_;  // the thread's own

  mutable std::mutex heartbeat_mutex_;
  Clock::time_point last_heartbeat_;
  std::atomic<bool> heartbeat_flag_{false};  // set when a StartNode went out, cleared by the watch

  std::jthread thread_;  // last member
};

}  // namespace device_common
