// The whole road over a real serial port: the client bus on the USB-CAN driver, which speaks the
// line protocol through a pseudo-terminal to the simulated adapter, which sits on a virtual bus
// with a simulated node.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "canopen_client/node.hpp"
#include "drivers/bit_rate.hpp"
#include "drivers/usb_can_driver.hpp"
#include "sim/canopen_node.hpp"
#include "sim/slcan_adapter_sim.hpp"
#include "sim/virtual_bus.hpp"

namespace canopen_client {
namespace {

using namespace std::chrono_literals;

TEST(UsbCanEndToEnd, LssAndSegmentedTransfersThroughThePseudoTerminal) {
  auto vbus = std::make_shared<sim::VirtualBus>();
  sim::CanOpenNode server(vbus, {.node_id = 12, .identity = {1, 2, 3, 4}});
  server.dictionary().add(0x2001, 0, sim::DataType::VisibleString, sim::Access::ReadWrite,
                          sim::text_bytes("power module 450"));
  auto adapter = sim::SlcanAdapterSim::start();
  if (!adapter) GTEST_SKIP() << "no pseudo-terminal: " << adapter.error().message();
  (*adapter)->attach(vbus);
  auto driver = drivers::UsbCanDriver::open((*adapter)->port_name(), *drivers::usb_can_digit(500000));
  ASSERT_TRUE(driver) << fmt::format("{}", driver.error());
  auto bus = Bus::create(std::shared_ptr<drivers::CanDriver>(std::move(*driver)));

  auto node = Node::create(bus, NodeSelector{NodeSelector::Inquire{}});
  ASSERT_TRUE(node) << fmt::format("{}", node.error());
  EXPECT_EQ((*node)->node_id(), 12);
  EXPECT_EQ((*node)->read_as<std::string>(0x2001, 0, 500ms).value(), "power module 450");
  const std::string text = "rack 2, slot 7";
  ASSERT_TRUE((*node)->write(0x2001, 0, sim::text_bytes(text), 500ms));
  EXPECT_EQ(server.dictionary().value(0x2001, 0), sim::text_bytes(text));
  EXPECT_EQ(fmt::format("{}", (*node)->read(0x2002, 0, 500ms).error()),
            "SdoError { index: 8194, subindex: 0, reason: ObjectNotExists }");
}

}  // namespace
}  // namespace canopen_client
