// The rack against simulated modules and other nodes on a virtual bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "canopen_client/bus.hpp"
#include "firmware/images.hpp"
#include "canopen_client/node.hpp"
#include "logging/log.hpp"
#include "qdr450rack_canopen/rack.hpp"
#include "sim/canopen_node.hpp"
#include "sim/qdr450_module.hpp"
#include "sim/qdr450_rack.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qdr450rack_canopen;
using Clock = std::chrono::steady_clock;
using logging::Level;
using qdr450_canopen::Qdr450Error;
using qdr450_canopen::UpdateState;

constexpr std::chrono::milliseconds heartbeat_period{20};

// Short limits so the tests do not wait seconds; time-outs long enough for a loaded machine.
RackTiming fast_timing() {
  return {.heartbeat_limit = 400ms,
          .update_heartbeat_limit = 4s,
          .turn = 10ms,
          .sdo_timeout = 2s,
          .device = {.poll_period = 20ms, .min_sleep = 1ms, .response_timeout = 2s, .heartbeat_limit = 2s}};
}

template <typename F>
bool eventually(F condition, std::chrono::seconds within = 10s) {
  const auto deadline = Clock::now() + within;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

sim::Qdr450RackConfig rack_config(std::vector<sim::RackSlot> slots, std::optional<std::uint8_t> other = std::nullopt) {
  return {.modules = std::move(slots),
          .other_node_id = other,
          .heartbeat_ms = static_cast<std::uint16_t>(heartbeat_period.count()),
          .tick = 5ms,
          .noise = false};
}

// A node that is not a module (or claims to be): a device name, a heartbeat, nothing else.
std::unique_ptr<sim::CanOpenNode> named_node(const std::shared_ptr<sim::VirtualBus>& bus, std::uint8_t id,
                                             std::optional<std::string> name) {
  return std::make_unique<sim::CanOpenNode>(
      bus, sim::NodeConfig{.node_id = id,
                           .heartbeat_ms = static_cast<std::uint16_t>(heartbeat_period.count()),
                           .own_frames_only = true,
                           .objects = [name](sim::ObjectDictionary& od) {
                             if (name)
                               od.add(0x1008, 0, sim::DataType::VisibleString, sim::Access::Const, sim::text_bytes(*name));
                           }});
}

struct RackTest : ::testing::Test {
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped{log};
  std::shared_ptr<sim::VirtualBus> wire = std::make_shared<sim::VirtualBus>();
  std::shared_ptr<canopen_client::Bus> bus =
      canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));

  [[nodiscard]] std::size_t logged(Level level, std::string_view text) const {
    const auto entries = log->entries();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
      return e.level == level && e.target == log_target && e.message == text;
    }));
  }
  static std::optional<RackEntry> entry_of(const Qdr450Rack& rack, std::uint8_t id) {
    for (auto& e : rack.entries())
      if (e.node_id == id) return e;
    return std::nullopt;
  }
};

// Two modules at node ids 3 and 5, positions 1 and 8: two rows, the modules in cells 1 and 8, the
// cells between them empty.
TEST_F(RackTest, ModulesAreFoundByHeartbeatAndPlacedByPosition) {
  sim::Qdr450RackSim modules(wire, rack_config({{3, 1}, {5, 8}}));
  Qdr450Rack rack(bus, fast_timing());
  ASSERT_TRUE(eventually([&] { return rack.modules().size() == 2; }));
  const auto found = rack.modules();
  EXPECT_EQ(3, found[0].node_id);
  EXPECT_EQ(1, found[0].position);
  EXPECT_EQ(5, found[1].node_id);
  EXPECT_EQ(8, found[1].position);
  EXPECT_EQ(1U, logged(Level::Info, "Add qdr in rack position 1 3"));
  EXPECT_EQ(1U, logged(Level::Info, "Add qdr in rack position 8 5"));

  const Grid g = grid(found);
  EXPECT_EQ(2, g.rows);
  ASSERT_EQ(12U, g.cells.size());
  EXPECT_EQ(found[0].device, g.cells[0]);
  EXPECT_EQ(found[1].device, g.cells[7]);
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(nullptr, g.cells[i]) << "cell " << i + 1;
  for (std::size_t i = 8; i < 12; ++i) EXPECT_EQ(nullptr, g.cells[i]) << "cell " << i + 1;

  // Each module's device runs: it started the module and reads its groups.
  EXPECT_TRUE(found[1].device->wait_initialized(10s));
  EXPECT_EQ(450002U, found[1].device->serial());
}

