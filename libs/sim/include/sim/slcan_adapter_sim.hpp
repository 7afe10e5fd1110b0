#pragma once

// A simulated USB-CAN adapter: plays the adapter's side of the ASCII serial-line protocol on the
// master of a pseudo-terminal, while the program under test opens the slave as its serial port.
// It answers every command as the adapter does, acknowledges sent frames with "z", and emits
// frames from the bus as "t" lines (with a time stamp when switched on). Faults on request: stay
// silent, answer everything with a bell, split every line across two reads, send raw bytes, be
// unplugged.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "drivers/can_frame.hpp"

namespace sim {

class VirtualBus;

class SlcanAdapterSim {
 public:
  // Given a command line (without its carriage return), the exact bytes to answer, or nothing to
  // let the simulated adapter answer as usual.
  using Responder = std::function<std::optional<std::string>(std::string_view command)>;

  // Opens a pseudo-terminal and starts the device thread.
  static tl::expected<std::unique_ptr<SlcanAdapterSim>, std::error_code> start();
  ~SlcanAdapterSim();
  SlcanAdapterSim(const SlcanAdapterSim&) = delete;
  SlcanAdapterSim& operator=(const SlcanAdapterSim&) = delete;

  // The serial port to open (the slave of the pseudo-terminal).
  [[nodiscard]] const std::string& port_name() const noexcept;

  // Called on the device thread with every standard frame the tool sends while the channel is open.
  void set_on_transmit(std::function<void(const drivers::CanFrame&)> on_transmit);
  // A frame from the bus: emitted as a "t" line when the channel is open (else dropped, as by the
  // adapter); true when emitted. Any thread; never blocks.
  bool inject(const drivers::CanFrame& frame);
  // Connects the adapter to a virtual bus: frames the tool sends go on the bus, frames of the
  // other attachments are injected. Replaces earlier hooks; lasts until detach or destruction.
  void attach(const std::shared_ptr<VirtualBus>& bus);
  void detach();

  // Faults.
  void set_silent(bool silent);          // read commands, answer nothing, send nothing
  void set_answer_bell(bool bell);       // answer every command with a bell
  void set_split_lines(bool split);      // write every line in two pieces, each a few milliseconds apart
  void set_responder(Responder responder);  // scripted answers (empty function: none)
  void send_raw(std::string_view bytes);    // garbage, stray answers, hand-made lines
  // Pulls the cable: closes the pseudo-terminal, so that the tool's port hangs up. Returns once it
  // is closed; the simulated adapter then neither reads nor writes.
  void unplug();

  // Settings the tool would otherwise change by command.
  void set_timestamps(bool on);
  void set_status(std::uint8_t status);

  // What happened so far.
  [[nodiscard]] std::vector<std::string> commands() const;  // command lines received, oldest first
  [[nodiscard]] bool channel_open() const;
  [[nodiscard]] std::optional<std::uint8_t> bit_rate_digit() const;
  [[nodiscard]] std::uint64_t frames_transmitted() const;  // standard frames acknowledged

  struct Core;  // shared with the device thread and the bus hooks

 private:
  explicit SlcanAdapterSim(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
  std::jthread thread_;
};

}  // namespace sim
