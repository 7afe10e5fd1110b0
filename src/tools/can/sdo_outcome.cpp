/*
 * Turns the error of a failed SDO transfer into one short text for the page. The error's variant
 * picks the wording, and the two alternatives that carry an abort code get their reason from the
 * abort table. Nothing is kept between calls.
 */
#include "tools/can/sdo_outcome.hpp"

#include <fmt/format.h>

#include "common/overloaded.hpp"

namespace peltagui::tools::can {

// Kinds without a phrase here fall back to the code's own name, so a kind added to the enum still
// gives a text, but the default also keeps the compiler from pointing out that its phrase is
// absent.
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
    case K::SDOTimeout: return "the device's transfer timed out";
    case K::GeneralError: return "general error";
    default: return std::string(code.name());
  }
}

std::string outcome_words(const canopen_client::ClientError& error) {
  using E = canopen_client::ClientError;
  // Formats the whole error, not just the alternative visited, so the text keeps which driver or
  // channel failed.
  const auto lost = [&] { return fmt::format("CAN adapter lost: {}", error); };
  // A lambda for an exact type wins over the generic one, which takes whatever is not named and
  // keeps the visit complete.
  return std::visit(
      common::overloaded{
          [&](const E::SdoError& e) {
            // Eight digits with leading zeros: 0x06020000 shows as 06020000, not 6020000.
            return fmt::format("Refused: {} (abort code {:08X})", abort_words(e.reason), e.reason.code());
          },
          [&](const E::SdoErrorClient& e) {
            return fmt::format("Transfer broken off: {} (abort code {:08X})", abort_words(e.reason), e.reason.code());
          },
          [](const E::SdoTimeout&) { return std::string("No answer in time"); },
          [](const E::Timeout&) { return std::string("No answer in time"); },
          [&](const E::ChannelTimeoutError& e) {
            // This alternative covers two cases: a plain time-out means the node was silent, any
            // other receive error counts as a lost adapter.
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

}  // namespace peltagui::tools::can
