#pragma once

// Requests a stop once a node's answer to a write has reached the tool, for tests of what a stop
// does right after a step went through:
//
//   std::stop_source stop;
//   peltagui::testing::StopAfterWriteAnswer after_start(*bus, *port, node_id, 0x5000, 3, stop);
//   update(..., options_with(stop.get_token()));
//
// The answer must be in the hands of the transfer that asked, not merely on the wire, or the stop
// may cancel that transfer instead. The client's bus delivers frames to its listeners in bus order,
// so once the answer is seen, a marker frame sent on the bus reaches this listener only after the
// answer reached every other one; the stop is requested then.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "canopen_client/bus.hpp"
#include "common/stop.hpp"
#include "drivers/can_frame.hpp"
#include "sim/virtual_bus.hpp"

namespace peltagui::testing {

class StopAfterWriteAnswer {
 public:
  StopAfterWriteAnswer(canopen_client::Bus& bus, sim::BusPort& port, std::uint8_t node_id, std::uint16_t index,
                       std::uint8_t subindex, std::stop_source stop)
      : seen_(bus.subscribe()),
        thread_([this, &port, node_id, index, subindex, stop](std::stop_token done) mutable {
          run(done, port, node_id, index, subindex, stop);
        }) {}

 private:
  // An identifier no node of the tests uses (between the heartbeats and the LSS services).
  static constexpr std::uint32_t marker_id = 0x7F0;

  void run(const std::stop_token& done, sim::BusPort& port, std::uint8_t node_id, std::uint16_t index,
           std::uint8_t subindex, std::stop_source& stop) {
    bool answered = false;
    while (!done.stop_requested()) {
      auto frame = seen_.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100), done);
      if (!frame) continue;
      // The download response: 0x60, then the index (little-endian) and the subindex.
      if (!answered && frame->id == 0x580U + node_id && frame->len >= 4 && frame->data[0] == 0x60 &&
          frame->data[1] == (index & 0xFFU) && frame->data[2] == (index >> 8U) && frame->data[3] == subindex) {
        answered = true;
        port.send(drivers::CanFrame{.id = marker_id, .len = 0, .data = {}});
      } else if (answered && frame->id == marker_id) {
        common::request_stop(stop);
        return;
      }
    }
  }

  canopen_client::Listener seen_;
  std::jthread thread_;  // last: it uses the listener
};

}  // namespace peltagui::testing
