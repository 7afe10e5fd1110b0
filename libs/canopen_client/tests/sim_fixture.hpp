#pragma once

// A client bus over a virtual CAN bus, with a spare attachment for injecting and watching frames.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "canopen_client/bus.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace canopen_client::testing {

using namespace std::chrono_literals;

struct SimBus {
  std::shared_ptr<sim::VirtualBus> vbus = std::make_shared<sim::VirtualBus>();
  std::shared_ptr<sim::VirtualBusDriver> driver = std::make_shared<sim::VirtualBusDriver>(vbus);
  std::shared_ptr<sim::BusPort> peer = vbus->attach();  // another device on the wire
  std::shared_ptr<Bus> bus = Bus::create(driver);
};

inline drivers::CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> bytes) {
  return drivers::CanFrame::make(id, bytes);
}

// "success", or the debug form of the error of a failed result.
std::string error_text(const auto& result) { return result ? std::string("success") : fmt::format("{}", result.error()); }

// Every frame waiting in a listener.
inline std::vector<drivers::CanFrame> drain(Listener& listener) {
  std::vector<drivers::CanFrame> out;
  while (auto f = listener.try_recv()) out.push_back(*f);
  return out;
}

// Polls until the condition holds (state changes on a simulated node's own thread).
template <typename F>
bool eventually(F condition, std::chrono::milliseconds within = 1s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace canopen_client::testing
