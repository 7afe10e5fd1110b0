#pragma once

// A simulated rack of single power modules on one virtual bus: each module at its own node id and
// rack position, plus one CANopen node that is not a module (another device sharing the bus).
// Modules can be pulled out (their heartbeat and answers stop at once) and put back (they boot
// again: boot-up message, pre-operational until started).
//
//   auto bus = std::make_shared<sim::VirtualBus>();
//   sim::Qdr450RackSim rack(bus, sim::Qdr450RackSim::full_rack(24));
//   rack.unplug(3);
//   rack.plug(3);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/driver.hpp"
#include "sim/canopen_node.hpp"
#include "sim/qdr450_module.hpp"
#include "sim/virtual_bus.hpp"

namespace sim {

struct RackSlot {
  std::uint8_t node_id = 0;
  std::int32_t rack_position = 1;
};

struct Qdr450RackConfig {
  std::vector<RackSlot> modules;
  // The node that is not a module, answering 0x1008 with `other_name`; none: no such node.
  std::optional<std::uint8_t> other_node_id = 0x7A;
  std::string other_name = "PM-100 meter";
  std::uint16_t heartbeat_ms = 500;
  std::chrono::milliseconds tick{20};
  bool noise = true;
};

class Qdr450RackSim {
 public:
  // First node id of `full_rack`.
  static constexpr std::uint8_t first_node_id = 0x20;
  // `count` modules at node ids 0x20, 0x21, ... and positions 1, 2, ...
  [[nodiscard]] static Qdr450RackConfig full_rack(std::size_t count);

  Qdr450RackSim(std::shared_ptr<VirtualBus> bus, Qdr450RackConfig config);
  ~Qdr450RackSim();
  Qdr450RackSim(const Qdr450RackSim&) = delete;
  Qdr450RackSim& operator=(const Qdr450RackSim&) = delete;

  [[nodiscard]] std::size_t size() const noexcept { return config_.modules.size(); }
  [[nodiscard]] const RackSlot& slot(std::size_t i) const { return config_.modules.at(i); }
  // The module in slot i, or nothing while it is pulled out. Valid until it is pulled out.
  [[nodiscard]] Qdr450Module* module(std::size_t i);
  [[nodiscard]] CanOpenNode* other_node() noexcept { return other_.get(); }

  // Pulls the module out: it is gone from the bus at once. Nothing when it is out already.
  void unplug(std::size_t i);
  // Puts it back: it boots as a new module would. Nothing when it is in already.
  void plug(std::size_t i);
  [[nodiscard]] bool plugged(std::size_t i) const;

 private:
  [[nodiscard]] Qdr450ModuleConfig module_config(std::size_t i) const;

  std::shared_ptr<VirtualBus> bus_;
  const Qdr450RackConfig config_;
  mutable std::mutex mutex_;  // modules_
  std::vector<std::unique_ptr<Qdr450Module>> modules_;
  std::unique_ptr<CanOpenNode> other_;
};

// The demo mode's rack: ten modules at node ids 0x20.. with gaps in their positions (two rows of
// the grid) and the meter at 0x7A. The driver keeps the rack alive.
[[nodiscard]] std::shared_ptr<drivers::CanDriver> open_rack_demo_driver(
    std::optional<std::uint32_t> bits_per_second = std::nullopt);

}  // namespace sim
