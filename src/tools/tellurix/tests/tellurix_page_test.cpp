/*
 * Checks the Tellurix page against a simulated device on a virtual CAN bus, with real client code
 * between the two and ImGui frames drawn by a harness. The first tests cover plain functions: pin
 * commands, the voltage limit and the table layouts. The next ones open the page on an empty bus,
 * beside a module of another kind, and through the tool registry. The fixture tests then draw
 * frames, click texts found on the screen and look in the simulator for what arrived. Device data
 * comes in while frames are being drawn, so those tests draw until a condition holds instead of
 * checking once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "imgui_harness.hpp"
#include "logging/build_info.hpp"
#include "logging/log.hpp"
#include "main/tool_registry.hpp"
#include "main/ui_context.hpp"
#include "sim/qdr450_module.hpp"
#include "sim/tellurix_device.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"
#include "tellurix_can/action.hpp"
#include "tools/tellurix/tellurix_page.hpp"

namespace {

namespace t = peltagui::tools::tellurix;
namespace chrono = std::chrono;
using Bytes = std::vector<std::uint8_t>;
using peltagui::tools::device_page::PinForce;
using tellurix_can::Action;
using tellurix_can::OutputPin;

const logging::BuildInfo build{"0.0.0", "test", "today"};

// Packs 32-bit words as the device sends them, lowest byte first: words({3, 40}) gives 03 00 00 00
// 28 00 00 00.
Bytes words(std::initializer_list<std::uint32_t> list) {
  Bytes out;
  for (const auto w : list)
    for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

TEST(TellurixCommands, PinButtonsEncodeThePinAndItsForce) {
  struct Case {
    OutputPin pin;
    PinForce force;
    Bytes bytes;
  };
  const Case cases[] = {
      {OutputPin::DisFwd, PinForce::On, {0x00, 0x00, 0x00, 0x00, 0x81}},
      {OutputPin::SdFwd, PinForce::Off, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {OutputPin::Alarm, PinForce::Remove, {0x01, 0x00, 0x00, 0x00, 0x02}},
  };
  for (const auto& c : cases) EXPECT_EQ(tellurix_can::encode(t::pin_action(c.pin, c.force)), c.bytes);
}

// The limit falls back to 60000 when there is no record or the record has no maximum, while a
// maximum of 0 is a real limit and stays 0. Entry 4 gets a maximum of 1, so reading the wrong
// entry would return 1 and fail. 0xFFFFFFFF does not fit the signed 32-bit result and is capped at
// its largest value rather than wrapping to -1.
TEST(TellurixCommands, VoutEditorGoesUpToTheMaximumOfVnom) {
  const auto with_v_nom_max = [](std::optional<std::uint32_t> maximum) {
    tellurix_can::ConfigRecord config;
    config.entries[3].maximum = maximum;  // v_nom
    config.entries[4].maximum = 1;        // another variable's limit does not count
    return std::optional(config);
  };
  EXPECT_EQ(t::vout_limit(std::nullopt), 60000);
  EXPECT_EQ(t::vout_limit(with_v_nom_max(std::nullopt)), 60000);
  EXPECT_EQ(t::vout_limit(with_v_nom_max(48000)), 48000);
  EXPECT_EQ(t::vout_limit(with_v_nom_max(0)), 0);
  EXPECT_EQ(t::vout_limit(with_v_nom_max(0xFFFFFFFF)), std::numeric_limits<std::int32_t>::max());
}

// The counter runs on across the sections, so a gap, a repeated address or two swapped rows breaks
// the match at that row. The final comparison catches variables missing after the last row.
TEST(TellurixLayout, RowsCoverEveryVariableInAddressOrder) {
  for (const auto& layout : {t::config_layout(), t::factory_layout()}) {
    std::size_t next = 0;
    for (const auto& section : layout.sections)
      for (const auto& row : section.rows) EXPECT_EQ(row.address, next++) << row.label;
    EXPECT_EQ(next, layout.variables.size());
  }
}

// The wire must stay the first member: the device and the client bus are both built from it, and
// members are initialized in the order they are declared.
struct DeviceBus {
  std::shared_ptr<sim::VirtualBus> wire = std::make_shared<sim::VirtualBus>();
  sim::TellurixDeviceSim device{wire, {.noise = false}};
  std::shared_ptr<canopen_client::Bus> bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));
};

// Draws before it tests, so the condition is checked at least once and sees the state after a
// frame. The deadline is looked at after the condition, so a success in a late frame still counts.
// The sleep gives the bus and device threads time to work between frames.
template <typename Draw, typename Done>
bool frames_until(peltagui::testing::ImGuiHarness& ui, const Draw& draw, Done done,
                  chrono::seconds within = chrono::seconds(20)) {
  const auto deadline = chrono::steady_clock::now() + within;
  while (true) {
    ui.frame(draw);
    if (done()) return true;
    if (chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(chrono::milliseconds(10));
  }
}

TEST(TellurixOpen, WithoutADeviceTheSelectorShowsCantFindNode) {
  auto wire = std::make_shared<sim::VirtualBus>();
  auto bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));
  const auto opened = t::open_tellurix_page(bus);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Can't find node");
}

// A module of another type does answer here, so the error has to carry the name it gave and differ
// from the one for an empty bus.
TEST(TellurixOpen, ASingleModuleIsNamedInsteadOfPolledForever) {
  auto wire = std::make_shared<sim::VirtualBus>();
  sim::Qdr450Module module(wire, {.noise = false});
  auto bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));
  const auto opened = t::open_tellurix_page(bus);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "DeviceIsNotTellurix(\"QDR-450_CON\")");
}

// The registry hands out a page of a general type; the cast at the end proves that a TellurixPage
// is behind it.
TEST(TellurixOpen, TheRegisteredEntryOpensThePage) {
  peltagui::ToolRegistry registry;
  peltagui::register_builtin_tools(registry);
  const auto* entry = registry.find("Tellurix");
  ASSERT_TRUE(entry && entry->on_bus());
  EXPECT_EQ(entry->on_bus()->kind, peltagui::ToolKind::Tellurix);
  EXPECT_EQ(entry->on_bus()->default_bit_rate, 250000u);
  DeviceBus sim;
  peltagui::Services services;
  auto page = entry->on_bus()->page(sim.bus, services);
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(dynamic_cast<t::TellurixPage*>(page->get()), nullptr);
}

// Members are destroyed from last to first, so the page goes before the bus and the simulated
// device it talks to. The draw function reads the page pointer at every frame: a test must set the
// page before it draws.
struct TellurixPageTest : ::testing::Test {
  DeviceBus sim;
  peltagui::Services services;
  peltagui::UiContext context{services, build};
  peltagui::testing::ImGuiHarness ui{ImVec2(1600.0f, 1200.0f)};
  std::unique_ptr<t::TellurixPage> page;
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    (void)page->show(context);
    ImGui::End();
  };

  // Opens the page the way the selector does and takes ownership of it under its concrete type,
  // which gives the tests access to its editors and setpoints. Waiting for the configuration
  // matters because tests dereference it right after this call. It returns void because the ASSERT
  // macros require that.
  void open_initialized() {
    auto opened = t::open_tellurix_page(sim.bus);
    ASSERT_TRUE(opened) << opened.error();
    page.reset(static_cast<t::TellurixPage*>(opened->release()));
    ASSERT_TRUE(page->device().wait_initialized(chrono::seconds(20)));
    ASSERT_TRUE(frames_until(ui, draw, [&] { return page->device().config().has_value(); }));
    // The frame that ended the wait may have been drawn before the data came in; these two put it
    // on the screen.
    ui.frames(2, draw);
  }
  // The button `label` in the row whose label starts with `row_prefix` (a row's label may carry a
  // live value, "DIS_FWD On", that changes between two frames).
  std::optional<peltagui::testing::DrawnText> in_row(std::string_view row_prefix, std::string_view label) const {
    for (const auto& row : ui.texts()) {
      if (!row.text.starts_with(row_prefix)) continue;
      // The nearest one right of the label: the other panels may have one at the same height.
      std::optional<peltagui::testing::DrawnText> best;
      // A button belongs to the row when their vertical centres are less than 4 points apart and
      // it starts right of the label's end. With a label ending at x = 200 and buttons at 300 and
      // 900, the one at 300 wins.
      for (const auto& t : ui.texts())
        if (t.text == label && std::abs(t.center().y - row.center().y) < 4.0f && t.min.x > row.max.x &&
            (!best || t.min.x < best->min.x))
          best = t;
      // A text with the right prefix but no such button beside it does not end the search, since a
      // later text may start the same way.
      if (best) return best;
    }
    return std::nullopt;
  }
  // The "Set" button right below a section title.
  std::optional<peltagui::testing::DrawnText> set_below(std::string_view title) const {
    return ui.find_below(title, "Set");
  }
  // Searches everything the device has received so far, not just the newest command, so a test
  // that calls this several times needs a different command each time.
  bool device_got(const Bytes& bytes) {
    return frames_until(ui, draw, [&] {
      const auto actions = sim.device.actions();
      return std::find(actions.begin(), actions.end(), bytes) != actions.end();
    });
  }
};

TEST_F(TellurixPageTest, EverySectionShowsProcessingBeforeTheFirstPass) {
  // Builds the page straight from a node, without open_initialized, so that the first frames are
  // drawn while the device has yet to be read.
  auto node = canopen_client::Node::create(sim.bus, {canopen_client::NodeSelector::Inquire{}});
  ASSERT_TRUE(node);
  page = std::make_unique<t::TellurixPage>(tellurix_can::TellurixDevice::create(std::move(*node)));
  ui.frames(2, draw);
  // The tree, "Actions", "Output", "Config" and "Factory".
  EXPECT_EQ(ui.count("Processing"), 5u) << ui.dump();
  for (const char* absent : {"Measures", "Device Start", "Force ON", "Set"}) EXPECT_FALSE(ui.shows(absent)) << absent;
}

TEST_F(TellurixPageTest, TreeRowsAndLabelsOnceInitialized) {
  sim.device.set_input_voltage(std::nullopt);  // vin not available
  open_initialized();
  // Waits on the device's own data first. The JSON form of a missing value is the string
  // "NotAvailable", hence the inner quotes in the comparison.
  ASSERT_TRUE(frames_until(ui, draw, [&] {
    const auto m = page->device().measures();
    return m && fmt::format("{}", tellurix_can::json_value(m->vin).dump()) == "\"NotAvailable\"";
  }));
  ui.frames(2, draw);
  for (const char* text : {"Measures", "meas", "in_pins", "out_pins", "control", "additional", "inmediate", "adc",
                           "• vin", "NotAvailable", "• fan_speed",
                           "Device Temporal Stop", "Enable verification", "Disable verification",
                           "• canopen_id", "• can_bit_timing", "• energy_shutdown", "Device information", "• Serial",
                           "Calibration", "• Temp int factor", "• dac_iout_offset"})
    EXPECT_TRUE(ui.shows(text)) << text << "\n" << ui.dump();
  // The expected labels are built from what the device object holds now, so the test depends on
  // the page showing those values and not on the simulator's defaults.
  const auto control = page->device().control();
  const auto pins = page->device().measures()->out_pins;
  ASSERT_TRUE(control);
  EXPECT_TRUE(ui.shows(fmt::format("SD_FWD {}", pins.sd_fwd))) << ui.dump();
  EXPECT_TRUE(ui.shows(fmt::format("DIS_FWD {}", pins.dis_fwd))) << ui.dump();
  EXPECT_TRUE(ui.shows(fmt::format("ALARM {}", pins.alarm))) << ui.dump();
  EXPECT_TRUE(ui.shows(fmt::format("Iout {}", control->iout_applied))) << ui.dump();
  EXPECT_TRUE(ui.shows(fmt::format("Vout {}", control->vout_applied))) << ui.dump();
  EXPECT_FALSE(ui.shows("Processing")) << ui.dump();
  // The right panel sits at the window's right edge, beyond the central one.
  EXPECT_GT(ui.find("Device Start")->min.x, ui.find("• canopen_id")->min.x);
  // The firmware update section heads the actions panel.
  const auto pick = ui.find("Seleccionar archivo");
  ASSERT_TRUE(pick) << ui.dump();
  EXPECT_LT(pick->min.y, ui.find("Actions")->min.y);
}

TEST_F(TellurixPageTest, ButtonsSendTheirCommands) {
  open_initialized();
  // Sets the values directly instead of typing them into the fields; the clicks below must send
  // these numbers.
  page->vout_setpoint = 24000;
  page->iout_setpoint = 1500;
  ui.frames(2, draw);
  struct Case {
    std::string row;  // the start of the row's label, or empty for a button alone in its row
    const char* button;
    Action action;
  };
  // "Set" stands in both the Vout and the Iout row, so the prefix decides which one is clicked:
  // "Vout " leads to the button that must send SetVoltage with 24000.
  const Case cases[] = {
      {"Vout ", "Set", {Action::SetVoltage{24000}}},
      {"Iout ", "Set", {Action::SetCurrent{1500}}},
      {"", "Device Start", {Action::DeviceStart{}}},
      {"", "Device Temporal Stop", {Action::DeviceTemporalStop{}}},
      {"DIS_FWD ", "Force ON", {Action::ForcePin{OutputPin::DisFwd, true}}},
      {"", "Disable verification", {Action::DisableVerification{}}},
  };
  for (const auto& c : cases) {
    // Buttons are looked up again in a fresh frame for each case, because an earlier command can
    // change the labels and move what is drawn.
    ui.frame(draw);
    const auto button = c.row.empty() ? ui.find(c.button) : in_row(c.row, c.button);
    ASSERT_TRUE(button) << c.button << " " << c.row << "\n" << ui.dump();
    ui.click_at(button->center(), draw);
    EXPECT_TRUE(device_got(tellurix_can::encode(c.action))) << c.button << " " << c.row;
  }
}

TEST_F(TellurixPageTest, EnableVerificationUnlocksTheDevice) {
  open_initialized();
  // Proves that the device starts locked; without this the wait after the click could pass by
  // itself.
  EXPECT_FALSE(sim.device.verification_unlocked());
  ASSERT_TRUE(ui.click("Enable verification", draw));
  EXPECT_TRUE(frames_until(ui, draw, [&] { return sim.device.verification_unlocked(); }));
}

// The device changes meanwhile (another tool, a script): "Set" writes the user's edit and the
// device's current values elsewhere; it never puts back the values first seen.
TEST_F(TellurixPageTest, SetWritesTheEditsOverWhatTheDeviceHoldsNow) {
  open_initialized();
  ASSERT_EQ(page->config_editor().copy(), sim.device.config_values());
  // This write goes through the device object and bypasses the editor, so the editor learns of the
  // new value only by reading it back. Waiting for that read puts the change in place before the
  // user's edit.
  auto changed = page->device().config()->values();
  changed[2] += 1;  // fan_freq, by someone else
  ASSERT_TRUE(page->device().write_config(changed));
  ASSERT_TRUE(frames_until(ui, draw, [&] { return page->device().config()->values() == changed; }));
  ASSERT_TRUE(page->config_editor().set_word(4, changed[4] + 1));  // the user's edit

  const auto set = set_below("Config");
  ASSERT_TRUE(set) << ui.dump();
  ui.click_at(set->center(), draw);
  // The whole record is compared: word 2 must keep the other writer's +1 and word 4 must have the
  // user's +1. Writing back the values first seen would undo word 2 and fail here.
  std::vector<std::uint32_t> expected(changed.begin(), changed.end());
  expected[4] += 1;
  EXPECT_TRUE(frames_until(ui, draw, [&] { return sim.device.config_values() == expected; }));
  EXPECT_TRUE(frames_until(ui, draw, [&] { return ui.shows("Done"); })) << ui.dump();
}

// A failed first read of the factory record: its "Set" stays disabled and says why, and nothing
// is written; once the device answers, the copy holds what it returned.
TEST_F(TellurixPageTest, FactorySetWaitsForTheRecordAsRead) {
  auto capture = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped(capture);
  const auto as_stored = sim.device.factory_values();
  // Must come before the page opens, so that the very first read of this object is refused.
  sim.device.answer_with(0x3002, 1, tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::GeneralError)));
  open_initialized();
  // One record failing must not hold back the other: the configuration is usable while the factory
  // values are missing.
  EXPECT_TRUE(page->config_editor().copy()) << "the configuration was read";
  EXPECT_FALSE(page->factory_editor().copy());
  EXPECT_EQ(ui.count(peltagui::tools::device_page::not_read_text), 1u) << ui.dump();
  EXPECT_FALSE(ui.shows("• Serial")) << "no rows of zeros to edit";
  const auto set = set_below("Factory");
  // The button is still drawn although disabled. The click leaves the mouse over it, which is what
  // brings up the reason checked below.
  ASSERT_TRUE(set) << ui.dump();
  ui.click_at(set->center(), draw);
  ui.frames(2, draw);
  EXPECT_TRUE(ui.find_containing("has not returned these values")) << "the reason on hover\n" << ui.dump();
  EXPECT_FALSE(page->busy());
  EXPECT_FALSE(capture->contains(logging::Level::Error, t::log_target, "Error config")) << "nothing was posted";
  EXPECT_EQ(sim.device.factory_values(), as_stored);

  // Passing nullopt ends the scripted refusal. No click follows, so the wait succeeds only if the
  // page reads the record again by itself.
  sim.device.answer_with(0x3002, 1, std::nullopt);
  ASSERT_TRUE(frames_until(ui, draw, [&] { return page->factory_editor().copy().has_value(); }));
  EXPECT_EQ(*page->factory_editor().copy(), as_stored);
  ui.frames(2, draw);
  EXPECT_FALSE(ui.shows(peltagui::tools::device_page::not_read_text));
  EXPECT_TRUE(ui.shows("• Serial")) << ui.dump();
}

TEST_F(TellurixPageTest, RefusedWriteIsLoggedWithTheVariableNames) {
  auto capture = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped(capture);
  open_initialized();
  const auto before = sim.device.config_values();
  // Scripts the refusal as two words. The expected log line shows 3 under the name
  // canopen_bit_timing, while 40 has no name and appears as a number.
  sim.device.answer_with(0x3001, 5, words({3, 40}));
  ASSERT_TRUE(page->config_editor().set_word(1, 9));  // canopen_bit_timing above its maximum of 8
  // Runs the command on this thread, without the button, so the result and the log can be checked
  // at once.
  const auto written = t::run_command(page->device(), t::WriteConfig{*page->config_editor().values<16>()});
  ASSERT_FALSE(written);
  EXPECT_TRUE(capture->contains(logging::Level::Error, t::log_target,
                                "Error config InvalidConfig([\"canopen_bit_timing\", \"Unknown 40\"])"))
      << fmt::format("{}", written.error());
  EXPECT_EQ(sim.device.config_values(), before);
  EXPECT_EQ((*page->config_editor().copy())[1], 9u) << "the copy stays as edited";
}

}  // namespace