TEST_F(RackTest, GridRowsFollowTheHighestShownPosition) {
  // A device object that was never started (it sends nothing): only positions matter here.
  std::shared_ptr<qdr450_canopen::Qdr450Device> module = qdr450_canopen::Qdr450Device::create(
      canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{1}}).value());
  struct Case {
    std::vector<std::int32_t> positions;
    std::int32_t rows;
    std::vector<std::size_t> filled;  // cells (from 0) that show a module
  };
  const Case cases[] = {
      {{}, 1, {}},
      {{6}, 1, {5}},
      {{7}, 2, {6}},
      {{1, 8}, 2, {0, 7}},
      {{24}, 4, {23}},
      {{unknown_position, 2}, 1, {1}},  // a failed position read shows in no cell
      {{0, -1}, 1, {}},
      {{max_grid_position + 1, 3}, 1, {2}},  // a garbled position neither shows nor stretches the grid
      {{max_grid_position}, max_grid_position / grid_columns, {max_grid_position - 1}},
  };
  for (const auto& c : cases) {
    std::vector<RackEntry> entries;
    std::uint8_t id = 1;
    for (const auto p : c.positions) entries.push_back({id++, p, module});
    const Grid g = grid(entries);
    EXPECT_EQ(c.rows, g.rows) << ::testing::PrintToString(c.positions);
    ASSERT_EQ(static_cast<std::size_t>(c.rows * grid_columns), g.cells.size());
    std::vector<std::size_t> filled;
    for (std::size_t i = 0; i < g.cells.size(); ++i)
      if (g.cells[i]) filled.push_back(i);
    EXPECT_EQ(c.filled, filled) << ::testing::PrintToString(c.positions);
  }
  // Entries without a device (other nodes) are never placed, whatever their position.
  EXPECT_EQ(1, grid({{9, 12, nullptr}}).rows);
}

// Only the exact eleven bytes make a module; anything else is an unknown device without a cell,
// forgotten after the limit (its time is never refreshed) and identified again at its next
// heartbeat.
TEST_F(RackTest, OnlyTheExactDeviceNameMakesAModule) {
  struct Case {
    std::uint8_t id;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {10, "QDR-450_CO"},                        // the first ten bytes
      {11, std::string("QDR-450_CON\0", 12)},  // one byte more
      {12, "qdr-450_con"},
      {13, std::nullopt},  // no device name: the read is aborted
  };
  std::vector<std::unique_ptr<sim::CanOpenNode>> nodes;
  for (const auto& c : cases) nodes.push_back(named_node(wire, c.id, c.name));
  Qdr450Rack rack(bus, fast_timing());
  for (const auto& c : cases) {
    const auto line = fmt::format("Unknown device at node id {}", c.id);
    EXPECT_TRUE(eventually([&] { return logged(Level::Info, line) >= 2; })) << line << " once more after the limit";
    const auto e = entry_of(rack, c.id);
    if (e) {
      EXPECT_EQ(nullptr, e->device);
      EXPECT_EQ(0, e->position);
    }
  }
  EXPECT_TRUE(rack.modules().empty());
}

