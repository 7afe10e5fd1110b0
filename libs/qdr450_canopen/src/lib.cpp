// The device object: creation, start, the identity reads and the update hooks.

#include "common/bytes.hpp"
#include "logging/log.hpp"
#include "qdr450_canopen/device.hpp"
#include "targets.hpp"

namespace qdr450_canopen {

namespace {
constexpr std::uint16_t firmware_version_index = 0x5003;
}  // namespace

void DeviceEvents::on_text(const std::string& text, std::uint32_t code) {
  LOG_INFO(targets::lib, "QDR450_{}|{}", code, text);
}

Bytes Qdr450Family::record_payload(std::span<const std::uint32_t> values) {
  Bytes payload;
  payload.reserve(values.size() * 4);
  for (const auto word : values) {
    const auto bytes = common::to_le_bytes(word);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  }
  return payload;
}

std::unique_ptr<Qdr450Device> Qdr450Device::create(std::shared_ptr<canopen_client::Node> node,
                                                   std::unique_ptr<DeviceEvents> events, Timing timing) {
  return std::unique_ptr<Qdr450Device>(new Qdr450Device(std::move(node), std::move(events), timing));
}

std::shared_ptr<Qdr450Device> Qdr450Device::start(std::unique_ptr<Qdr450Device> device) {
  device->read_version();
  std::shared_ptr<Qdr450Device> shared = std::move(device);
  shared->start_threads();
  return shared;
}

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

void Qdr450Device::read_version(const std::stop_token& stop) {
  auto read = node_->read(0x100A, 0, node_->timeout(), canopen_client::TransferControl{stop, {}});
  if (!read) {
    if (read.error().is<canopen_client::ClientError::Cancelled>()) return;  // the owner is letting go
    LOG_ERROR(targets::lib, "Error requesting version {}", read.error());
    extra_.version.set(std::nullopt);
    return;
  }
  const bool changed = extra_.version.update([&](std::optional<Bytes>& stored) {
    const bool differs = stored.has_value() && *stored != *read;
    stored = *read;
    return differs;
  });
  if (changed) events_->on_version(*read);
}

bool Qdr450Device::move_update_state(const UpdateState& next) {
  const bool moved = update_state_.update([&](UpdateState& state) {
    if (in_progress(state)) return false;
    state = next;
    return true;
  });
  if (moved) {
    events_->on_update_state(next);
    LOG_DEBUG(targets::update, "Qdr update progress: {}", next);
  }
  return moved;
}

bool Qdr450Device::begin_update() { return move_update_state(UpdateState{UpdateState::Erasing{}}); }

bool Qdr450Device::refuse_update(std::string text) {
  return move_update_state(UpdateState{UpdateState::Failed{std::move(text)}});
}

tl::expected<void, Qdr450Error> check_device_name(canopen_client::Node& node) {
  auto name = device_common::read_device_name(node);
  if (!name || *name == device_name) return {};
  return tl::unexpected(Qdr450Error{Qdr450Error::DeviceIsNotQDR{std::move(*name)}});
}

}  // namespace qdr450_canopen
