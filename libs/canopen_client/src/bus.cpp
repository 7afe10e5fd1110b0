#include "canopen_client/bus.hpp"

#include <algorithm>
#include <utility>

#include "common/stop.hpp"
#include "logging/log.hpp"

namespace canopen_client {

namespace {
constexpr auto log_target = "canopen_client";
constexpr std::chrono::milliseconds recv_message_wait{10};
}  // namespace

FrameFilter accept_ids(std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  return [ids = std::move(ids)](const drivers::CanFrame& frame) {
    return std::binary_search(ids.begin(), ids.end(), frame.id);
  };
}

FrameFilter accept_node(std::uint8_t node_id) {
  return [node_id](const drivers::CanFrame& frame) {
    return frame.id >= 0x80 && frame.id <= 0x7FF && (frame.id & 0x7FU) == node_id;
  };
}

Listener Bus::ListenerList::add(FrameFilter filter) {
  auto [sender, receiver] = common::channel<drivers::CanFrame>();
  std::lock_guard lock(mutex);
  // A closed list keeps no senders, so a listener made after the driver failed is disconnected.
  if (!closed) senders.push_back(Entry{std::move(sender), std::move(filter)});
  return std::move(receiver);
}

void Bus::ListenerList::add_traffic(common::Sender<TrafficFrame> sender) {
  std::lock_guard lock(mutex);
  if (!closed) traffic.push_back(std::move(sender));
}

void Bus::ListenerList::close() {
  std::vector<Entry> dropped;  // destroyed outside the lock
  std::vector<common::Sender<TrafficFrame>> dropped_traffic;
  std::lock_guard lock(mutex);
  closed = true;
  dropped.swap(senders);
  dropped_traffic.swap(traffic);
}

void Bus::ListenerList::deliver(const drivers::CanFrame& frame) {
  std::lock_guard lock(mutex);
  // Listeners of both directions first: whoever waits for a frame on a later listener may rely on
  // the earlier ones holding it.
  std::erase_if(traffic, [&](const common::Sender<TrafficFrame>& sender) { return !sender.send({frame, sent}); });
  // A send fails only when the receiving end is gone: that listener is dropped, the others keep
  // their order.
  // A filtered listener that rejects the frame is not asked whether it is still there; it goes at
  // the next frame it accepts.
  std::erase_if(senders, [&](const Entry& entry) {
    if (entry.filter && !entry.filter(frame)) return false;
    return !entry.sender.send(frame);
  });
}

std::shared_ptr<Bus> Bus::create(std::shared_ptr<drivers::CanDriver> driver) {
  return std::shared_ptr<Bus>(new Bus(std::move(driver)));
}

Bus::Bus(std::shared_ptr<drivers::CanDriver> driver) : driver_(std::move(driver)) {
  sent_listeners_.sent = true;
  // The thread uses the bus's members but holds no reference to the bus: the destructor stops and
  // joins it, so it can never keep the bus (and the adapter) alive.
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

Bus::~Bus() {
  common::request_stop(thread_);
  if (thread_.joinable()) thread_.join();
}

void Bus::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The driver wakes this thread when a frame arrives; the deadline only bounds one wait.
    auto received = driver_->receive_until(std::chrono::steady_clock::now() + receive_wait, stop);
    if (!received) {
      LOG_ERROR(log_target, "Driver error: {}", received.error());
      receiving_ = false;
      // Nothing will arrive any more: every listener sees `Disconnected` instead of waiting out
      // its time-out.
      listeners_.close();
      sent_listeners_.close();
      return;
    }
    if (*received) {
      frames_received_.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard order(order_mutex_);
      listeners_.deliver(**received);
    }
  }
}

tl::expected<void, ClientError> Bus::send(const canopen::CanOpenMessage& message) {
  const auto frame = canopen::encode(message);
  if (!frame) {
    // Only an address outside 1..127 has no frame: nothing goes on the bus.
    using Kind = canopen::CanOpenError::Kind;
    if (frame.error().kind == Kind::InvalidNodeId || frame.error().kind == Kind::NmtInvalidNodeId)
      return tl::unexpected(ClientError::InvalidNodeId{frame.error().value});
    return tl::unexpected(ClientError::Other{fmt::format("{}", frame.error())});
  }
  // An answer received while the request is on its way is delivered after the request's copy, so
  // listeners of both directions see them in the order they were on the bus.
  std::lock_guard order(order_mutex_);
  if (auto sent = driver_->send(*frame); !sent) return tl::unexpected(ClientError::Driver{std::move(sent.error())});
  sent_listeners_.deliver(*frame);
  return {};
}

Listener Bus::subscribe() { return listeners_.add(); }

Listener Bus::subscribe(FrameFilter filter) { return listeners_.add(std::move(filter)); }

Listener Bus::subscribe_sent() { return sent_listeners_.add(); }

TrafficListener Bus::subscribe_traffic() {
  auto [sender, receiver] = common::channel<TrafficFrame>();
  listeners_.add_traffic(sender);
  sent_listeners_.add_traffic(std::move(sender));
  return std::move(receiver);
}

std::size_t Bus::listener_count() const {
  std::lock_guard lock(listeners_.mutex);
  return listeners_.senders.size();
}

std::size_t Bus::sent_listener_count() const {
  std::lock_guard lock(sent_listeners_.mutex);
  return sent_listeners_.senders.size();
}

tl::expected<canopen::CanOpenMessage, ClientError> recv_message(Listener& listener) {
  const auto deadline = std::chrono::steady_clock::now() + recv_message_wait;
  while (true) {
    auto frame = listener.recv_until(deadline);
    if (!frame) {
      if (frame.error() == common::RecvError::Disconnected)
        return tl::unexpected(ClientError::ChannelTimeoutError{common::RecvError::Disconnected});
      return tl::unexpected(ClientError::Timeout{});
    }
    if (auto message = canopen::decode(*frame)) return std::move(*message);
  }
}

}  // namespace canopen_client