// A module whose position cannot be read stays in the rack, at -4, in no cell.
TEST_F(RackTest, APositionThatCannotBeReadIsMinusFour) {
  struct Case {
    const char* what;
    tl::expected<sim::Bytes, canopen::AbortCode> answer;
  };
  const Case cases[] = {
      {"aborted", tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::ObjectNotExists))},
      {"two bytes", sim::Bytes{0x02, 0x00}},
  };
  for (const auto& c : cases) {
    auto vbus = std::make_shared<sim::VirtualBus>();
    auto client = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
    sim::Qdr450Module module(vbus, {.node_id = 7, .rack_position = 2, .heartbeat_ms = 20, .tick = 5ms, .noise = false});
    module.answer_with(0x3102, 0, c.answer);
    Qdr450Rack rack(client, fast_timing());
    ASSERT_TRUE(eventually([&] { return rack.modules().size() == 1; })) << c.what;
    EXPECT_EQ(unknown_position, rack.modules()[0].position) << c.what;
    const auto cells = grid(rack.modules()).cells;
    EXPECT_TRUE(std::all_of(cells.begin(), cells.end(), [](const auto& cell) { return cell == nullptr; })) << c.what;
  }
  EXPECT_EQ(2U, logged(Level::Info, "Add qdr in rack position -4 7"));
}

// A module pulled out is forgotten once its last heartbeat is the limit old; put back, it is found
// again as a new module.
TEST_F(RackTest, ASilentModuleIsForgottenAfterTheLimitAndFoundAgain) {
  sim::Qdr450RackSim modules(wire, rack_config({{0x20, 1}, {0x21, 2}}));
  const auto timing = fast_timing();
  Qdr450Rack rack(bus, timing);
  ASSERT_TRUE(eventually([&] { return rack.modules().size() == 2; }));
  std::weak_ptr<qdr450_canopen::Qdr450Device> gone = entry_of(rack, 0x21)->device;

  const auto unplugged = Clock::now();
  modules.unplug(1);
  ASSERT_TRUE(eventually([&] { return !entry_of(rack, 0x21); }));
  // Its last heartbeat left at most one period before the module was pulled out.
  EXPECT_GE(Clock::now() - unplugged, timing.heartbeat_limit - heartbeat_period);
  EXPECT_TRUE(entry_of(rack, 0x20).has_value()) << "the other module keeps beating";
  EXPECT_TRUE(eventually([&] { return gone.expired(); })) << "the rack released the device";

  modules.plug(1);
  ASSERT_TRUE(eventually([&] { return entry_of(rack, 0x21).has_value(); }));
  EXPECT_EQ(2U, logged(Level::Info, "Add qdr in rack position 2 33"));
}

// A node that never answers holds the rack thread in its identification for the SDO time-out,
// longer than the heartbeat limit: the heartbeats the modules already found sent meanwhile still
// count, so none of them is forgotten and found again.
TEST_F(RackTest, ASlowIdentificationDoesNotMakeTheRackForgetTheOthers) {
  sim::Qdr450RackSim modules(wire, rack_config({{0x20, 1}}));
  auto timing = fast_timing();
  timing.sdo_timeout = 3 * timing.heartbeat_limit;
  Qdr450Rack rack(bus, timing);
  ASSERT_TRUE(eventually([&] { return rack.modules().size() == 1; }));
  const std::weak_ptr<qdr450_canopen::Qdr450Device> found = entry_of(rack, 0x20)->device;

  auto mute = named_node(wire, 9, "QDR-450_CON");
  mute->drop_answers(1'000'000);
  // Identified twice: the first wait ran out, the unknown node was forgotten and heard again.
  ASSERT_TRUE(eventually([&] { return mute->sdo_requests() >= 2; }, 30s));
  EXPECT_FALSE(found.expired()) << "the module was forgotten while the rack waited for the mute node";
  EXPECT_EQ(1U, logged(Level::Info, "Add qdr in rack position 1 32"));
}

