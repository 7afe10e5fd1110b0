#pragma once

// Plain-language texts of CANopen codes for the analysis views: SDO abort codes, emergency error
// codes and error registers, and SDO data as hexadecimal and text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "canopen/message.hpp"
#include "canopen/sdo.hpp"

namespace can_trace {

// "ObjectNotExists (0x06020000): object does not exist in the object dictionary"; a code outside
// the table: "UnknownError (0x12345678)".
[[nodiscard]] std::string abort_text(canopen::AbortCode code);

// The meaning of an emergency error code: the code itself when known, else its group
// ("0x8130" -> "life guard or heartbeat error", "0x3210" -> "voltage inside the device").
[[nodiscard]] std::string_view error_code_text(std::uint16_t code) noexcept;
// The bits of an error register: "generic, communication"; "none" for 0.
[[nodiscard]] std::string error_register_text(std::uint8_t reg);
// "0x8130 life guard or heartbeat error, register 0x11 (generic, communication)"
[[nodiscard]] std::string emcy_text(const canopen::Emcy& emcy);

// "48 65 6C 6C 6F"
[[nodiscard]] std::string hex_text(std::span<const std::uint8_t> bytes);
// The bytes as text when every one is printable ASCII (trailing NULs ignored); empty otherwise.
[[nodiscard]] std::string printable_text(std::span<const std::uint8_t> bytes);

}  // namespace can_trace
