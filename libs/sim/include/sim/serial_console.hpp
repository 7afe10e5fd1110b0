#pragma once

// A simulated serial device for the demo mode's serial terminal: a small line console on the
// master side of a pseudo-terminal, whose slave path is opened like /dev/ttyUSB0.
//
//   auto console = sim::SerialConsole::start();   // fails where there are no pseudo-terminals
//   open (*console)->port_name() at any baud rate, send "help\r", read the answer
//
// It echoes what it receives, answers each line ended by CR or LF, and prompts with "> ":
// "help" lists the commands, "version" names the console, "echo TEXT" sends TEXT back, "uptime"
// the seconds since it started; any other line gets "Unknown command: LINE". A line longer than
// `max_line` bytes is answered "Line too long" and dropped.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <tl/expected.hpp>

namespace sim {

class SerialConsole {
 public:
  static constexpr std::size_t max_line = 256;
  static constexpr std::string_view banner = "PeltaGUI demo console. Type help.\r\n> ";

  // Opens the pseudo-terminal and starts the console's thread.
  static tl::expected<std::unique_ptr<SerialConsole>, std::error_code> start();
  ~SerialConsole();  // stops the thread at once and closes the pseudo-terminal
  SerialConsole(const SerialConsole&) = delete;
  SerialConsole& operator=(const SerialConsole&) = delete;

  // The path to open, as a serial port's name.
  [[nodiscard]] const std::string& port_name() const noexcept;

  // What the console answers to one line (without its end), the prompt included; pure.
  [[nodiscard]] static std::string answer(std::string_view line, double uptime_seconds);

 private:
  struct Core;
  explicit SerialConsole(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace sim