// While its device is being updated a silent module is kept for the longer limit; once the update
// has ended the usual limit applies again.
TEST_F(RackTest, AModuleUnderUpdateIsKeptForTheLongerLimit) {
  struct Case {
    UpdateState during;
    bool kept;
  };
  const Case cases[] = {
      {UpdateState{UpdateState::Erasing{}}, true},
      {UpdateState{UpdateState::Sending{40.0f}}, true},
      {UpdateState{UpdateState::Checking{}}, true},
      {UpdateState{UpdateState::Waiting{}}, true},
      {UpdateState{UpdateState::End{}}, false},
      {UpdateState{UpdateState::Failed{"x"}}, false},
  };
  const auto timing = fast_timing();
  for (const auto& c : cases) {
    const auto what = fmt::format("{}", c.during);
    auto vbus = std::make_shared<sim::VirtualBus>();
    auto client = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
    sim::Qdr450RackSim modules(vbus, rack_config({{0x20, 1}}));
    Qdr450Rack rack(client, timing);
    ASSERT_TRUE(eventually([&] { return rack.modules().size() == 1; })) << what;
    auto device = rack.modules()[0].device;
    device->set_update_state(c.during);
    const auto unplugged = Clock::now();
    modules.unplug(0);
    if (!c.kept) {
      EXPECT_TRUE(eventually([&] { return rack.modules().empty(); })) << what;
      continue;
    }
    // Well past the usual limit it is still there ...
    while (Clock::now() - unplugged < 3 * timing.heartbeat_limit) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(1U, rack.modules().size()) << what;
    // ... and it goes soon after the update ends.
    device->set_update_state(UpdateState{UpdateState::End{}});
    EXPECT_TRUE(eventually([&] { return rack.modules().empty(); }, 2s)) << what;
  }
}

// Every module is updated in turn with the image read from the file; a failure is logged and the
// next module is taken.
TEST_F(RackTest, UpdateOfAllModulesGoesOnAfterAFailure) {
  sim::Qdr450RackSim modules(wire, rack_config({{0x20, 1}, {0x21, 2}, {0x22, 3}}));
  Qdr450Rack rack(bus, fast_timing());
  ASSERT_TRUE(eventually([&] { return rack.modules().size() == 3; }));

  const auto path = std::filesystem::path(::testing::TempDir()) / "rack_update.hex";
  {
    std::ofstream file(path);
    file << ":0400000001020304F2\n:00000001FF\n";
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> seen;
  const ModuleUpdate step = [&](qdr450_canopen::Qdr450Device& device, const binary_parser::BinaryImage& image,
                                std::stop_token) -> tl::expected<void, Qdr450Error> {
    const auto id = device.node()->node_id();
    {
      std::lock_guard lock(mutex);
      seen.emplace_back(id, image.read(0, 4));
    }
    if (id == 0x21) return tl::unexpected(Qdr450Error{Qdr450Error::UpdateError{"CRC failed"}});
    return {};
  };
  std::vector<std::shared_ptr<qdr450_canopen::Qdr450Device>> devices;
  for (auto& m : rack.modules()) devices.push_back(m.device);
  const auto outcomes = update_modules(devices, path, step);
  ASSERT_EQ(3U, outcomes.size());
  EXPECT_TRUE(outcomes[0].has_value());
  EXPECT_FALSE(outcomes[1].has_value());
  EXPECT_TRUE(outcomes[2].has_value());
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4};
  EXPECT_EQ((std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>{{0x20, bytes}, {0x21, bytes}, {0x22, bytes}}),
            seen);
  EXPECT_EQ(1U, logged(Level::Error, "Error updating UpdateError(\"CRC failed\")"));
}

