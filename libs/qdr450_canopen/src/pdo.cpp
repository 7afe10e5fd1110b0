// What the message thread passes on: alarm PDOs into the alarm table, events, text lines.

#include "qdr450_canopen/device.hpp"
#include "targets.hpp"

namespace qdr450_canopen {

device_common::MessageThread::Handlers Qdr450Device::message_handlers() {
  return {
      .alarm = [this](std::uint8_t id, bool active) { on_alarm_pdo(id, active); },
      .event = [this](std::uint8_t code) { events_->on_event(code); },
      .text = [this](const std::string& line) { events_->on_text(line, 0); },
      .other = {},
      .stopped = [this] { events_->on_text("Stop PDO NMT processing", 0); },
  };
}

void Qdr450Device::on_alarm_pdo(std::uint8_t id, bool active) {
  const auto copy = alarms_.update([&](Alarms& alarms) {
    device_common::update_alarm(alarms, alarm_names, id, active, targets::alarms);
    return alarms;
  });
  events_->on_alarm(copy, id, active);
}

}  // namespace qdr450_canopen
