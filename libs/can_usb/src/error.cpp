/*
 * Turns the adapter's status byte into named flags, compares answers, and renders answers and
 * errors as one-line debug text. The text is built from the inside out: an error that carries an
 * answer calls the answer's `debug_string`, which in turn calls the one for the status flags.
 * Nothing here keeps state, so calls need no order.
 */
#include "can_usb/error.hpp"

#include "common/bytes.hpp"
#include "common/overloaded.hpp"

namespace can_usb {

namespace {

// `{:?}` adds quotes and escapes control characters, so a carriage return inside a text shows as
// \r and cannot break a log line.
std::string quote_text(const std::string& s) { return fmt::format("{:?}", s); }

}  // namespace

StatusFlags StatusFlags::from_byte(std::uint8_t s) noexcept {
  auto bit = [s](unsigned n) { return ((static_cast<unsigned>(s) >> n) & 1U) != 0U; };
  // The values are positional and must follow the field order of the struct; bit 4 is skipped. For
  // example, 0x24 has bits 2 and 5 set, giving `error_warning` and `error_passive`, with `raw` 36.
  return {bit(0), bit(1), bit(2), bit(3), bit(5), bit(6), bit(7), s};
}

bool operator==(const Response& a, const Response& b) {
  // Equal indexes are what make each `std::get` on `b` below safe from throwing. The last, generic
  // branch takes the alternatives without content, which are equal by kind alone; one that gains a
  // field needs its own branch, or its content would be ignored.
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      common::overloaded{
          [&](const Response::Status& x) { return x.flags == std::get<Response::Status>(b.value).flags; },
          [&](const Response::Version& x) { return x.text == std::get<Response::Version>(b.value).text; },
          [&](const Response::Serial& x) { return x.text == std::get<Response::Serial>(b.value).text; },
          [&](const Response::ErrorData& x) { return x.bytes == std::get<Response::ErrorData>(b.value).bytes; },
          [&](const Response::Unknown& x) { return x.bytes == std::get<Response::Unknown>(b.value).bytes; },
          [](const auto&) { return true; },
      },
      a.value);
}

std::string debug_string(const StatusFlags& f) {
  // Doubled braces print as single ones. `raw` prints in decimal and also shows bit 4, which has
  // no flag.
  return fmt::format(
      "StatusFlags {{ rx_fifo_full: {}, tx_fifo_full: {}, error_warning: {}, data_overrun: {}, error_passive: {}, "
      "arbitration_lost: {}, bus_error: {}, raw: {} }}",
      f.rx_fifo_full, f.tx_fifo_full, f.error_warning, f.data_overrun, f.error_passive, f.arbitration_lost,
      f.bus_error, f.raw);
}

// There is no catch-all branch, so a new alternative fails to compile until it gets its text. The
// literals name `std::string` as return type because `std::visit` needs the same type from every
// branch.
std::string debug_string(const Response& response) {
  return std::visit(common::overloaded{
                        [](const Response::Ok&) -> std::string { return "Ok"; },
                        [](const Response::Error&) -> std::string { return "Error"; },
                        [](const Response::TransmitStandard&) -> std::string { return "TransmitStandard"; },
                        [](const Response::TransmitExtended&) -> std::string { return "TransmitExtended"; },
                        [](const Response::Status& s) { return fmt::format("Status({})", debug_string(s.flags)); },
                        [](const Response::Version& v) { return fmt::format("Version({})", quote_text(v.text)); },
                        [](const Response::Serial& v) { return fmt::format("Serial({})", quote_text(v.text)); },
                        [](const Response::ErrorData& d) {
                          return fmt::format("ErrorData({})", common::debug_bytes(d.bytes));
                        },
                        [](const Response::Unknown& d) {
                          return fmt::format("Unknown({})", common::debug_bytes(d.bytes));
                        },
                    },
                    response.value);
}

std::string debug_string(const SerialError& error) {
  // Indexed by the enumerator's value, unchecked: the order must match `SerialErrorKind`, from
  // `NoDevice` at 0 to `Io` at 3.
  static constexpr const char* kinds[] = {"NoDevice", "InvalidInput", "Unknown", "Io"};
  return fmt::format("Error {{ kind: {}, description: {} }}", kinds[static_cast<int>(error.kind)],
                     quote_text(error.description));
}

std::string debug_string(const IoError& error) {
  return fmt::format("Os {{ code: {}, message: {} }}", error.code, quote_text(error.message));
}

// Nested values keep their own form, so an unexpected Error answer gives UnmatchedResponse(Error).
// The identifier prints in decimal: 0x800 gives InvalidCanId(2048).
std::string debug_string(const CanUsbError& error) {
  return std::visit(common::overloaded{
                        [](const CanUsbError::Serial& e) { return fmt::format("Serial({})", debug_string(e.error)); },
                        [](const CanUsbError::Io& e) { return fmt::format("Io({})", debug_string(e.error)); },
                        [](const CanUsbError::Timeout&) -> std::string { return "Timeout"; },
                        [](const CanUsbError::BufferFull&) -> std::string { return "BufferFull"; },
                        [](const CanUsbError::InvalidCanId& e) { return fmt::format("InvalidCanId({})", e.id); },
                        [](const CanUsbError::CanDataTooLong&) -> std::string { return "CanDataTooLong"; },
                        [](const CanUsbError::UnmatchedResponse& e) {
                          return fmt::format("UnmatchedResponse({})", debug_string(e.response));
                        },
                        [](const CanUsbError::ErrorResponse&) -> std::string { return "ErrorResponse"; },
                    },
                    error.value);
}

}  // namespace can_usb
