// The whole road over a real serial port: the client bus on the USB-CAN driver, which speaks the
// line protocol through a pseudo-terminal to the simulated adapter, which sits on a virtual bus
// with a simulated node.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "canopen_client/node.hpp"
#include "drivers/bit_rate.hpp"
#include "drivers/usb_can_driver.hpp"
#include "logging/log.hpp"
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

TEST(UsbCanEndToEnd, PullingTheCableMidTransferEndsItAtOnceAndTheBusLogsOnce) {
  auto capture = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped{capture};
  auto vbus = std::make_shared<sim::VirtualBus>();
  sim::CanOpenNode server(vbus, {.node_id = 12});
  server.dictionary().add(0x2F00, 0, sim::DataType::Domain, sim::Access::ReadOnly, sim::Bytes(70000, 0x5A));
  auto adapter = sim::SlcanAdapterSim::start();
  if (!adapter) GTEST_SKIP() << "no pseudo-terminal: " << adapter.error().message();
  (*adapter)->attach(vbus);
  auto driver = drivers::UsbCanDriver::open((*adapter)->port_name(), *drivers::usb_can_digit(500000),
                                            {.timeout = 10s, .open_timeout = 10s});
  ASSERT_TRUE(driver) << fmt::format("{}", driver.error());
  auto bus = Bus::create(std::shared_ptr<drivers::CanDriver>(std::move(*driver)));
  auto node = Node::create(bus, NodeSelector{NodeSelector::Id{12}});
  ASSERT_TRUE(node);
  auto sent = bus->subscribe_sent();

  const auto start = std::chrono::steady_clock::now();
  auto transfer = std::async(std::launch::async, [&] { return (*node)->read(0x2F00, 0, 60s); });
  // Some segments pass; then the node's answers stop reaching the adapter (the adapter still
  // confirms every request it takes), so that the client ends up waiting for an answer.
  std::uint64_t requests_sent = 0;
  while (requests_sent < 20) {
    auto f = sent.recv_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(f) << "the transfer does not go on";
    requests_sent += f->id == 0x60C;
  }
  std::mutex mutex;
  std::condition_variable swallowed_signal;
  bool swallowing = false;
  const auto requests_before = [&] {
    std::uint64_t n = 0;
    for (const auto& command : (*adapter)->commands()) n += command.starts_with("t60C");
    return n;
  };
  (*adapter)->set_responder([&](std::string_view command) -> std::optional<std::string> {
    if (!command.starts_with("t60C")) return std::nullopt;
    std::lock_guard lock(mutex);
    swallowing = true;
    swallowed_signal.notify_all();
    return "z\r";  // confirmed, never put on the bus
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(swallowed_signal.wait_for(lock, 30s, [&] { return swallowing; }));
  }
  // Exactly one request is swallowed; once the client has it confirmed, it waits for the answer.
  const std::uint64_t requests_taken = requests_before();  // by the simulated adapter, in all
  while (requests_sent < requests_taken) {
    auto f = sent.recv_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(f) << "the swallowed request was never confirmed";
    requests_sent += f->id == 0x60C;
  }

  (*adapter)->unplug();
  (*adapter)->set_responder({});
  auto result = transfer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt::format("{}", result.error()), "ChannelTimeoutError(Disconnected)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);  // not the transfer's 60 s
  EXPECT_FALSE(bus->receiving());
  std::size_t logged = 0;
  for (const auto& entry : capture->entries()) {
    if (entry.level != logging::Level::Error) continue;
    EXPECT_EQ(entry.target, "canopen_client");
    EXPECT_TRUE(entry.message.starts_with("Driver error: CanUsb(Io(")) << entry.message;
    ++logged;
  }
  EXPECT_EQ(logged, 1U);
}

}  // namespace
}  // namespace canopen_client
