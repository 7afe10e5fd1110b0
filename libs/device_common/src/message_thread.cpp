/*
 * Receives one node's CANopen messages on a background thread and turns them into handler calls.
 * The loop in run takes frames from the listener, drops what does not decode or comes from another
 * node, and passes the rest to dispatch. Alarm and event PDOs are answered over the bus before
 * their handlers are called, and a heartbeat in a state other than Operational is answered with a
 * start command. Handlers run on this thread, while last_heartbeat() may be asked from others, so
 * a mutex guards that time.
 */
#include "device_common/message_thread.hpp"

#include "common/overloaded.hpp"
#include "common/stop.hpp"
#include "logging/log.hpp"

namespace device_common {

using canopen::CanOpenMessage;
using canopen::NodeMessage;
using canopen_client::ClientError;

MessageThread::MessageThread(std::shared_ptr<canopen_client::Bus> bus, canopen_client::Listener listener,
                             Config config)
    : bus_(std::move(bus)), listener_(std::move(listener)), config_(std::move(config)), last_heartbeat_(Clock::now()) {}

MessageThread::~MessageThread() { stop(); }

// Does nothing while a thread is joinable, and the new handlers are dropped then. A thread that
// ended after a disconnect is still joinable, so stop() has to come before the next start().
void MessageThread::start(Handlers handlers) {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this, handlers = std::move(handlers)](std::stop_token stop) { run(stop, handlers); });
}

void MessageThread::stop() {
  if (!thread_.joinable()) return;
  common::request_stop(thread_);
  thread_.join();
}

MessageThread::Clock::time_point MessageThread::last_heartbeat() const {
  std::lock_guard lock(heartbeat_mutex_);
  return last_heartbeat_;
}

void MessageThread::run(const std::stop_token& stop, const Handlers& handlers) {
  while (true) {
    // Only a requested stop reaches handlers.stopped; a disconnect ends the loop further down
    // without it.
    if (stop.stop_requested()) {
      if (handlers.stopped) handlers.stopped();
      return;
    }
    auto frame = listener_.recv(stop);  // a stop request ends the wait with Timeout
    if (!frame) {
      if (frame.error() == common::RecvError::Disconnected) {
        LOG_ERROR(config_.pdo_target, "Error receiving frames {}",
                  ClientError{ClientError::ChannelTimeoutError{common::RecvError::Disconnected}});
        return;
      }
      continue;
    }
    const auto message = canopen::decode(*frame);
    if (!message) continue;
    const auto* node = std::get_if<CanOpenMessage::Node>(&message->value);
    if (node == nullptr || node->node_id != config_.node_id) continue;
    dispatch(node->message, handlers);
    watch_heartbeat();
  }
}

void MessageThread::dispatch(const NodeMessage& message, const Handlers& handlers) {
  const auto id = config_.node_id;
  std::visit(
      common::overloaded{
          [&](const NodeMessage::Pdo2Produce& alarm) {
            const auto bytes = alarm.pdo.payload();
            if (bytes.size() < 3) {
              LOG_ERROR(config_.pdo_target, "Invalid PDO2 (alarm) length");
              return;
            }
            // The first byte goes back as the whole acknowledgement. A payload of 1, 7, 0 is
            // answered with 1 and reported as alarm 7 with the flag true.
            acknowledge(CanOpenMessage::pdo<NodeMessage::Pdo2Consume>(id, canopen::Pdo{{bytes[0]}, 1}));
            if (handlers.alarm) handlers.alarm(bytes[1], bytes[0] != 0);
          },
          [&](const NodeMessage::Pdo3Produce& event) {
            const auto bytes = event.pdo.payload();
            if (bytes.size() < 2) {
              LOG_ERROR(config_.pdo_target, "Invalid PDO3 (event) length");
              return;
            }
            LOG_INFO(config_.pdo_target, "PDO3 event idx {}", bytes[1]);
            acknowledge(CanOpenMessage::pdo<NodeMessage::Pdo3Consume>(id, canopen::Pdo{{bytes[0]}, 1}));
            if (handlers.event) handlers.event(bytes[0]);
          },
          [&](const NodeMessage::Pdo4Produce& text) {
            // A line may span several PDOs, so one PDO can yield no line, one or several.
            for (const auto& line : text_.append(text.pdo.payload()))
              if (handlers.text) handlers.text(line);
          },
          [&](const NodeMessage::NmtState& heartbeat) { on_heartbeat(heartbeat.state); },
          [&](const auto&) {
            if (handlers.other) handlers.other(message);
          },
      },
      message.value);
}

void MessageThread::on_heartbeat(canopen::NmtState state) {
  {
    // The lock covers the time stamp only and is released before anything is sent on the bus.
    std::lock_guard lock(heartbeat_mutex_);
    last_heartbeat_ = Clock::now();
  }
  if (state == canopen::NmtState::Operational) return;
  heartbeat_flag_.store(true);
  LOG_INFO(config_.heartbeat_target, "Detected nmt state: {}, switching to Operational", state);
  if (auto sent = bus_->send(CanOpenMessage::nmt(canopen::NmtCommand::StartNode, config_.node_id)); !sent)
    LOG_ERROR(config_.heartbeat_target, "Error sending start {}", sent.error());
}

void MessageThread::acknowledge(const CanOpenMessage& ack) {
  if (auto sent = bus_->send(ack); !sent) LOG_ERROR(config_.pdo_target, "{}", sent.error());
}

void MessageThread::watch_heartbeat() {
  // The exchange comes second so that the flag is cleared only once the limit has passed. It then
  // stays clear until another non-operational heartbeat sets it, which keeps the error from
  // repeating with each message.
  if (Clock::now() - last_heartbeat() >= config_.heartbeat_limit && heartbeat_flag_.exchange(false))
    LOG_ERROR(config_.heartbeat_target, "Too much time without heartbeat!");
}

}  // namespace device_common
