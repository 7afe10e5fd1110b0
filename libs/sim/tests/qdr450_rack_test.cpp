/*
 * Puts a simulated rack of three modules and one further node on an in-memory bus and watches it
 * the way a client would, by heartbeats and by SDO reads. The fixture owns the bus and the
 * heartbeat subscription, and each rack test builds its own rack on them, so the subscription is
 * already listening when the nodes boot. The last test needs no rack: it checks a port's
 * acceptance filter on a bare bus.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "canopen/message.hpp"
#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "sim/qdr450_rack.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RackOnBus : ::testing::Test {
  std::shared_ptr<sim::VirtualBus> vbus = std::make_shared<sim::VirtualBus>();
  std::shared_ptr<canopen_client::Bus> bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
  canopen_client::Listener heartbeats = bus->subscribe();

  static sim::Qdr450RackConfig config() {
    auto c = sim::Qdr450RackSim::full_rack(3);
    // Position 8 breaks the pattern of the neighbours' 1 and 3, so a position derived from the
    // module's order or node id would fail the test.
    c.modules[1].rack_position = 8;
    // With a heartbeat every 20 ms, the 500 ms silence window below spans about 25 periods, so one
    // late frame can't pass for an unplugged module.
    c.heartbeat_ms = 20;
    c.tick = 5ms;
    c.noise = false;
    return c;
  }

  // The node ids heard sending a heartbeat (or boot-up) within `span`, with the last state of each.
  std::map<std::uint8_t, canopen::NmtState> heard_within(std::chrono::milliseconds span) {
    std::map<std::uint8_t, canopen::NmtState> heard;
    // The deadline is fixed once, so `span` bounds the whole collection and not the wait for each
    // frame.
    const auto deadline = Clock::now() + span;
    while (auto frame = heartbeats.recv_until(deadline)) {
      auto message = canopen::decode(*frame);
      if (!message) continue;
      // Later states overwrite earlier ones, which is why a node that boots and then settles is
      // reported with its settled state.
      if (const auto* hb = message->as<canopen::NodeMessage::NmtState>()) heard[*message->node_id()] = hb->state;
    }
    return heard;
  }

  std::string name_of(std::uint8_t id) {
    auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{id}}, 2s).value();
    auto bytes = node->read(0x1008, 0, 2s);
    // The error text stands in for the name, so a failed read shows its cause in the comparison.
    if (!bytes) return fmt::format("{}", bytes.error());
    return {bytes->begin(), bytes->end()};
  }
};

TEST_F(RackOnBus, ModulesAndTheOtherNodeAnswerAtTheirOwnIdsWithTheirPositions) {
  sim::Qdr450RackSim rack(vbus, config());
  const auto heard = heard_within(1s);
  EXPECT_EQ((std::set<std::uint8_t>{0x20, 0x21, 0x22, 0x7A}), [&] {
    std::set<std::uint8_t> ids;
    for (const auto& [id, state] : heard) ids.insert(id);
    return ids;
  }());
  EXPECT_EQ("QDR-450_CON", name_of(0x21));
  EXPECT_EQ("PM-100 meter", name_of(0x7A));
  struct Case {
    std::uint8_t id;
    std::int32_t position;
  };
  for (const Case c : {Case{0x20, 1}, Case{0x21, 8}, Case{0x22, 3}}) {
    auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{c.id}}, 2s).value();
    // A failed read becomes -1, which matches none of the expected positions.
    EXPECT_EQ(c.position, node->read_as<std::int32_t>(0x3102, 0, 2s).value_or(-1)) << int(c.id);
  }
}

TEST_F(RackOnBus, AnUnpluggedModuleFallsSilentAndBootsAgainWhenPluggedBack) {
  sim::Qdr450RackSim rack(vbus, config());
  ASSERT_TRUE(heard_within(1s).contains(0x21));
  rack.unplug(1);
  EXPECT_FALSE(rack.plugged(1));
  EXPECT_EQ(nullptr, rack.module(1));
  // Heartbeats queued before the unplug are thrown away; otherwise they would be counted as
  // traffic of the absent module.
  while (heartbeats.try_recv()) {
  }
  const auto without = heard_within(500ms);
  EXPECT_FALSE(without.contains(0x21));
  EXPECT_TRUE(without.contains(0x20));

  rack.plug(1);
  ASSERT_TRUE(rack.plugged(1));
  // A module put back boots: its first message is the boot-up, then it stays pre-operational.
  const auto deadline = Clock::now() + 5s;
  std::optional<canopen::NmtState> first;
  while (!first) {
    auto frame = heartbeats.recv_until(deadline);
    ASSERT_TRUE(frame.has_value()) << "no message of node 0x21 after plugging it back";
    auto message = canopen::decode(*frame);
    if (!message || message->node_id() != std::optional<std::uint8_t>(0x21)) continue;
    if (const auto* hb = message->as<canopen::NodeMessage::NmtState>()) first = hb->state;
  }
  EXPECT_EQ(canopen::NmtState::BootUp, *first);
  const auto after = heard_within(1s);
  ASSERT_TRUE(after.contains(0x21));
  EXPECT_EQ(canopen::NmtState::PreOperational, after.at(0x21));
}

// The acceptance filter: a module takes its own SDO requests and the broadcasts, and is never
// woken by traffic for other nodes.
TEST(BusPortFilter, RefusedFramesNeverReachThePort) {
  auto vbus = std::make_shared<sim::VirtualBus>();
  auto sender = vbus->attach();
  auto port = vbus->attach();
  // The low seven bits decide: 0x605, 0x705 and 0x185 all give 5, while 0x606 and 0x186 give 6 and
  // are refused.
  port->set_filter([](const drivers::CanFrame& f) { return (f.id & 0x7FU) == 5; });
  for (const std::uint32_t id : {0x605U, 0x606U, 0x705U, 0x185U, 0x186U}) sender->send(drivers::CanFrame{id, 0, {}});
  std::vector<std::uint32_t> got;
  while (auto f = port->try_receive()) got.push_back(f->id);
  EXPECT_EQ((std::vector<std::uint32_t>{0x605, 0x705, 0x185}), got);
  // An empty filter accepts everything again, so 0x606, refused a moment ago, is now pending.
  port->set_filter({});
  sender->send(drivers::CanFrame{0x606, 0, {}});
  EXPECT_EQ(1U, port->pending());
}

}  // namespace
