// A family that is only its tables: its device (third_family_device.hpp) runs through the shell
// against its simulated device (third_family.hpp) on a virtual bus. Identity, its one measures
// group, its record with limits, whole-record writes and the refusal list, alarm PDOs and a
// firmware update through the shared skeleton and boot-loader session.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binary_parser/hex_parser.hpp"
#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "logging/log.hpp"
#include "recorded.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"
#include "third_family.hpp"
#include "third_family_device.hpp"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using third_can::UpdateState;

std::uint32_t f32(float v) { return std::bit_cast<std::uint32_t>(v); }
std::uint32_t i32(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// What the device reported.
struct Log {
  std::vector<third_can::Measures> measures;
  std::vector<third_can::Settings> settings;
  std::vector<std::pair<std::uint8_t, third_can::Alarms>> alarm_pdos;  // id and the table after it
  std::vector<UpdateState> states;
};
class Recorder final : public third_can::ThirdEvents, public peltagui::testing::Recorded<Log> {
 public:
  void on_measures(const third_can::Measures& m) override { note([&](Log& l) { l.measures.push_back(m); }); }
  void on_settings(const third_can::Settings& s) override { note([&](Log& l) { l.settings.push_back(s); }); }
  void on_alarm(const third_can::Alarms& alarms, std::uint8_t id, bool) override {
    note([&](Log& l) { l.alarm_pdos.emplace_back(id, alarms); });
  }
  void on_update_state(const UpdateState& s) override { note([&](Log& l) { l.states.push_back(s); }); }
};

struct ThirdFamilyDevice : ::testing::Test {
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scope{log};
  std::shared_ptr<sim::VirtualBus> vbus = std::make_shared<sim::VirtualBus>();
  third_family::Device sim{vbus};
  std::shared_ptr<canopen_client::Bus> bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
  std::shared_ptr<canopen_client::Node> node =
      canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{third_family::node_id}}, 1s).value();
  Recorder* events = nullptr;  // owned by the device
  std::shared_ptr<third_can::ThirdDevice> device;

  void start() {
    auto recorder = std::make_unique<Recorder>();
    events = recorder.get();
    device = third_can::ThirdDevice::start(third_can::ThirdDevice::create(
        node, std::move(recorder),
        {.poll_period = 20ms, .min_sleep = 5ms, .response_timeout = 500ms, .heartbeat_limit = 5s}));
    ASSERT_TRUE(device->wait_initialized(10s));
  }

  static third_can::UpdateOptions quick() {
    return {.stop = {}, .timing = {.erase = {10ms, 5s}, .check_timeout = 1s, .start_timeout = 1s, .settle = 20ms}};
  }
};

TEST_F(ThirdFamilyDevice, ReadsItsIdentityGroupAndRecordWithLimits) {
  start();
  EXPECT_EQ(device->version(), third_family::version);
  EXPECT_EQ(device->measures(), (third_can::Measures{100, -5, 2}));

  const auto settings = device->settings();
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->values_read);
  const device_common::ConfigEntry expected[] = {{100, 100, 10, 1000},
                                                 {i32(-5), i32(-5), i32(-40), 40},
                                                 {f32(1.5f), f32(1.5f), f32(0.5f), f32(4.0f)}};
  for (std::size_t a = 0; a < settings->entries.size(); ++a) EXPECT_EQ(settings->entries[a], expected[a]) << a;
  EXPECT_EQ(device->alarms().active, (std::array<bool, 4>{true, false, false, true}));

  // The rotation goes on: the group again, reported each time.
  const auto first = events->copy().measures.size();
  EXPECT_TRUE(events->wait([&](const Log& l) { return l.measures.size() >= first + 3; }));
}

TEST_F(ThirdFamilyDevice, WritesTheWholeRecordAndNamesWhatTheDeviceRefused) {
  // Not read yet: nothing is sent.
  auto unread = third_can::ThirdDevice::create(node);
  const auto before = sim.shell().record_values(0x3001);
  const auto refused_unread = unread->write_settings(std::array<std::uint32_t, 3>{1, 2, 3});
  ASSERT_FALSE(refused_unread);
  EXPECT_TRUE(refused_unread.error().is<third_can::ThirdError::NotRead>());
  EXPECT_EQ(sim.shell().record_values(0x3001), before);
  unread.reset();

  start();
  const std::array<std::uint32_t, 3> accepted{200, 3, f32(2.0f)};
  ASSERT_TRUE(device->write_settings(accepted));
  EXPECT_EQ(sim.shell().record_values(0x3001), std::vector<std::uint32_t>(accepted.begin(), accepted.end()));
  EXPECT_EQ(device->settings()->values(), accepted) << "read again after the write";

  // The device lists the refused ones as address + 1; nothing is stored.
  const auto refused = device->write_settings(std::array<std::uint32_t, 3>{5, 3, f32(9.0f)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()), R"(InvalidConfig(["period_ms", "gain"]))");
  EXPECT_EQ(sim.shell().record_values(0x3001), std::vector<std::uint32_t>(accepted.begin(), accepted.end()));
}

