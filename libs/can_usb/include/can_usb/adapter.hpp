#pragma once

// One open USB-CAN adapter: its serial port, the reader thread that splits the incoming bytes
// into lines and routes them (answers to the waiting command, standard frames to a queue), and
// the blocking command exchange.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include "can_usb/error.hpp"
#include "can_usb/protocol.hpp"
#include "can_usb/serial_port.hpp"

namespace can_usb {

class UsbCanAdapter {
 public:
  static constexpr std::uint32_t baud_rate = 115200;
  // Longest wait for the answer to one command.
  static constexpr std::chrono::milliseconds timeout{50};
  // The reader signals waiting commands at least this often, answer or not.
  static constexpr std::chrono::milliseconds wake_period{100};
  // Pause between two reader turns.
  static constexpr std::chrono::milliseconds turn_period{1};

  // Opens the port at 115200 baud and brings the adapter on the bus at the bit rate of
  // `setup_digit` (0..8): two empty commands, close (Ok or Error accepted), bit rate, open.
  // On failure the half-made adapter is dropped: its reader ends and the port closes.
  static tl::expected<std::unique_ptr<UsbCanAdapter>, CanUsbError> open(const std::string& port_name,
                                                                        std::uint8_t setup_digit);

  // Takes an open port and starts the reader thread; sends nothing.
  explicit UsbCanAdapter(SerialPort port);
  // Stops and joins the reader thread, then closes the port. Sends nothing to the adapter.
  ~UsbCanAdapter();
  UsbCanAdapter(const UsbCanAdapter&) = delete;
  UsbCanAdapter& operator=(const UsbCanAdapter&) = delete;

  // Sends one command and gives the first answer that arrives after it, or Timeout. Commands run
  // one at a time; a caller waits its turn.
  tl::expected<Response, CanUsbError> execute(const Command& command);
  // `execute`, then Ok is success, Error gives ErrorResponse, anything else UnmatchedResponse.
  tl::expected<void, CanUsbError> execute_expect_ok(const Command& command);
  // Never waits: the oldest received standard frame not yet taken.
  std::optional<StandardFrame> take_frame();

 private:
  void run(const std::stop_token& stop);
  // One turn of the reader; true when it routed an answer.
  bool read_turn();

  std::mutex command_lock_;  // one command exchange at a time; taken before state_lock_

  std::mutex state_lock_;
  std::condition_variable answer_signal_;
  // Guarded by state_lock_:
  SerialPort port_;
  std::optional<Response> answer_;
  std::deque<StandardFrame> received_;
  LineReader lines_;
  bool port_failing_ = false;  // to log a failing port once, not every turn

  std::jthread reader_;  // last: starts after everything it uses exists
};

}  // namespace can_usb
