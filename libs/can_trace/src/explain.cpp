/*
 * Turns CANopen codes and raw bytes into short English text. The tables are constexpr and searched
 * from the front, with the first match winning, and the functions keep no state between calls. A
 * code without a row still gives a usable string: abort_text falls back to name and number,
 * error_code_text to a wider group and at last to "unknown". emcy_text joins the texts of the
 * emergency code and the error register into one line, while hex_text and printable_text give two
 * views of a payload.
 */
#include "can_trace/explain.hpp"

#include <array>
#include <iterator>

#include <fmt/format.h>

namespace can_trace {

namespace {

using Kind = canopen::AbortCode::Kind;

// One row of the abort table, matched on the kind and not on the raw code.
struct AbortMeaning {
  Kind kind;
  std::string_view text;
};
// Row order has no meaning, because abort_text searches by kind. The size must follow the rows:
// one row too many does not compile, but one too few leaves a zeroed row at the end with an empty
// text.
constexpr std::array<AbortMeaning, 31> abort_meanings{{
    {Kind::ToggleBit, "toggle bit not alternated"},
    {Kind::SDOTimeout, "SDO protocol timed out"},
    {Kind::CommandSpecifier, "command specifier not valid or unknown"},
    {Kind::InvalidBlockSize, "invalid block size"},
    {Kind::InvalidSequenceNumber, "invalid sequence number"},
    {Kind::CRCError, "CRC error"},
    {Kind::OutOfMemory, "out of memory"},
    {Kind::UnsupportedAccess, "unsupported access to an object"},
    {Kind::AttemptReadWriteOnly, "attempt to read a write-only object"},
    {Kind::AttemptWriteReadOnly, "attempt to write a read-only object"},
    {Kind::ObjectNotExists, "object does not exist in the object dictionary"},
    {Kind::ObjectNotMappedPDO, "object cannot be mapped to the PDO"},
    {Kind::PDOMapLengthExceed, "mapped objects would exceed the PDO length"},
    {Kind::GeneralParamIncompatibility, "general parameter incompatibility"},
    {Kind::GeneralInternalIncompatibility, "general internal incompatibility in the device"},
    {Kind::AccessFailedHW, "access failed due to a hardware error"},
    {Kind::DataLengthMismatch, "data type or length does not match"},
    {Kind::DataLengthTooHigh, "length of service parameter too high"},
    {Kind::DataLengthTooLow, "length of service parameter too low"},
    {Kind::SubindexNotExists, "sub-index does not exist"},
    {Kind::InvalidValueParameter, "invalid value for parameter"},
    {Kind::ValueTooHigh, "value of parameter written too high"},
    {Kind::ValueTooLow, "value of parameter written too low"},
    {Kind::MaxValueLessThanMinimum, "maximum value is less than minimum value"},
    {Kind::ResourceNotAvailable, "resource not available: SDO connection"},
    {Kind::GeneralError, "general error"},
    {Kind::DataCannotBeTransfered, "data cannot be transferred or stored to the application"},
    {Kind::DataCannotBeTransferedLocalControl,
     "data cannot be transferred or stored to the application because of local control"},
    {Kind::DataCannotBeTransferedPresentState,
     "data cannot be transferred or stored to the application because of the present device state"},
    {Kind::ObjectDynamicFail, "object dictionary dynamic generation fails"},
    {Kind::NoDataAvailable, "no data available"},
}};

// A code ending in zeros stands for itself and for its group, so the 0x8100 row also answers for
// 0x8131, which has no row of its own.
struct ErrorCodeMeaning {
  std::uint16_t code;
  std::string_view text;
};
// Codes and groups of the emergency error codes; a code is looked up as it is, then by its upper
// byte, then by its upper digit.
constexpr std::array<ErrorCodeMeaning, 35> error_codes{{
    {0x0000, "error reset or no error"},
    {0x1000, "generic error"},
    {0x2000, "current"},
    {0x2100, "current, device input side"},
    {0x2200, "current inside the device"},
    {0x2300, "current, device output side"},
    {0x3000, "voltage"},
    {0x3100, "mains voltage"},
    {0x3200, "voltage inside the device"},
    {0x3300, "output voltage"},
    {0x4000, "temperature"},
    {0x4100, "ambient temperature"},
    {0x4200, "device temperature"},
    {0x5000, "device hardware"},
    {0x6000, "device software"},
    {0x6100, "internal software"},
    {0x6200, "user software"},
    {0x6300, "data set"},
    {0x7000, "additional modules"},
    {0x8000, "monitoring"},
    {0x8100, "communication"},
    {0x8110, "CAN overrun (objects lost)"},
    {0x8120, "CAN in error passive mode"},
    {0x8130, "life guard or heartbeat error"},
    {0x8140, "recovered from bus off"},
    {0x8150, "CAN identifier collision"},
    {0x8200, "protocol error"},
    {0x8210, "PDO not processed due to length error"},
    {0x8220, "PDO length exceeded"},
    {0x8230, "destination MPDO not processed"},
    {0x8240, "unexpected SYNC data length"},
    {0x8250, "RPDO time-out"},
    {0x9000, "external error"},
    {0xF000, "additional functions"},
    {0xFF00, "device specific"},
}};

// The index is the bit number in the error register, so the order is fixed: entry 4,
// "communication", belongs to mask 0x10.
constexpr std::array<std::string_view, 8> register_bits{
    "generic", "current", "voltage", "temperature", "communication", "device profile", "reserved", "manufacturer"};

// Matches the exact code only. An empty view means not found, which works as a signal because each
// row has a text.
std::string_view find_code(std::uint16_t code) noexcept {
  for (const auto& entry : error_codes)
    if (entry.code == code) return entry.text;
  return {};
}

}  // namespace

// A known kind adds its meaning after a colon; without a row the name and the eight-digit code
// still stand, so an unlisted abort keeps its number.
std::string abort_text(canopen::AbortCode code) {
  for (const auto& meaning : abort_meanings)
    if (meaning.kind == code.kind()) return fmt::format("{} (0x{:08X}): {}", code.name(), code.code(), meaning.text);
  return fmt::format("{} (0x{:08X})", code.name(), code.code());
}

// Searches from the exact code to wider groups, and the order matters: 0x8130 gives "life guard or
// heartbeat error", but 0x8131 is masked to 0x8100 and gives "communication". The view points at
// static text, so callers may keep it.
std::string_view error_code_text(std::uint16_t code) noexcept {
  if (const auto text = find_code(code); !text.empty()) return text;
  if (const auto text = find_code(static_cast<std::uint16_t>(code & 0xFF00)); !text.empty()) return text;
  // 0x5530 misses 0x5500 above and ends here at 0x5000, "device hardware"; 0xA123 finds neither
  // 0xA100 nor 0xA000 and stays "unknown".
  if (const auto text = find_code(static_cast<std::uint16_t>(code & 0xF000)); !text.empty()) return text;
  return "unknown";
}

// Names the set bits from bit 0 upward: 0x11 has bits 0 and 4 and gives "generic, communication".
std::string error_register_text(std::uint8_t reg) {
  // Without this case a zero register would give an empty string and leave empty brackets in
  // emcy_text.
  if (reg == 0) return "none";
  std::string out;
  for (std::size_t bit = 0; bit < register_bits.size(); ++bit)
    if ((reg >> bit) & 1u) out += fmt::format("{}{}", out.empty() ? "" : ", ", register_bits[bit]);
  return out;
}

// Code 0x8130 with register 0x11 reads "0x8130 life guard or heartbeat error, register 0x11
// (generic, communication)".
std::string emcy_text(const canopen::Emcy& emcy) {
  return fmt::format("0x{:04X} {}, register 0x{:02X} ({})", emcy.eec, error_code_text(emcy.eec), emcy.er,
                     error_register_text(emcy.er));
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two digits and a separator for each byte; the first byte has no separator, so n bytes need 3n
  // - 1 characters and the string does not have to grow.
  out.reserve(bytes.size() * 3);
  for (const std::uint8_t byte : bytes) fmt::format_to(std::back_inserter(out), "{}{:02X}", out.empty() ? "" : " ", byte);
  return out;
}

// Gives the payload as text or nothing at all. Trailing zero bytes count as padding and are cut
// first, so 48 69 00 00 gives "Hi".
std::string printable_text(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
  if (bytes.empty()) return {};
  std::string out;
  for (const std::uint8_t byte : bytes) {
    // Only printable ASCII passes. One byte outside it rejects the whole payload, even a zero
    // between two letters, so a binary value does not appear as a scrap of text.
    if (byte < 0x20 || byte > 0x7E) return {};
    out += static_cast<char>(byte);
  }
  return out;
}

}  // namespace can_trace