TEST_F(ThirdFamilyDevice, FollowsAlarmPdos) {
  start();
  // The device answers the heartbeat's pre-operational state with a start; only then PDOs go out.
  const sim::Bytes fan_on{1, 2, 0};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!sim.shell().node().send_pdo(2, fan_on) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(events->wait([](const Log& l) { return !l.alarm_pdos.empty(); }));
  const auto [id, alarm_table] = events->copy().alarm_pdos.front();
  EXPECT_EQ(id, 2);
  EXPECT_EQ(alarm_table.active, (std::array<bool, 4>{true, false, true, true}));
  EXPECT_TRUE(log->contains(Level::Info, "third_can::alarms", "Alarm fan is active"));
}

TEST_F(ThirdFamilyDevice, UpdatesThroughTheSharedSkeleton) {
  start();
  const auto boot_writes = [&] { return sim.shell().boot_writes().size(); };

  // Data where the boot loader takes no page: refused before anything is sent.
  binary_parser::HexImage misplaced;
  const std::vector<std::uint8_t> bytes(64, 0x5A);
  misplaced.write(0x08002000, bytes);
  misplaced.write(0x08004000, bytes);
  const auto refused = third_can::update(*device, misplaced, quick());
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()), R"(UpdateError("Image data at 0x08002000 is not written"))");
  EXPECT_EQ(boot_writes(), 0u);
  EXPECT_TRUE(device->update_state().is<UpdateState::Failed>());

  // A page that arrives corrupted fails the device's check.
  binary_parser::HexImage larger;
  std::vector<std::uint8_t> data(0x1200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  larger.write(0x08004000, data);
  const std::string version = "2.2.0";
  larger.write(third_can::image_version_address, std::vector<std::uint8_t>(version.begin(), version.end() + 1));
  sim.shell().corrupt_next_page();
  const auto failed = third_can::update(*device, larger, quick());
  ASSERT_FALSE(failed);
  EXPECT_EQ(fmt::format("{}", device->update_state()), R"x(Failed("UpdateError(\"CRC failed\")"))x");
  EXPECT_EQ(sim.running_version(), third_family::version);

  // The built-in image through the device page's entry routine: descriptor, the page after its
  // address, the check, the start; the device then runs it and is read again from its identity on.
  const auto states_before = events->copy().states.size();
  const auto done = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(third_can::update_from_builtin(device, done, quick()));
  EXPECT_TRUE(done->load());
  const auto states = events->copy().states;
  const std::vector<std::string> expected{"Erasing", "Sending(0)", "Sending(100)", "Checking", "End"};
  std::vector<std::string> seen;
  for (auto s = states.begin() + static_cast<std::ptrdiff_t>(states_before); s != states.end(); ++s)
    seen.push_back(fmt::format("{}", *s));
  EXPECT_EQ(seen, expected);
  const auto writes = sim.shell().boot_writes();
  const std::vector<std::string> last{"5800:01 1", "5800:02 12", "5801:00 0x08004000", "5802:00 2048", "5800:04 1"};
  ASSERT_GE(writes.size(), last.size());
  EXPECT_EQ(std::vector<std::string>(writes.end() - static_cast<std::ptrdiff_t>(last.size()), writes.end()), last);
  EXPECT_EQ(sim.running_version(), third_family::version_after_update);
  EXPECT_EQ(sim.shell().flash(0x08004200, 6), (sim::Bytes{'2', '.', '1', '.', '0', 0}));
  ASSERT_TRUE(device->wait_initialized(10s));
  EXPECT_EQ(device->version(), third_family::version_after_update);

  // Running that version already: nothing to do.
  const auto writes_after = boot_writes();
  ASSERT_TRUE(third_can::update(*device, binary_parser::parse_hex(third_can::builtin_hex()).value(), quick()));
  EXPECT_TRUE(log->contains(Level::Info, "third_can::update", "Update is not needed"));
  EXPECT_EQ(boot_writes(), writes_after);
}

}  // namespace
