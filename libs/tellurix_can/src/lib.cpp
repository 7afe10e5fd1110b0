// The device object: creation, start, the record framing and the update hooks.

#include "common/bytes.hpp"
#include "logging/log.hpp"
#include "tellurix_can/device.hpp"
#include "targets.hpp"

namespace tellurix_can {

void TellurixEvents::on_text(const std::string& text) { LOG_INFO(targets::lib, "TelluRix|{}", text); }

Bytes TellurixFamily::record_payload(std::span<const std::uint32_t> values) {
  Bytes payload{0x01, 0x00, 0x01, 0x00};
  const auto append = [&](std::uint32_t word) {
    for (const auto b : common::to_le_bytes(word)) payload.push_back(b);
  };
  append(static_cast<std::uint32_t>(values.size()));
  for (const auto word : values) append(word);
  return payload;
}

std::unique_ptr<TellurixDevice> TellurixDevice::create(std::shared_ptr<canopen_client::Node> node,
                                                       std::unique_ptr<TellurixEvents> events, Timing timing) {
  return std::unique_ptr<TellurixDevice>(new TellurixDevice(std::move(node), std::move(events), timing));
}

std::shared_ptr<TellurixDevice> TellurixDevice::start(std::unique_ptr<TellurixDevice> device) {
  std::shared_ptr<TellurixDevice> shared = std::move(device);
  shared->start_threads();
  return shared;
}

std::optional<UpdateState> TellurixDevice::begin_update() {
  return update_state_.update([](UpdateState& state) -> std::optional<UpdateState> {
    if (!may_start(state)) return state;
    LOG_INFO(targets::update, "TelluRix start update");
    state = UpdateState{UpdateState::Initiated{}};
    return std::nullopt;
  });
}

std::optional<UpdateState> TellurixDevice::refuse_update(std::string text) {
  const UpdateState failed{UpdateState::Failed{std::move(text)}};
  auto running = update_state_.update([&](UpdateState& state) -> std::optional<UpdateState> {
    if (!may_start(state)) return state;
    LOG_DEBUG(targets::update, "Tellurix update progress: {}", failed);
    state = failed;
    return std::nullopt;
  });
  if (!running) events_->on_update_state(failed);
  return running;
}

}  // namespace tellurix_can
