#pragma once

// One open USB-CAN adapter: its serial port, the reader thread that waits for input, splits the
// incoming bytes into lines and routes them (answers to the waiting command, standard frames to a
// queue), and the blocking command exchange. A port that fails (adapter unplugged, read or write
// error) is recorded: waiting commands and receivers end at once with its error.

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
#include "common/stop.hpp"
#include "can_usb/protocol.hpp"
#include "can_usb/serial_port.hpp"

namespace can_usb {

struct AdapterSettings {
  // Longest wait for the answer to one command.
  std::chrono::milliseconds timeout{50};
  // Longest wait for each answer of the opening sequence. Longer than `timeout`: a machine under
  // load may not run the reader within 50 ms, and the opening happens once.
  std::chrono::milliseconds open_timeout{500};
  // Leave the bus ("C") when the adapter goes. The command-line tool does, so that the adapter
  // does not keep collecting frames for nobody; the pages leave the channel open.
  bool close_on_release = false;
};

class UsbCanAdapter {
 public:
  static constexpr std::uint32_t baud_rate = 115200;
  // The reader's longest wait for input; a safety net only (input and a stop end the wait at once).
  static constexpr std::chrono::milliseconds wake_period{100};
  // Most bytes the reader takes in one turn before it lets others at the queues.
  static constexpr std::size_t max_turn_bytes = 16 * LineReader::capacity;

  // Opens the port at 115200 baud, drops whatever the port received before, and brings the
  // adapter on the bus at the bit rate of `setup_digit` (0..8): two empty commands, close (Ok or
  // Error accepted), bit rate, open. On failure the half-made adapter is dropped: its reader ends
  // and the port closes.
  static tl::expected<std::unique_ptr<UsbCanAdapter>, CanUsbError> open(const std::string& port_name,
                                                                        std::uint8_t setup_digit,
                                                                        AdapterSettings settings = {});

  // Takes an open port, drops what it received so far and starts the reader thread; sends nothing.
  explicit UsbCanAdapter(SerialPort port, AdapterSettings settings = {});
  // Sends the close command when the settings ask for it; then stops and joins the reader
  // thread and closes the port.
  ~UsbCanAdapter();
  UsbCanAdapter(const UsbCanAdapter&) = delete;
  UsbCanAdapter& operator=(const UsbCanAdapter&) = delete;

  // Sends one command and gives the first answer that arrives after it, Timeout, or Io when the
  // port has failed. Commands run one at a time; a caller waits its turn.
  tl::expected<Response, CanUsbError> execute(const Command& command);
  // `execute`, then Ok is success, Error gives ErrorResponse, anything else UnmatchedResponse.
  tl::expected<void, CanUsbError> execute_expect_ok(const Command& command);
  // Leaves the bus: the close command, answered Ok.
  tl::expected<void, CanUsbError> close_channel();

  // Never waits: the oldest received standard frame not yet taken.
  std::optional<StandardFrame> take_frame();
  // Waits until a frame is there (the oldest), the deadline passes or a stop is requested
  // (nothing), or the port has failed and every frame received before has been taken (Io).
  tl::expected<std::optional<StandardFrame>, CanUsbError> take_frame_until(
      std::chrono::steady_clock::time_point deadline, const std::stop_token& stop);
  // The failure of the port, once it has failed; the adapter is then of no further use.
  [[nodiscard]] std::optional<IoError> failure() const;

  [[nodiscard]] const AdapterSettings& settings() const noexcept { return settings_; }

 private:
  // One command exchange with its own time-out. `skip_unknown` passes over answers that are no
  // known answer (the rest of a line cut off when the port was opened).
  tl::expected<Response, CanUsbError> exchange(const Command& command, std::chrono::milliseconds timeout,
                                               bool skip_unknown = false);
  void run(const std::stop_token& stop);
  struct Turn {
    bool answered = false;
    bool framed = false;
    std::optional<IoError> error;
  };
  // Reads what the port holds (up to max_turn_bytes) and routes every complete line.
  Turn read_turn();
  Turn read_locked();  // the same, with the state lock held
  // Records the port's failure (the first one only) and wakes every waiter.
  void fail(const IoError& error);

  const AdapterSettings settings_;

  std::mutex command_lock_;  // one command exchange at a time; taken before state_lock_

  // The port is set at construction and never replaced: the reader waits on it without the state
  // lock; reads (by the reader, or by a command at its deadline) and writes hold the state lock.
  SerialPort port_;

  mutable std::mutex state_lock_;
  std::condition_variable answer_signal_;
  common::StopWait frame_signal_;  // waits that a stop request can end
  // Guarded by state_lock_:
  LineReader lines_;
  std::optional<Response> answer_;
  std::deque<StandardFrame> received_;
  std::optional<IoError> failure_;

  std::jthread reader_;  // last: starts after everything it uses exists
};

}  // namespace can_usb
