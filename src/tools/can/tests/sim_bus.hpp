#pragma once

// A real client bus on a virtual CAN bus, with a spare attachment that plays the other devices;
// and a gate that holds a simulated node's answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "canopen_client/bus.hpp"
#include "drivers/can_frame.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace peltagui::tools::can::testing {

struct SimBus {
  std::shared_ptr<sim::VirtualBus> wire = std::make_shared<sim::VirtualBus>();
  std::shared_ptr<sim::BusPort> peer = wire->attach();
  std::shared_ptr<canopen_client::Bus> bus =
      canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));

  // Puts the frames on the wire and returns once the client bus has delivered all of them. The
  // bus copies each frame to its listeners in the order they subscribed, so every listener made
  // before this call holds them too.
  void receive(const std::vector<drivers::CanFrame>& frames) const {
    canopen_client::Listener probe = bus->subscribe();
    for (const auto& frame : frames) peer->send(frame);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto got = probe.recv_until(deadline);
      ASSERT_TRUE(got.has_value()) << "frame " << i << " of " << frames.size() << " never arrived";
    }
  }
};

// Holds a simulated node's answer (from an entry's read hook) until the test lets it go, so a
// transfer is under way for exactly as long as the test wants.
struct AnswerGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

}  // namespace peltagui::tools::can::testing
