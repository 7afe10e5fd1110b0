// What the simulated serial console answers: the same on every platform.

#include <fmt/format.h>

#include "sim/serial_console.hpp"

namespace sim {

namespace {

// The result is a view into the caller's text, valid only as long as that is; text of spaces alone
// becomes empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string SerialConsole::answer(std::string_view line, double uptime_seconds) {
  line = trim(line);
  std::string out;
  if (line.empty()) {
  } else if (line == "help") {
    out = "Commands: help, version, echo TEXT, uptime\r\n";
  } else if (line == "version") {
    out = "PeltaGUI demo console 1.0\r\n";
  } else if (line == "echo" || line.starts_with("echo ")) {
    // Cuts off the four letters, so a bare "echo" prints an empty line; spaces inside the text
    // survive.
    out = fmt::format("{}\r\n", trim(line.substr(4)));
  } else if (line == "uptime") {
    out = fmt::format("{:.1f} s\r\n", uptime_seconds);
  } else {
    out = fmt::format("Unknown command: {}\r\n", line);
  }
  // Every path ends in the prompt, and an empty line gets nothing else.
  return out + "> ";
}

}  // namespace sim
