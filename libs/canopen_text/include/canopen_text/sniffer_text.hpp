#pragma once

// The cells of a sniffer row as the tools show them: time, identifier, data bytes and the meaning
// of the decoded message in CANopen terms.
//
//   canopen_text::identifier_text(0x705)        -> "0x705"
//   canopen_text::data_text(frame)              -> "05 " (each byte followed by one space)
//   canopen_text::meaning_text(*decoded)        -> "Node: 5 Nmt Operational"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "canopen/message.hpp"
#include "drivers/can_frame.hpp"

namespace canopen_text {

// A wall-clock instant with the local UTC offset in force when it was taken.
struct LocalTime {
  std::chrono::sys_time<std::chrono::milliseconds> utc{};
  std::chrono::seconds utc_offset{0};

  [[nodiscard]] static LocalTime now();
  // The offset in force at `utc`, from the process's time zone.
  [[nodiscard]] static LocalTime at(std::chrono::sys_time<std::chrono::milliseconds> utc);
};

[[nodiscard]] std::string time_text(const LocalTime& time);       // "2024-03-01 14:05:09.123", local
[[nodiscard]] std::string identifier_text(std::uint32_t id);      // "0x005"
[[nodiscard]] std::string data_text(const drivers::CanFrame& f);  // "01 A0 "
// "Nmt Order StartNode to 05", "Node: 16 Pdo1 Produce 01 A0", ...
[[nodiscard]] std::string meaning_text(const canopen::CanOpenMessage& message);
// Empty for a frame that did not decode.
[[nodiscard]] inline std::string meaning_text(const std::optional<canopen::CanOpenMessage>& message) {
  return message ? meaning_text(*message) : std::string{};
}

}  // namespace canopen_text
