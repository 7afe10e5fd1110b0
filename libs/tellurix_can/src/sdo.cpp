// The identity reads of the first pass, the actions, the device name check and the verification
// unlock.

#include <algorithm>
#include <iterator>

#include "common/utf8.hpp"
#include "device_common/device_name.hpp"
#include "logging/log.hpp"
#include "tellurix_can/device.hpp"
#include "tellurix_can/unlock.hpp"
#include "identity.hpp"

namespace tellurix_can {

namespace {

constexpr std::uint16_t version_index = 0x100A;
constexpr std::uint16_t action_index = 0x3004;
constexpr std::uint16_t verification_index = 0x3005;
constexpr const auto& targets = TellurixFamily::targets;

}  // namespace

// Neither read_app_id nor read_version returns a failure, so a failed transfer there does not keep
// the remaining identity reads from running.
void TellurixDevice::read_identity(const std::stop_token& stop) {
  read_app_id(stop);
  read_serial(stop);
  read_version(stop);
}

void TellurixDevice::read_app_id(const std::stop_token& stop) {
  auto text = identity_text(
      node_->read_on(sdo_responses_, identity_index, 0, node_->timeout(), canopen_client::TransferControl{stop, {}}));
  // The result has two levels: the outer one fails when the transfer does, the inner one is empty
  // when the device has no such text. A missing text stores an empty app id, while a failed
  // transfer leaves the stored one as it was.
  if (text && *text) return extra_.app_id.set(std::move(**text));
  if (text) {
    LOG_ERROR(targets.sdo, "No app id available");
    return extra_.app_id.set({});
  }
  // A cancelled read means that stop was requested during the transfer, which is no error worth
  // logging.
  if (!text.error().is<canopen_client::ClientError::Cancelled>())
    LOG_ERROR(targets.sdo, "Couln't read app id {}", text.error());
}

void TellurixDevice::read_version(const std::stop_token& stop) {
  auto version = reader_.read<Bytes>(version_index, 0, stop);
  if (!version) return reader_.log_failure("Couln't read version ", version.error());
  // The callback tells update whether it altered the stored bytes, and that answer decides whether
  // the log line and on_version follow. Reading the same version again is therefore silent.
  const bool changed = extra_.version.update([&](Bytes& stored) {
    if (stored == *version) return false;
    stored = *version;
    return true;
  });
  if (!changed) return;
  // The version arrives as raw bytes that need not be valid UTF-8, so only the log gets a lossy
  // text; the event carries the bytes unchanged.
  LOG_INFO(targets.sdo, "New version {}",
           common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(version->data()), version->size())));
  events_->on_version(*version);
}

tl::expected<void, TellurixError> TellurixDevice::action(const Action& action) {
  if (auto written = node_->write(action_index, 0, encode(action), node_->timeout()); !written)
    return tl::unexpected(transfer_error(std::move(written.error())));
  return {};
}

tl::expected<void, TellurixError> check_device_name(canopen_client::Node& node) {
  // Names of nodes known to be something else: an LSS inquiry on their bus finds them as well.
  constexpr std::string_view others[] = {device_common::single_module_name, device_common::demo_node_name};
  auto name = device_common::read_device_name(node);
  // Only an exact match with a listed name refuses the node. A failed name read passes, as does an
  // unlisted name such as "TELLURIX-PSU".
  if (!name || std::find(std::begin(others), std::end(others), *name) == std::end(others)) return {};
  return tl::unexpected(TellurixError{TellurixError::DeviceIsNotTellurix{std::move(*name)}});
}

tl::expected<void, TellurixError> TellurixDevice::unlock_verification() {
  auto challenge = node_->read(verification_index, 1, node_->timeout());
  if (!challenge) return tl::unexpected(transfer_error(std::move(challenge.error())));
  // The fixed-length span below requires exactly this many bytes. A challenge of 8 bytes, for
  // instance, ends here with VerifError and no answer is written.
  if (challenge->size() != challenge_length) return tl::unexpected(TellurixError{TellurixError::VerifError{}});
  const auto answer =
      unlock_answer(verification_secret(), std::span<const std::uint8_t, challenge_length>(challenge->data(), challenge_length));
  if (auto written = node_->write(verification_index, 1, answer, node_->timeout()); !written)
    return tl::unexpected(transfer_error(std::move(written.error())));
  return {};
}

}  // namespace tellurix_can
