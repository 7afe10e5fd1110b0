// The device object: the record framing, the identity reads and the device name check.

#include "common/bytes.hpp"
#include "logging/log.hpp"
#include "qdr450_canopen/device.hpp"

namespace qdr450_canopen {

namespace {
constexpr std::uint16_t firmware_version_index = 0x5003;
constexpr const auto& targets = Qdr450Family::targets;
}  // namespace

// The base reaction to a text is a log line: code 0 with text `abc` is logged as `QDR450_0|abc`.
void DeviceEvents::on_text(const std::string& text, std::uint32_t code) {
  LOG_INFO(targets.lib, "QDR450_{}|{}", code, text);
}

// Each word becomes four bytes, lowest first, in the order given: {1, 0x0102} gives 01 00 00 00 02
// 01 00 00. No words give an empty payload.
Bytes Qdr450Family::record_payload(std::span<const std::uint32_t> values) {
  Bytes payload;
  payload.reserve(values.size() * 4);
  for (const auto word : values) {
    const auto bytes = common::to_le_bytes(word);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  }
  return payload;
}

// An empty store stands for "not read yet" and comes back as `nullopt`; the updater then reads the
// string from the module itself.
std::optional<Bytes> Qdr450Device::firmware_version_string() const {
  auto bytes = extra_.firmware_version_string.copy();
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

void Qdr450Device::read_identity(const std::stop_token& stop) {
  const canopen_client::TransferControl control{stop, {}};
  if (auto text = node_->read_on(sdo_responses_, firmware_version_index, 0, node_->timeout(), control))
    extra_.firmware_version_string.set(std::move(*text));
  else
    reader_.log_failure("Couln't read serial ", text.error());
  read_serial(stop);
}

// A cancelled read leaves the stored version as it was, while any other failure clears it.
void Qdr450Device::read_version(const std::stop_token& stop) {
  auto read = node_->read(0x100A, 0, node_->timeout(), canopen_client::TransferControl{stop, {}});
  if (!read) {
    if (read.error().is<canopen_client::ClientError::Cancelled>()) return;  // the owner is letting go
    LOG_ERROR(targets.lib, "Error requesting version {}", read.error());
    extra_.version.set(std::nullopt);
    return;
  }
  // Compares and stores in one `update` call, and the event follows after that call has returned.
  // With nothing stored, as after a failed read, the new version is kept without an event.
  const bool changed = extra_.version.update([&](std::optional<Bytes>& stored) {
    const bool differs = stored.has_value() && *stored != *read;
    stored = *read;
    return differs;
  });
  if (changed) events_->on_version(*read);
}

// Only a name that was read and differs is an error; when the name can't be read, the check
// passes.
tl::expected<void, Qdr450Error> check_device_name(canopen_client::Node& node) {
  auto name = device_common::read_device_name(node);
  if (!name || *name == device_name) return {};
  return tl::unexpected(Qdr450Error{Qdr450Error::DeviceIsNotQDR{std::move(*name)}});
}

}  // namespace qdr450_canopen
