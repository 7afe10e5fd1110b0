/*
 * Renders a `ClientError` as text in two ways. `debug_string` visits the variant with `Printer`,
 * which writes the alternative's name and its payload; `plain_text` puts refusals, late answers, a
 * lost adapter and a stop into words and falls back to the debug form for the rest. `abort_words`
 * supplies the phrase for an abort code inside the plain form. The functions keep no state between
 * calls.
 */
#include "canopen_client/error.hpp"

#include "common/overloaded.hpp"

namespace canopen_client {
namespace {

// A text payload in double quotes, with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text) {
  // The text a"b comes out as "a\"b", so a payload cannot be mistaken for the end of its own
  // quotes, and a line break in it does not split the output.
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

// Has one overload for each alternative and no catch-all, so a new alternative in
// `ClientError::Value` does not compile until it gets its text here.
struct Printer {
  std::string operator()(const ClientError::CanUsb& e) const { return fmt::format("CanUsb({})", e.error); }
  std::string operator()(const ClientError::Kvaser& e) const { return fmt::format("Kvaser({})", e.error); }
  std::string operator()(const ClientError::Driver& e) const { return fmt::format("Driver({})", e.error); }
  std::string operator()(const ClientError::InvalidConversion& e) const {
    return "InvalidConversion(" + quote_text(e.message) + ")";
  }
  std::string operator()(const ClientError::SdoError& e) const {
    // Doubled braces print as single ones. The index appears in decimal: object 0x1018 shows as
    // 4120.
    return fmt::format("SdoError {{ index: {}, subindex: {}, reason: {} }}", e.index, e.subindex, e.reason);
  }
  std::string operator()(const ClientError::SdoErrorClient& e) const {
    return fmt::format("SdoErrorClient {{ index: {}, subindex: {}, reason: {} }}", e.index, e.subindex, e.reason);
  }
  std::string operator()(const ClientError::LssNodeConfigInvalid& e) const {
    // fmt prints std::uint8_t as a number, not as a character.
    return fmt::format("LssNodeConfigInvalid({}, {})", e.error_code, e.specific_error);
  }
  std::string operator()(const ClientError::SdoTimeout& e) const {
    return fmt::format("SdoTimeout {{ index: {}, subindex: {} }}", e.index, e.subindex);
  }
  std::string operator()(const ClientError::Timeout&) const { return "Timeout"; }
  std::string operator()(const ClientError::InvalidPdo&) const { return "InvalidPdo"; }
  std::string operator()(const ClientError::MissingDriver&) const { return "MissingDriver"; }
  std::string operator()(const ClientError::MissingNodeInformation&) const { return "MissingNodeInformation"; }
  std::string operator()(const ClientError::NodeNotConfigured&) const { return "NodeNotConfigured"; }
  std::string operator()(const ClientError::InvalidBaudRate& e) const {
    return fmt::format("InvalidBaudRate({})", e.bits_per_second);
  }
  std::string operator()(const ClientError::InvalidStructName& e) const {
    return "InvalidStructName(" + quote_text(e.name) + ")";
  }
  std::string operator()(const ClientError::LogNotAvailable&) const { return "LogNotAvailable"; }
  std::string operator()(const ClientError::Other& e) const { return "Other(" + quote_text(e.message) + ")"; }
  std::string operator()(const ClientError::ChannelError& e) const { return fmt::format("ChannelError({})", e.error); }
  std::string operator()(const ClientError::ChannelTimeoutError& e) const {
    return fmt::format("ChannelTimeoutError({})", e.error);
  }
  std::string operator()(const ClientError::Cancelled&) const { return "Cancelled"; }
  std::string operator()(const ClientError::InvalidNodeId& e) const { return fmt::format("InvalidNodeId({})", e.node_id); }
};

}  // namespace

std::string debug_string(const ClientError& error) { return std::visit(Printer{}, error.value); }

std::string abort_words(canopen::AbortCode code) {
  using K = canopen::AbortCode::Kind;
  switch (code.kind()) {
    case K::ObjectNotExists: return "object does not exist";
    case K::SubindexNotExists: return "sub-index does not exist";
    case K::AttemptReadWriteOnly: return "object is write-only";
    case K::AttemptWriteReadOnly: return "object is read-only";
    case K::UnsupportedAccess: return "access not supported";
    case K::DataLengthMismatch: return "wrong data length";
    case K::DataLengthTooHigh: return "data too long";
    case K::DataLengthTooLow: return "data too short";
    case K::InvalidValueParameter: return "value not accepted";
    case K::ValueTooHigh: return "value too high";
    case K::ValueTooLow: return "value too low";
    case K::MaxValueLessThanMinimum: return "maximum below minimum";
    case K::AccessFailedHW: return "hardware access failed";
    case K::ResourceNotAvailable: return "resource not available";
    case K::DataCannotBeTransfered: return "data cannot be transferred";
    case K::DataCannotBeTransferedLocalControl: return "data cannot be transferred under local control";
    case K::DataCannotBeTransferedPresentState: return "data cannot be transferred in the device's present state";
    case K::NoDataAvailable: return "no data available";
    case K::OutOfMemory: return "device out of memory";
    // This is an abort sent by the device. When the client itself gives up waiting, `Node` reports
    // `SdoTimeout` or `Timeout` instead, which `plain_text` words as "No answer in time".
    case K::SDOTimeout: return "the device's transfer timed out";
    case K::GeneralError: return "general error";
    // Codes without a phrase, `ToggleBit` among them, show their name.
    default: return std::string(code.name());
  }
}

std::string plain_text(const ClientError& error) {
  using E = ClientError;
  // Formats the whole error rather than the alternative being visited, so the text after the colon
  // still names the layer that failed and its cause.
  const auto lost = [&] { return fmt::format("CAN adapter lost: {}", error); };
  // An exact overload wins over the generic lambda at the end, which takes every other
  // alternative. A new alternative therefore compiles here without a change and reads as its debug
  // form, unlike in `Printer`.
  return std::visit(
      common::overloaded{
          [&](const E::SdoError& e) {
            // Eight hex digits with leading zeros: 0x06090031 prints as 06090031. `Node` also uses
            // `SdoError` for toggle and length faults it detects itself, so those take this
            // wording too.
            return fmt::format("Refused: {} (abort code {:08X})", abort_words(e.reason), e.reason.code());
          },
          [&](const E::SdoErrorClient& e) {
            return fmt::format("Transfer broken off: {} (abort code {:08X})", abort_words(e.reason), e.reason.code());
          },
          [](const E::SdoTimeout&) { return std::string("No answer in time"); },
          [](const E::Timeout&) { return std::string("No answer in time"); },
          [&](const E::ChannelTimeoutError& e) {
            // The two causes need different words. A time-out means the bus was quiet; a
            // disconnect means the senders are gone, as when `Bus` closes its listener lists after
            // a driver error, and waiting longer would not help.
            return e.error == common::RecvError::Timeout ? std::string("No answer in time") : lost();
          },
          [&](const E::ChannelError&) { return lost(); },
          [&](const E::Driver&) { return lost(); },
          [&](const E::CanUsb&) { return lost(); },
          [&](const E::Kvaser&) { return lost(); },
          [](const E::Cancelled&) { return std::string("Cancelled"); },
          [&](const auto&) { return fmt::format("{}", error); },
      },
      error.value);
}

}  // namespace canopen_client
