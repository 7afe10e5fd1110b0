#include "canopen_client/bus.hpp"

#include <algorithm>
#include <utility>

#include "logging/log.hpp"

namespace canopen_client {

namespace {
constexpr auto log_target = "canopen_client";
constexpr std::chrono::milliseconds recv_message_wait{10};
}  // namespace

Listener Bus::ListenerList::add() {
  auto [sender, receiver] = common::channel<drivers::CanFrame>();
  std::lock_guard lock(mutex);
  senders.push_back(std::move(sender));
  return std::move(receiver);
}

void Bus::ListenerList::deliver(const drivers::CanFrame& frame) {
  std::lock_guard lock(mutex);
  // A send fails only when the receiving end is gone: that listener is dropped, the others keep
  // their order.
  std::erase_if(senders, [&](const common::Sender<drivers::CanFrame>& sender) { return !sender.send(frame); });
}

std::shared_ptr<Bus> Bus::create(std::shared_ptr<drivers::CanDriver> driver) {
  return std::shared_ptr<Bus>(new Bus(std::move(driver)));
}

Bus::Bus(std::shared_ptr<drivers::CanDriver> driver) : driver_(std::move(driver)) {
  // The thread uses the bus's members but holds no reference to the bus: the destructor stops and
  // joins it, so it can never keep the bus (and the adapter) alive.
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

Bus::~Bus() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Bus::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(sleep_mutex_);
      sleep_.wait_for(lock, stop, poll_interval, [] { return false; });
    }
    // Take every frame the driver has ready: one frame per turn would let a busy bus build an
    // ever-growing backlog in the driver and delay every answer behind it.
    while (!stop.stop_requested()) {
      auto received = driver_->receive();
      if (!received) {
        LOG_ERROR(log_target, "Driver error: {}", received.error());
        receiving_ = false;
        return;
      }
      if (!*received) break;
      listeners_.deliver(**received);
    }
  }
}

tl::expected<void, ClientError> Bus::send(const canopen::CanOpenMessage& message) {
  const drivers::CanFrame frame = canopen::encode(message);
  if (auto sent = driver_->send(frame); !sent) return tl::unexpected(ClientError::Driver{std::move(sent.error())});
  sent_listeners_.deliver(frame);
  return {};
}

Listener Bus::subscribe() { return listeners_.add(); }

Listener Bus::subscribe_sent() { return sent_listeners_.add(); }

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
