/*
 * Simulates a rack on one virtual bus: a Qdr450Module for each configured slot and, when a node id
 * is given for it, one further CANopen node with its own identity and name. The constructor fills
 * every slot; unplug and plug later empty and refill a slot by its index, under one mutex. Nothing
 * here changes the configuration after construction, so module_config yields the same settings
 * each time a slot is filled.
 */
#include "sim/qdr450_rack.hpp"

#include "sim/virtual_bus_driver.hpp"

namespace sim {

Qdr450RackConfig Qdr450RackSim::full_rack(std::size_t count) {
  Qdr450RackConfig config;
  for (std::size_t i = 0; i < count; ++i)
    config.modules.push_back({static_cast<std::uint8_t>(first_node_id + i), static_cast<std::int32_t>(i + 1)});
  return config;
}

Qdr450RackSim::Qdr450RackSim(std::shared_ptr<VirtualBus> bus, Qdr450RackConfig config)
    : bus_(std::move(bus)), config_(std::move(config)) {
  for (std::size_t i = 0; i < config_.modules.size(); ++i)
    modules_.push_back(std::make_unique<Qdr450Module>(bus_, module_config(i)));
  if (config_.other_node_id) {
    other_ = std::make_unique<CanOpenNode>(bus_, NodeConfig{.node_id = *config_.other_node_id,
                                                            .identity = {0x000004A2, 0x00000100, 0x00010000, 77},
                                                            .heartbeat_ms = config_.heartbeat_ms,
                                                            .device_type = 0x00000194,
                                                            .own_frames_only = true,
                                                            .objects = [name = config_.other_name](ObjectDictionary& od) {
                                                              // The name is captured by copy, so this callback
                                                              // needs nothing from the rack when it runs.
                                                              od.add(0x1008, 0, DataType::VisibleString, Access::Const,
                                                                     text_bytes(name));
                                                            }});
  }
}

Qdr450RackSim::~Qdr450RackSim() = default;

Qdr450ModuleConfig Qdr450RackSim::module_config(std::size_t i) const {
  const auto& slot = config_.modules[i];
  // Derived from the index alone: slot 0 gets 450001, slot 9 gets 450010, and a module plugged in
  // again keeps its serial number.
  const auto serial = static_cast<std::uint32_t>(450001 + i);
  return {.node_id = slot.node_id,
          .identity = {0x000004A2, 0x00000450, 0x00010004, serial},
          .serial = serial,
          .rack_position = slot.rack_position,
          .heartbeat_ms = config_.heartbeat_ms,
          .tick = config_.tick,
          .noise = config_.noise};
}

Qdr450Module* Qdr450RackSim::module(std::size_t i) {
  std::lock_guard lock(mutex_);
  // Null for an unplugged slot. The rack keeps ownership, so the pointer dangles once that slot is
  // unplugged.
  return modules_.at(i).get();
}

void Qdr450RackSim::unplug(std::size_t i) {
  std::unique_ptr<Qdr450Module> gone;
  {
    std::lock_guard lock(mutex_);
    // The slot stays in the vector as null, so the other indices do not shift; unplugging it again
    // does nothing.
    gone = std::move(modules_.at(i));
  }
  // Destroyed outside the lock: its threads are joined here.
}

void Qdr450RackSim::plug(std::size_t i) {
  std::lock_guard lock(mutex_);
  // at() throws on a bad index before the unchecked access; an occupied slot keeps its module.
  if (!modules_.at(i)) modules_[i] = std::make_unique<Qdr450Module>(bus_, module_config(i));
}

bool Qdr450RackSim::plugged(std::size_t i) const {
  std::lock_guard lock(mutex_);
  return modules_.at(i) != nullptr;
}

std::shared_ptr<drivers::CanDriver> open_rack_demo_driver(std::optional<std::uint32_t> bits_per_second) {
  auto bus = std::make_shared<VirtualBus>(bits_per_second);
  Qdr450RackConfig config;
  // Positions 5 and 11 stay empty while node ids run on without a gap: position 6 gets
  // first_node_id + 4.
  const std::int32_t positions[] = {1, 2, 3, 4, 6, 7, 8, 9, 10, 12};
  std::uint8_t node_id = Qdr450RackSim::first_node_id;
  for (const auto position : positions) config.modules.push_back({node_id++, position});
  return std::make_shared<VirtualBusDriver>(bus, std::make_shared<Qdr450RackSim>(bus, std::move(config)));
}

}  // namespace sim
