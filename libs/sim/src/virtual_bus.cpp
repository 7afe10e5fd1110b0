#include "sim/virtual_bus.hpp"

#include <thread>
#include <utility>

namespace sim {

BusPort::BusPort(std::shared_ptr<VirtualBus> bus) : bus_(std::move(bus)) {}

BusPort::~BusPort() = default;

void BusPort::send(const drivers::CanFrame& frame) { bus_->transmit(this, frame); }

std::optional<drivers::CanFrame> BusPort::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto frame = queue_.front();
  queue_.pop_front();
  return frame;
}

std::optional<drivers::CanFrame> BusPort::receive_until(Clock::time_point deadline) {
  return receive_until(deadline, std::stop_token{});
}

std::optional<drivers::CanFrame> BusPort::receive_until(Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_until(lock, stop, deadline, [&] { return !queue_.empty(); })) return std::nullopt;
  auto frame = queue_.front();
  queue_.pop_front();
  return frame;
}

void BusPort::set_on_frame(std::function<void(const drivers::CanFrame&)> on_frame) {
  std::lock_guard lock(mutex_);
  if (on_frame)
    on_frame_ = std::make_shared<std::function<void(const drivers::CanFrame&)>>(std::move(on_frame));
  else
    on_frame_.reset();
}

void BusPort::set_filter(std::function<bool(const drivers::CanFrame&)> filter) {
  std::lock_guard lock(mutex_);
  if (filter)
    filter_ = std::make_shared<std::function<bool(const drivers::CanFrame&)>>(std::move(filter));
  else
    filter_.reset();
}

std::size_t BusPort::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void BusPort::deliver(const drivers::CanFrame& frame) {
  std::shared_ptr<std::function<void(const drivers::CanFrame&)>> callback;
  {
    std::lock_guard lock(mutex_);
    if (filter_ && !(*filter_)(frame)) return;
    if (!on_frame_) {
      queue_.push_back(frame);
      ready_.notify_one();
      return;
    }
    callback = on_frame_;
  }
  (*callback)(frame);  // outside the lock: the callback may send or change the delivery mode
}

VirtualBus::VirtualBus(std::optional<std::uint32_t> bits_per_second) : bits_per_second_(bits_per_second) {}

std::shared_ptr<BusPort> VirtualBus::attach() {
  std::shared_ptr<BusPort> port(new BusPort(shared_from_this()));
  std::lock_guard lock(mutex_);
  ports_.push_back(port);
  return port;
}

std::chrono::nanoseconds VirtualBus::frame_time(const drivers::CanFrame& frame) const noexcept {
  if (!bits_per_second_ || *bits_per_second_ == 0) return std::chrono::nanoseconds{0};
  const auto bits = 47U + 8U * static_cast<std::uint64_t>(frame.len < 8 ? frame.len : 8);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(bits * 1'000'000'000ULL / *bits_per_second_)};
}

std::uint64_t VirtualBus::frames_sent() const {
  std::lock_guard lock(mutex_);
  return frames_sent_;
}

void VirtualBus::transmit(const BusPort* from, const drivers::CanFrame& frame) {
  if (bits_per_second_) {
    // One frame on the wire at a time: a sender waits for the bus, then for its own frame.
    std::lock_guard wire(wire_);
    const auto now = std::chrono::steady_clock::now();
    const auto start = wire_free_ > now ? wire_free_ : now;
    wire_free_ = start + frame_time(frame);
    // MinGW's sleep_until may wake up to a millisecond early (it sleeps whole milliseconds once).
    while (std::chrono::steady_clock::now() < wire_free_) std::this_thread::sleep_until(wire_free_);
  }

  std::unique_lock lock(mutex_);
  pending_.push_back({from, frame});
  ++frames_sent_;
  // One thread delivers at a time, in the order frames were put on the bus, so every port sees
  // the same order. A frame sent while another thread (or a push callback) delivers is handed to
  // that delivery and this call returns at once.
  if (delivering_) return;
  delivering_ = true;
  std::vector<std::shared_ptr<BusPort>> receivers;
  while (!pending_.empty()) {
    const Pending next = pending_.front();
    pending_.pop_front();
    receivers.clear();
    std::erase_if(ports_, [&](const std::weak_ptr<BusPort>& weak) {
      auto port = weak.lock();
      if (!port) return true;
      if (port.get() != next.from) receivers.push_back(std::move(port));
      return false;
    });
    lock.unlock();
    for (const auto& port : receivers) port->deliver(next.frame);
    receivers.clear();  // a port dropped meanwhile is released here, outside the bus lock
    lock.lock();
  }
  delivering_ = false;
}

}  // namespace sim
