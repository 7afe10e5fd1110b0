// What the message thread passes on: status PDOs, alarm PDOs into the alarm table, events, text
// lines. Acknowledgements, the text stream and the heartbeat watch are the message thread's own.

#include "logging/log.hpp"
#include "tellurix_can/device.hpp"
#include "targets.hpp"

namespace tellurix_can {

device_common::MessageThread::Handlers TellurixDevice::message_handlers() {
  return {
      .alarm = [this](std::uint8_t id, bool active) { on_alarm_pdo(id, active); },
      .event = [this](std::uint8_t code) { events_->on_event(code); },
      .text = [this](const std::string& line) { events_->on_text(line); },
      .other = [this](const canopen::NodeMessage& message) { on_node_message(message); },
      .stopped = [this] { events_->on_text("Stop PDO NMT processing"); },
  };
}

void TellurixDevice::on_alarm_pdo(std::uint8_t id, bool active) {
  const auto copy = alarms_.update([&](Alarms& alarms) {
    device_common::update_alarm(alarms, alarm_names, id, active, targets::alarms);
    return alarms;
  });
  events_->on_alarm(copy, id, active);
}

void TellurixDevice::on_node_message(const canopen::NodeMessage& message) {
  const auto* pdo = std::get_if<canopen::NodeMessage::Pdo1Produce>(&message.value);
  if (pdo == nullptr) return;
  const auto bytes = pdo->pdo.payload();
  const auto status = decode_status(bytes);
  if (!status) {
    LOG_ERROR(targets::pdo, "Received a PDO1 with length {}", bytes.size());
    return;
  }
  status_.set(*status);
  events_->on_status(*status);
}

}  // namespace tellurix_can
