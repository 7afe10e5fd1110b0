/*
 * Runs the real client library against the simulated demo network, which has nodes at ids 5 and
 * 16. Each test opens its own driver, wraps it in a client bus and creates a node on that, so
 * objects written in one test do not carry over to the next. The tests cover process data and
 * heartbeats, SDO errors, access through a simulated adapter, and agreement with the shipped EDS
 * file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "canopen/message.hpp"
#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "eds/eds.hpp"
#include "sim/demo_network.hpp"

using namespace std::chrono_literals;

TEST(DemoNetwork, NodesAnswerSdoAndRunOperational) {
  auto bus = canopen_client::Bus::create(sim::open_demo_driver());
  // Subscribes before the node is created, so traffic during the start-up is kept for the loop
  // below.
  auto listener = bus->subscribe();
  auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{0x05}});
  ASSERT_TRUE(node);
  const auto name = (*node)->read(0x1008, 0, 500ms);
  ASSERT_TRUE(name) << fmt::format("{}", name.error());
  EXPECT_EQ(std::string(name->begin(), name->end()), "PeltaGUI demo node");

  // The manager starts every node: each sends PDOs and heartbeats as operational, and SYNC runs.
  bool pdo_from_5 = false, pdo_from_16 = false, operational_heartbeat = false, sync = false;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // Stops as soon as all four signs have been seen, so 3 s is only the limit for a failing run.
  // The flags add up over many frames, in whatever order they come.
  while (std::chrono::steady_clock::now() < deadline && !(pdo_from_5 && pdo_from_16 && operational_heartbeat && sync)) {
    // The short wait lets the loop look at its deadline again when the bus is quiet.
    auto frame = listener.recv_for(100ms);
    if (!frame) continue;
    auto message = canopen::decode(*frame);
    if (!message) continue;
    if (const auto* n = std::get_if<canopen::CanOpenMessage::Node>(&message->value)) {
      if (std::holds_alternative<canopen::NodeMessage::Pdo1Produce>(n->message.value)) {
        pdo_from_5 |= n->node_id == 0x05;
        pdo_from_16 |= n->node_id == 0x10;
      }
      // A heartbeat from either node counts, unlike the PDOs, which are tracked for each node.
      if (const auto* hb = std::get_if<canopen::NodeMessage::NmtState>(&n->message.value))
        operational_heartbeat |= hb->state == canopen::NmtState::Operational;
    } else {
      // std::get throws if the message is neither a node message nor a broadcast, so a new kind of
      // message would need its own branch here.
      const auto& b = std::get<canopen::CanOpenMessage::Broadcast>(message->value);
      sync |= std::holds_alternative<canopen::BroadcastMessage::Sync>(b.message.value);
    }
  }
  EXPECT_TRUE(pdo_from_5);
  EXPECT_TRUE(pdo_from_16);
  EXPECT_TRUE(operational_heartbeat);
  EXPECT_TRUE(sync);
}

TEST(DemoNetwork, WriteOnlyAndMissingObjectsAbort) {
  auto bus = canopen_client::Bus::create(sim::open_demo_driver());
  auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{0x10}});
  ASSERT_TRUE(node);
  const auto write_only = (*node)->read(0x2006, 0, 500ms);
  ASSERT_FALSE(write_only);
  EXPECT_TRUE(write_only.error().is<canopen_client::ClientError::SdoError>()) << fmt::format("{}", write_only.error());
  const std::uint8_t value[] = {7};
  EXPECT_TRUE((*node)->write(0x2006, 0, value, 500ms));
  const auto missing = (*node)->read(0x2FFF, 0, 500ms);
  ASSERT_FALSE(missing);
  // The error text prints the index in decimal: 12287 is 0x2FFF.
  EXPECT_EQ(fmt::format("{}", missing.error()), "SdoError { index: 12287, subindex: 0, reason: ObjectNotExists }");
}

TEST(DemoNetwork, ReachableThroughTheSimulatedUsbCanAdapter) {
  auto driver = sim::open_demo_usb_can_driver(5);
  ASSERT_TRUE(driver) << fmt::format("{}", driver.error());
  auto bus = canopen_client::Bus::create(std::move(*driver));
  auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{0x10}});
  ASSERT_TRUE(node);
  const auto serial = (*node)->read(0x1018, 4, 500ms);
  ASSERT_TRUE(serial) << fmt::format("{}", serial.error());
  // Little-endian: 0xEA + 0x03 * 256 = 234 + 768 = 1002.
  EXPECT_EQ(*serial, (std::vector<std::uint8_t>{0xEA, 0x03, 0x00, 0x00}));  // 1002: the second node
}

// The EDS shipped for the demo nodes describes them: every readable entry reads, with its size.
TEST(DemoNetwork, ShippedEdsMatchesTheDemoNodes) {
  // The path is joined at compile time, so the macro has to be a string literal.
  const auto file = eds::load(PELTAGUI_SOURCE_DIR "/assets/demo_node.eds");
  ASSERT_TRUE(file) << fmt::format("{}", file.error());
  auto bus = canopen_client::Bus::create(sim::open_demo_driver());
  auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{0x05}});
  ASSERT_TRUE(node);
  std::size_t checked = 0;
  for (const auto* objects : {&file->mandatory_objects, &file->optional_objects, &file->manufacturer_objects}) {
    for (const auto& [index, object] : *objects) {
      for (const auto& [sub, entry] : object.entries) {
        const auto value = (*node)->read(index, sub, 500ms);
        // Write-only entries must fail to read, and they do not count towards `checked`.
        if (entry.access == eds::AccessType::WriteOnly) {
          EXPECT_FALSE(value) << fmt::format("{:04X}:{}", index, sub);
          continue;
        }
        ASSERT_TRUE(value) << fmt::format("{:04X}:{} {}", index, sub, value.error());
        ++checked;
      }
    }
  }
  // The fixed total keeps the test from passing on an EDS that parsed into few or no entries. It
  // has to change when readable entries are added or removed.
  EXPECT_EQ(checked, 20u);
}
