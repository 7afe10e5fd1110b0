// What the message thread passes on: status PDOs, alarm PDOs into the alarm table, events, text
// lines. Acknowledgements, the text stream and the heartbeat watch are the message thread's own.

#include "logging/log.hpp"
#include "tellurix_can/device.hpp"

namespace tellurix_can {

void TellurixDevice::on_node_message(const canopen::NodeMessage& message) {
  const auto* pdo = std::get_if<canopen::NodeMessage::Pdo1Produce>(&message.value);
  if (pdo == nullptr) return;
  const auto bytes = pdo->pdo.payload();
  const auto status = decode_status(bytes);
  if (!status) {
    LOG_ERROR(TellurixFamily::targets.pdo, "Received a PDO1 with length {}", bytes.size());
    return;
  }
  extra_.status.set(*status);
  events_->on_status(*status);
}

}  // namespace tellurix_can