// With the module's own procedure every module of the rack runs the built-in image, one after
// the other: each ends in End and runs the new firmware.
TEST_F(RackTest, EveryModuleIsUpdatedWithTheModulesProcedure) {
  sim::Qdr450RackSim modules(wire, rack_config({{0x20, 1}, {0x21, 2}}));
  Qdr450Rack rack(bus, fast_timing());
  ASSERT_TRUE(eventually([&] { return rack.modules().size() == 2; }));
  const auto path = std::filesystem::path(::testing::TempDir()) / "rack_builtin.hex";
  {
    std::ofstream file(path, std::ios::binary);
    file << firmware::qdr450_hex();
  }
  std::vector<std::shared_ptr<qdr450_canopen::Qdr450Device>> devices;
  for (auto& m : rack.modules()) devices.push_back(m.device);
  for (auto& d : devices) ASSERT_TRUE(d->wait_initialized(10s));
  const auto outcomes = update_modules(devices, path, module_update());
  ASSERT_EQ(2U, outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_TRUE(outcomes[i].has_value()) << fmt::format("{}", outcomes[i].error());
    EXPECT_TRUE(devices[i]->update_state().is<UpdateState::End>()) << fmt::format("{}", devices[i]->update_state());
  }
  EXPECT_TRUE(eventually([&] {
    const auto v = devices[1]->firmware_version_string();
    return v && std::string(v->begin(), v->end()) == firmware::qdr450_version;
  }));
}

// A file that does not parse fails every module alike, each with its own log line.
TEST_F(RackTest, AnInvalidFileFailsEachModule) {
  sim::Qdr450RackSim modules(wire, rack_config({{0x20, 1}, {0x21, 2}}));
  Qdr450Rack rack(bus, fast_timing());
  ASSERT_TRUE(eventually([&] { return rack.modules().size() == 2; }));
  const auto path = std::filesystem::path(::testing::TempDir()) / "rack_broken.hex";
  {
    std::ofstream file(path);
    file << ":0400000001020304F3\n";  // wrong checksum
  }
  bool called = false;
  const ModuleUpdate step = [&](auto&, const auto&, std::stop_token) -> tl::expected<void, Qdr450Error> {
    called = true;
    return {};
  };
  std::vector<std::shared_ptr<qdr450_canopen::Qdr450Device>> devices;
  for (auto& m : rack.modules()) devices.push_back(m.device);
  const auto outcomes = update_modules(devices, path, step);
  ASSERT_EQ(2U, outcomes.size());
  EXPECT_FALSE(called);
  for (const auto& outcome : outcomes) {
    ASSERT_FALSE(outcome.has_value());
    const auto* error = outcome.error().get_if<Qdr450Error::UpdateError>();
    ASSERT_NE(nullptr, error);
    EXPECT_TRUE(error->message.starts_with("Invalid file ")) << error->message;
  }
  const auto entries = log->entries();
  EXPECT_EQ(2, std::count_if(entries.begin(), entries.end(), [](const auto& e) {
              return e.level == Level::Error && e.message.starts_with("Error updating UpdateError(\"Invalid file ");
            }));
}

// Letting the rack go while it waits for the name of a node that never answers ends at once, not
// after the SDO time-out; the rack says it stopped.
TEST_F(RackTest, ReleaseDuringIdentificationDoesNotWaitForTheTimeOut) {
  auto mute = named_node(wire, 9, "QDR-450_CON");
  mute->drop_answers(1'000'000);
  auto timing = fast_timing();
  timing.sdo_timeout = std::chrono::hours(1);
  auto rack = std::make_unique<Qdr450Rack>(bus, timing);
  ASSERT_TRUE(eventually([&] { return mute->sdo_requests() > 0; }));
  const auto released = Clock::now();
  rack.reset();
  EXPECT_LT(Clock::now() - released, 10s);
  EXPECT_EQ(1U, logged(Level::Warn, "Stop qdr rack"));
}

// The bus going away (a driver failure closes every listener) ends the rack thread with its line.
TEST_F(RackTest, AFailedBusEndsTheRackThread) {
  auto driver = std::make_shared<sim::VirtualBusDriver>(wire);
  auto failing = canopen_client::Bus::create(driver);
  Qdr450Rack rack(failing, fast_timing());
  driver->fail_receive(drivers::DriverError{drivers::DriverError::Simulated{"unplugged"}});
  EXPECT_TRUE(eventually([&] { return logged(Level::Warn, "Stop qdr rack") == 1; }));
  EXPECT_EQ(1U, logged(Level::Error, "Error receiving frames ChannelTimeoutError(Disconnected)"));
}

}  // namespace
