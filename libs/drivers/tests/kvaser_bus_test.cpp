// A Kvaser channel of the stand-in CANlib attached to a virtual bus: frames the driver sends reach
// the bus's other attachments and theirs come back through receive.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "drivers/kvaser.hpp"
#include "sim/canlib_standin.hpp"
#include "sim/canlib_standin_bus.hpp"
#include "sim/canopen_node.hpp"
#include "sim/virtual_bus.hpp"

using drivers::CanFrame;
using Clock = std::chrono::steady_clock;

namespace {

// Polls like the bus's receive thread, with a deadline so that a fault fails instead of hanging.
std::optional<CanFrame> receive_within(drivers::KvaserDriver& driver, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  do {
    auto frame = driver.receive();
    if (!frame) {
      ADD_FAILURE() << fmt::format("{}", frame.error());
      return std::nullopt;
    }
    if (frame->has_value()) return *frame;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (Clock::now() < deadline);
  return std::nullopt;
}

class KvaserOnVirtualBus : public ::testing::Test {
 protected:
  void SetUp() override {
    canlib_standin_reset();
    canlib_standin_set_channel_count(2);
    attachment = sim::attach_canlib_standin(bus, 1);
    ASSERT_TRUE(attachment);
  }
  void TearDown() override {
    attachment.reset();
    EXPECT_EQ(canlib_standin_initialized_users(), 0);
    canlib_standin_reset();
  }

  std::shared_ptr<sim::VirtualBus> bus = std::make_shared<sim::VirtualBus>();
  std::unique_ptr<sim::CanlibStandinAttachment> attachment;
};

TEST_F(KvaserOnVirtualBus, LocationIsTheLoadedLibrary) {
  const auto location = sim::canlib_standin_location();
  ASSERT_FALSE(location.empty());
  EXPECT_TRUE(std::filesystem::equivalent(location, CANLIB_STANDIN_PATH)) << location;
  EXPECT_EQ(sim::attach_canlib_standin(bus, 2), nullptr);  // no such channel
}

TEST_F(KvaserOnVirtualBus, FramesTravelBothWays) {
  auto peer = bus->attach();
  auto opened = drivers::open_kvaser(1, 250000, sim::canlib_standin_location());
  ASSERT_TRUE(opened) << fmt::format("{}", opened.error());
  auto& driver = **opened;

  const std::uint8_t request[] = {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
  ASSERT_TRUE(driver.send(CanFrame::make(0x605, request)));
  auto seen = peer->receive_until(Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, CanFrame::make(0x605, request));

  const std::uint8_t answer[] = {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0F, 0x00};
  peer->send(CanFrame::make(0x585, answer));
  auto received = receive_within(driver, std::chrono::seconds(10));
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, CanFrame::make(0x585, answer));
  EXPECT_TRUE(driver.receive().value() == std::nullopt);  // nothing loops back

  // Channel 0 is not on this bus.
  auto other = drivers::open_kvaser(0, 250000, sim::canlib_standin_location());
  ASSERT_TRUE(other);
  peer->send(CanFrame::make(0x181, answer));
  ASSERT_TRUE(receive_within(driver, std::chrono::seconds(10)));
  EXPECT_TRUE((*other)->receive().value() == std::nullopt);

  // Detached: nothing more comes through in either direction.
  attachment.reset();
  ASSERT_TRUE(driver.send(CanFrame::make(0x605, request)));
  EXPECT_FALSE(peer->try_receive());
  peer->send(CanFrame::make(0x585, answer));
  EXPECT_TRUE(driver.receive().value() == std::nullopt);
}

// A simulated CANopen node answers an SDO upload sent through the Kvaser driver.
TEST_F(KvaserOnVirtualBus, SimulatedNodeAnswersThroughTheChannel) {
  auto opened = drivers::open_kvaser(1, 500000, sim::canlib_standin_location());
  ASSERT_TRUE(opened) << fmt::format("{}", opened.error());
  auto& driver = **opened;
  sim::CanOpenNode node(bus, {.node_id = 5, .identity = {1, 2, 3, 4}, .device_type = 0x000F0191});

  // Its boot-up message comes first.
  auto boot = receive_within(driver, std::chrono::seconds(10));
  ASSERT_TRUE(boot);
  EXPECT_EQ(*boot, CanFrame::make(0x705, std::array<std::uint8_t, 1>{0x00}));

  // Upload of the device type (0x1000:00), expedited.
  const std::uint8_t request[] = {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
  ASSERT_TRUE(driver.send(CanFrame::make(0x605, request)));
  std::optional<CanFrame> answer;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!answer && Clock::now() < deadline) {
    auto frame = receive_within(driver, std::chrono::milliseconds(100));
    if (frame && frame->id == 0x585) answer = frame;
  }
  ASSERT_TRUE(answer) << "no SDO answer";
  const std::uint8_t expected[] = {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0F, 0x00};
  EXPECT_EQ(*answer, CanFrame::make(0x585, expected));
  EXPECT_EQ(node.sdo_requests(), 1u);
}

}  // namespace
