#pragma once

// CAN frames in the candump log form that can-utils reads and writes:
//   "(1436509052.249713) can0 705#05"  (receive time in seconds, interface, identifier#data)
// Bare frames ("705#05", "080#") are read too. Standard identifiers (up to 0x7FF) only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "drivers/can_frame.hpp"

namespace can_trace {

// Wall-clock time of a traced frame, in microseconds as candump writes it.
using TraceTime = std::chrono::sys_time<std::chrono::microseconds>;

struct CandumpRecord {
  std::optional<TraceTime> time;  // none for a bare frame
  drivers::CanFrame frame;
};

// One line; the error says what is wrong ("remote frames are not supported", ...).
[[nodiscard]] tl::expected<CandumpRecord, std::string> parse_candump_record(std::string_view line);
// The frame of one line, its time ignored.
[[nodiscard]] tl::expected<drivers::CanFrame, std::string> parse_candump_line(std::string_view line);

// "(1436509052.249713) can0 705#05"
[[nodiscard]] std::string candump_line(const drivers::CanFrame& frame, std::chrono::system_clock::time_point when,
                                       std::string_view interface_name);

}  // namespace can_trace
