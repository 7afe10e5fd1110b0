/*
 * Drives the page against a simulated module on an in-memory bus, from the encoded command bytes
 * and layout tables up to clicks in drawn frames. The plain tests call the free functions
 * directly. The fixture's tests draw through an ImGui harness, click on texts located in the last
 * frame, then compare the simulator's own values with the device's caches and the editors' copies.
 * A click only posts a command to the page's worker, so its outcome is awaited with
 * `frames_until`, which keeps drawing meanwhile. Canned answers go into the simulator before the
 * page opens when the first read has to meet them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "chosen_file_dialog.hpp"
#include "imgui_harness.hpp"
#include "logging/build_info.hpp"
#include "logging/log.hpp"
#include "main/tool_registry.hpp"
#include "main/ui_context.hpp"
#include "qdr450_canopen/action.hpp"
#include "sim/canopen_node.hpp"
#include "sim/qdr450_module.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"
#include "device_common/record_file.hpp"
#include "tools/device_page/header.hpp"
#include "tools/device_page/record_files.hpp"
#include "tools/qdr450/qdr450_page.hpp"

namespace {

namespace q = peltagui::tools::qdr450;
namespace chrono = std::chrono;
using Bytes = std::vector<std::uint8_t>;
using qdr450_canopen::Action;
using qdr450_canopen::CalibrationChannel;

const logging::BuildInfo build{"0.0.0", "test", "today"};

// Lays 32-bit words out in little-endian order, the form in which the canned object answers are
// given: 0x12345678 becomes 78 56 34 12.
Bytes words(std::initializer_list<std::uint32_t> list) {
  Bytes out;
  for (const auto w : list)
    for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}
// Takes the float's bit pattern, not its numeric value: 2.5f gives 0x40200000, which `words` turns
// into 00 00 20 40. The records hold their float variables as such words.
std::uint32_t f32(float value) { return std::bit_cast<std::uint32_t>(value); }

// What each button sends, byte for byte, as the module reads it.
TEST(Qdr450Commands, ButtonsEncodeAsTheModuleReadsThem) {
  using device_page = peltagui::tools::device_page::PinForce;
  struct Case {
    Action action;
    Bytes bytes;
  };
  // The first four bytes are the command code, low byte first, and the arguments follow. Forcing
  // pin 3 on sets bit 7 of the pin byte (0x03 | 0x80 = 0x83), while removing a force has a code of
  // its own. The calibrations are all given 2.5 and point 2, but One Point must leave the point
  // out and Zero Point both, so their encodings get shorter.
  const Case cases[] = {
      {q::pin_action(3, device_page::On), {0x00, 0x00, 0x00, 0x00, 0x83}},  // "Led 2 pin"
      {q::pin_action(3, device_page::Off), {0x00, 0x00, 0x00, 0x00, 0x03}},
      {q::pin_action(7, device_page::Remove), {0x01, 0x00, 0x00, 0x00, 0x07}},
      {q::calibration_command(q::CalibrationPoint::Two, CalibrationChannel::IInput, 2.5f, 2).action,
       {0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x20, 0x40, 0x02, 0x00, 0x00, 0x00}},
      {q::calibration_command(q::CalibrationPoint::One, CalibrationChannel::TRad, 2.5f, 2).action,
       {0x0F, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x20, 0x40}},
      {q::calibration_command(q::CalibrationPoint::Zero, CalibrationChannel::VOutput, 2.5f, 2).action,
       {0x0E, 0x00, 0x00, 0x00, 0x01}},
  };
  // A mismatch prints the command code, since the loop alone would not tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(qdr450_canopen::encode(c.action), c.bytes) << qdr450_canopen::command_code(c.action);
}

TEST(Qdr450Commands, SetpointLabelsUseTheShortestForm) {
  EXPECT_EQ(q::setpoint_label("V converter setpoint", 48.0f, "V"), "• V converter setpoint: 48 V");
  EXPECT_EQ(q::setpoint_label("Converter Duty", 0.25f, "pu"), "• Converter Duty: 0.25 pu");
  // 0.1f has no exact binary form: widened to double before printing it would read
  // 0.10000000149011612. The label must use the shortest digits that give the same float back.
  EXPECT_EQ(q::setpoint_label("I converter setpoint", 0.1f, "A"), "• I converter setpoint: 0.1 A");
  EXPECT_EQ(q::setpoint_label("I converter setpoint", 0.0f, "A"), "• I converter setpoint: 0 A");
}

TEST(Qdr450Layout, EveryVariableButOneHasARow) {
  // Each configuration variable but can_pdo_func is edited by some row; the factory record fully.
  const auto covered = [](const peltagui::tools::device_page::RecordLayout& layout) {
    // One flag for each variable address of the layout, false until some row claims it. Two rows
    // may share an address, as rows for single bits of a word do, without upsetting the result.
    std::vector<bool> seen(layout.variables.size());
    // `at` throws for a row whose address lies past the variables, so a wrong address fails the
    // test instead of writing outside the vector.
    for (const auto& section : layout.sections)
      for (const auto& row : section.rows) seen.at(row.address) = true;
    return seen;
  };
  const auto config = covered(q::config_layout());
  // The comparison works both ways: a variable without a row fails, and so does `can_pdo_func` if
  // it ever gets one.
  for (std::size_t a = 0; a < config.size(); ++a)
    EXPECT_EQ(config[a], qdr450_canopen::config_variables[a].name != "can_pdo_func") << a;
  for (const bool seen : covered(q::factory_layout())) EXPECT_TRUE(seen);
  // The calibration channels name their factory entries.
  for (const auto& c : q::calibration_channels) {
    // The suffix is checked first because the next check cuts seven characters, the length of
    // "_factor", off this name.
    EXPECT_TRUE(qdr450_canopen::factory_variables[c.factor_address].name.ends_with("_factor")) << c.text;
    // The name with its ending exchanged must be the offset's name: "abc_factor" calls for
    // "abc_offset". This catches a channel whose two addresses belong to different quantities.
    EXPECT_EQ(qdr450_canopen::factory_variables[c.offset_address].name,
              std::string(qdr450_canopen::factory_variables[c.factor_address].name.substr(
                  0, qdr450_canopen::factory_variables[c.factor_address].name.size() - 7)) + "_offset");
  }
}

// A module on a virtual bus of its own, the tool's bus beside it.
struct ModuleBus {
  // Declared first because the module and the bus driver are both built on this wire, and members
  // are initialized in declaration order.
  std::shared_ptr<sim::VirtualBus> wire = std::make_shared<sim::VirtualBus>();
  // Without noise the measures stand still, which the trends test relies on when it expects
  // minimum, maximum and mean to be equal.
  sim::Qdr450Module module{wire, {.noise = false}};
  std::shared_ptr<canopen_client::Bus> bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));
};

// Waits, drawing frames as the window does, until `done` holds.
template <typename Draw, typename Done>
bool frames_until(peltagui::testing::ImGuiHarness& ui, const Draw& draw, Done done,
                  chrono::seconds within = chrono::seconds(20)) {
  // A steady clock, so that a change of the system time can neither cut the wait short nor prolong
  // it.
  const auto deadline = chrono::steady_clock::now() + within;
  while (true) {
    // The frame comes before the check, so a condition on drawn texts looks at a fresh frame. A
    // condition on the device or the module may come true just after that frame, and callers then
    // draw again before they look at the texts.
    ui.frame(draw);
    if (done()) return true;
    // Checked after `done`, so a condition that holds on the last pass still counts as met.
    if (chrono::steady_clock::now() > deadline) return false;
    // Leaves the polling and worker threads time to run between two frames.
    std::this_thread::sleep_for(chrono::milliseconds(10));
  }
}

// The member order matters: destruction runs in reverse, so the page goes before the harness, the
// context and the simulated bus that it was used with.
struct Qdr450PageTest : ::testing::Test {
  ModuleBus sim;
  peltagui::Services services;
  peltagui::UiContext context{services, build};
  peltagui::testing::ImGuiHarness ui{ImVec2(1600.0f, 1400.0f)};
  std::unique_ptr<q::Qdr450Page> page;
  // Looks `page` up at each frame, so it can be set up before the page exists, but a page must be
  // in place before the first frame is drawn.
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    // The page's window fills the display, so the positions found in a frame are those at which a
    // click lands.
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    (void)page->show(context);
    ImGui::End();
  };

  // The page as the selector builds it: LSS inquiry, device started.
  void open() {
    auto opened = q::open_qdr450_page(sim.bus);
    ASSERT_TRUE(opened) << opened.error();
    // The opener returns the base type. `release` hands ownership over to the fixture's pointer,
    // which keeps the concrete type so that tests can reach the editors and the trends.
    page.reset(static_cast<q::Qdr450Page*>(opened->release()));
  }
  // Waits for the device's first pass over its objects, then draws, so that a test can search the
  // texts straight away. The pass also ends when the records could not be read, so a test must not
  // take their copies for granted.
  void open_initialized() {
    open();
    ASSERT_TRUE(page->device().wait_initialized(chrono::seconds(20)));
    ui.frames(2, draw);
  }
  // The "Set" button right below a record's title.
  std::optional<peltagui::testing::DrawnText> set_below(std::string_view title) const {
    return ui.find_below(title, "Set");
  }
  // The button with this label in the row of `row_label`.
  std::optional<peltagui::testing::DrawnText> in_row(std::string_view row_label, std::string_view label) const {
    // Works on the last drawn frame; without the row's label there is nothing to measure from and
    // the result is empty.
    const auto row = ui.find(row_label);
    if (!row) return std::nullopt;
    // The nearest one right of the label: the other panels may have one at the same height.
    std::optional<peltagui::testing::DrawnText> best;
    // A text belongs to the row when its vertical centre is less than 4 pixels from the label's
    // and it starts right of the label's end. Of several matches the leftmost wins: for a label
    // ending at x = 300, a button at 340 is taken and one at 900 is not.
    for (const auto& t : ui.texts())
      if (t.text == label && std::abs(t.center().y - row->center().y) < 4.0f && t.min.x > row->max.x &&
          (!best || t.min.x < best->min.x))
        best = t;
    return best;
  }
  // Accepts the bytes anywhere in the module's list of actions, not just at its end. A test that
  // sends the same kind of command twice therefore needs different arguments, or the first one
  // would satisfy the second wait.
  bool module_got(const Bytes& bytes) {
    return frames_until(ui, draw, [&] {
      // A copy, so that both iterators below belong to the same list.
      const auto actions = sim.module.actions();
      return std::find(actions.begin(), actions.end(), bytes) != actions.end();
    });
  }
};

// Nothing but the tool's own driver is on this wire, so the LSS inquiry runs into its time-out.
TEST(Qdr450Open, WithoutAModuleTheSelectorShowsCantFindNode) {
  auto wire = std::make_shared<sim::VirtualBus>();
  auto bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));
  const auto opened = q::open_qdr450_page(bus);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Can't find node");
}

TEST(Qdr450Open, AnotherKindOfNodeIsNamedInsteadOfPolledForever) {
  auto wire = std::make_shared<sim::VirtualBus>();
  // A node that does answer the inquiry but is not a module, which takes the opener past "Can't
  // find node" to the check of what it found.
  sim::CanOpenNode other(wire, {.node_id = 5, .identity = {1, 2, 3, 4}});
  const std::string name = "PeltaGUI demo node";
  // Object 0x1008 is the CANopen manufacturer device name. Its text has to come back, quoted, in
  // the error.
  other.dictionary().add(0x1008, 0, sim::DataType::VisibleString, sim::Access::ReadOnly,
                         Bytes(name.begin(), name.end()));
  auto bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));
  const auto opened = q::open_qdr450_page(bus);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "DeviceIsNotQDR(\"PeltaGUI demo node\")");
}

TEST(Qdr450Open, TheRegisteredEntryOpensThePageOnTheModuleBus) {
  peltagui::ToolRegistry registry;
  peltagui::register_builtin_tools(registry);
  const auto* entry = registry.find("Qdr450");
  ASSERT_TRUE(entry && entry->on_bus());
  EXPECT_EQ(entry->on_bus()->kind, peltagui::ToolKind::Qdr450);
  EXPECT_EQ(entry->on_bus()->default_bit_rate, 500000u);
  // Declared before the page, as is `services`, so that both outlive it.
  ModuleBus sim;
  peltagui::Services services;
  auto page = entry->on_bus()->page(sim.bus, services);
  ASSERT_TRUE(page) << page.error();
  // The registry hands out the base type, so only a dynamic cast can show which page was built.
  EXPECT_NE(dynamic_cast<q::Qdr450Page*>(page->get()), nullptr);
}

// A device object that never polls: the page before the first pass is complete.
TEST_F(Qdr450PageTest, BeforeTheFirstPassItShowsProcessingAndTheButtonsStillSend) {
  // Put together by hand because `open_qdr450_page` would start the device, and its polling would
  // soon fill the caches.
  auto node = canopen_client::Node::create(sim.bus, {canopen_client::NodeSelector::Inquire{}});
  ASSERT_TRUE(node);
  page = std::make_unique<q::Qdr450Page>(qdr450_canopen::Qdr450Device::create(std::move(*node)));
  ui.frames(2, draw);
  EXPECT_TRUE(ui.shows("Processing")) << ui.dump();
  EXPECT_TRUE(ui.shows("Processing...")) << "Output and ADC Calibration\n" << ui.dump();
  EXPECT_FALSE(ui.shows("Measures"));
  for (const char* label : {"• V converter setpoint: 0 V", "• I converter setpoint: 0 A", "• Converter Duty: 0 pu"})
    EXPECT_TRUE(ui.shows(label)) << label << "\n" << ui.dump();
  // Searched by its beginning since the line ends in the state's value, as in "• Converter State:
  // 3".
  EXPECT_FALSE(ui.find_containing("• Converter State")) << "left out while additional is absent";

  // Set after the last frame, so the drawn label still reads "0 V" and the button is looked up by
  // that text. The frames drawn by the click use the new value, and 48 is what must arrive.
  page->voltage_setpoint = 48.0f;
  const auto set = in_row("• V converter setpoint: 0 V", "Set");
  ASSERT_TRUE(set) << ui.dump();
  ui.click_at(set->center(), draw);
  EXPECT_TRUE(module_got(qdr450_canopen::encode({Action::SetVoltageSetpoint{48.0f}})));
}

TEST_F(Qdr450PageTest, MeasuresTreeAndStatesOnceInitialized) {
  // Converter word 99 and loop state 3, as a module could report them.
  sim.module.answer_with(0x3000, 1, words({0, 0, f32(400.0f), f32(48.0f), 0, 0, 0, f32(30.0f), f32(25.0f), 4, 99}));
  // Set before the page opens, so that polling meets it from the start. The 3 in it is the loop
  // state awaited below and shown as "• Converter State: 3".
  sim.module.answer_with(0x3000, 5, words({12, 3, 1, 0x20, 0}));
  open_initialized();
  ASSERT_TRUE(frames_until(ui, draw, [&] {
    const auto m = page->device().measures();
    const auto a = page->device().additional();
    return m && m->state_converter.word() == 99 && a && a->loop_state == 3;
  }));
  // The wait above looks at the device's caches, not at the drawing, so the values may be newer
  // than the last frame.
  ui.frames(2, draw);
  for (const char* text : {"Measures", "meas", "in_pins", "out_pins", "control", "additional", "inmediate", "raw",
                           "state_converter", "• Unknown", "99", "• state", "Normal", "• v_output", "48.0",
                           "• Converter State: 3"})
    EXPECT_TRUE(ui.shows(text)) << text << "\n" << ui.dump();
  EXPECT_FALSE(ui.shows("Processing")) << ui.dump();
  // The groups in their order down the left panel.
  const char* order[] = {"meas", "control", "additional", "inmediate", "raw"};
  // Compares the top edges of neighbours in the list, which together prove the whole order. Each
  // `find` can be dereferenced only because the texts have been shown to be there.
  for (std::size_t i = 1; i < std::size(order); ++i)
    EXPECT_LT(ui.find(order[i - 1])->min.y, ui.find(order[i])->min.y) << order[i];
  // The unknown converter word is a node of its own with one row.
  EXPECT_LT(ui.find("state_converter")->min.y, ui.find("• Unknown")->min.y);
  // The firmware update section heads the middle panel.
  const auto pick = ui.find("Seleccionar archivo");
  ASSERT_TRUE(pick) << ui.dump();
  // Above "Actions" and right of "Measures" together place the section at the head of the middle
  // panel and not in the left one.
  EXPECT_LT(pick->min.y, ui.find("Actions")->min.y);
  EXPECT_GT(pick->min.x, ui.find("Measures")->min.x);
}

TEST_F(Qdr450PageTest, ButtonsSendTheirCommands) {
  open_initialized();
  struct Case {
    const char* row;  // the row's label, or nothing for a button alone in its row
    const char* button;
    Action action;
  };
  // A row is given where the button's text alone would not be enough: the pin rows repeat the same
  // force buttons. The rows also check the numbering, "Led 2 pin" being pin 3 and "Debug 3 pin"
  // pin 7.
  const Case cases[] = {
      {nullptr, "Reset Isolated", {Action::ResetIsolated{}}},
      {nullptr, "Enable", {Action::ConverterEnable{}}},
      {nullptr, "Open Loop", {Action::OpenLoop{}}},
      {nullptr, "Start Iloop", {Action::ConverterStartIloop{}}},
      {"• Converter order:", "Stop", {Action::ConverterStop{}}},
      {nullptr, "Disable", {Action::ConverterDisable{}}},
      {nullptr, "Device Start", {Action::DeviceStart{}}},
      {"• Led 2 pin", "Force ON", {Action::ForcePin{3, true}}},
      {"• Debug 3 pin", "Remove force", {Action::RemoveForce{7}}},
  };
  for (const auto& c : cases) {
    // The earlier command may have changed the page, so the button's position is taken from a new
    // frame.
    ui.frame(draw);
    const auto button = c.row ? in_row(c.row, c.button) : ui.find(c.button);
    ASSERT_TRUE(button) << c.button << "\n" << ui.dump();
    ui.click_at(button->center(), draw);
    EXPECT_TRUE(module_got(qdr450_canopen::encode(c.action))) << c.button;
  }
  // Force ON on "Led 2 pin" reaches the pin: the measures show it forced on.
  EXPECT_TRUE(frames_until(ui, draw, [&] {
    // The cache is empty until a read has succeeded, so it is tested before use. The pin state
    // comes from the module's report and not from the click.
    const auto m = page->device().measures();
    return m && m->out_pins.led2 == device_common::PinState::ForcedOn;
  }));
}

TEST_F(Qdr450PageTest, TwoPointsSendsValueAndPointAndReadsTheFactorsAgain) {
  open_initialized();
  page->calibration_channel = 2;  // "I input"
  page->calibration_value = 0.5f;
  page->calibration_point = 1;
  ui.frames(2, draw);
  ASSERT_TRUE(ui.click("• Two Points", draw));
  // 0.5f is 0x3F000000, so the value travels as 00 00 00 3F, between channel 2 and point 1.
  EXPECT_TRUE(module_got({0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x3F, 0x01, 0x00, 0x00, 0x00}));
  // The command stays busy until the factory record has been read again. Going on earlier could
  // put the record from before the first point into `before`, and that read would then pass for
  // the second one.
  ASSERT_TRUE(frames_until(ui, draw, [&] { return !page->busy(); }));

  page->calibration_value = 2.5f;
  page->calibration_point = 2;
  ui.frames(2, draw);
  EXPECT_TRUE(ui.shows("I input")) << ui.dump();
  EXPECT_TRUE(ui.shows("• Calibration point: 2.5 A")) << ui.dump();
  const auto before = page->device().factory()->entries;
  ASSERT_TRUE(ui.click("• Two Points", draw));
  EXPECT_TRUE(module_got({0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x20, 0x40, 0x02, 0x00, 0x00, 0x00}));
  // The module computed new factors; the factory record is read right after the command.
  EXPECT_TRUE(frames_until(ui, draw, [&] {
    // Being idle is not enough, since it also holds before the click is taken up; the entries must
    // differ from those kept after the first point.
    const auto now = page->device().factory();
    return !page->busy() && now && now->entries != before;
  })) << "the factory record was not read again";
  const auto cached = page->device().factory()->values();
  // Compared with the module's own words, so a cache that changed but holds wrong factors fails
  // too.
  EXPECT_EQ(std::vector<std::uint32_t>(cached.begin(), cached.end()), sim.module.factory_values());
}

TEST_F(Qdr450PageTest, SetWritesAllWordsWithTheUnchangedOnesAsRead) {
  open_initialized();
  const auto as_read = sim.module.config_values();
  // The count is asserted first because the words 0 and 31 are addressed by number below.
  ASSERT_EQ(page->config_editor().copy()->size(), 33u);
  EXPECT_EQ(*page->config_editor().copy(), as_read);

  ASSERT_TRUE(page->config_editor().set_word(0, f32(50.0f)));  // converter_setpoint_v
  // Bits 0, 1 and 2 give 1 + 2 + 4 = 7, the value expected in word 31. The other bits stay as
  // read, which is zero here.
  for (unsigned bit = 0; bit < 3; ++bit) ASSERT_TRUE(page->config_editor().set_bit(31, bit, true));
  std::optional<peltagui::testing::DrawnText> button;
  // Several panels have a "Set". This takes the topmost one below the "Config" title, and the
  // limit of 40 pixels left of the title keeps out those of the panels further left.
  for (const auto& t : ui.texts())
    if (t.text == "Set" && t.min.y > ui.find("Config")->min.y && t.min.x >= ui.find("Config")->min.x - 40.0f &&
        (!button || t.min.y < button->min.y))
      button = t;
  ASSERT_TRUE(button) << ui.dump();
  ui.click_at(button->center(), draw);

  auto expected = as_read;
  expected[0] = f32(50.0f);
  expected[31] = 7;
  // The whole record is compared, so a word that was written although nobody edited it would show.
  ASSERT_TRUE(frames_until(ui, draw, [&] { return sim.module.config_values() == expected; }))
      << "word 31 = " << sim.module.config_values()[31];
  // The device's values catch up; the copy stays as edited.
  EXPECT_TRUE(frames_until(ui, draw, [&] { return page->device().config()->values()[0] == f32(50.0f); }));
  // Reading the record back must not disturb the edited copy, which by now equals what the module
  // holds.
  EXPECT_EQ(*page->config_editor().copy(), expected);
}

// Failed first reads of both records: each "Set" stays disabled and says why, and no write of
// zeros goes to the module; once it answers, the copies hold what it returned.
TEST_F(Qdr450PageTest, SetWaitsForTheRecordsAsRead) {
  auto capture = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped(capture);
  // Taken from the simulator itself, which the failing answers do not affect: they change what is
  // read over the bus, not what the module holds.
  const auto config = sim.module.config_values();
  const auto factory = sim.module.factory_values();
  const auto fail = tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::GeneralError));
  sim.module.answer_with(0x3001, 1, fail);
  sim.module.answer_with(0x3002, 1, fail);
  // Initialization completes although both records failed, since a failed read ends the pass for
  // that object without giving it values.
  open_initialized();
  EXPECT_FALSE(page->config_editor().copy());
  EXPECT_FALSE(page->factory_editor().copy());
  // One notice for each of the two records.
  EXPECT_EQ(ui.count(peltagui::tools::device_page::not_read_text), 2u) << ui.dump();
  EXPECT_FALSE(ui.shows("• Serial")) << "no rows of zeros to edit";
  for (const char* title : {"Config", "Factory"}) {
    const auto set = set_below(title);
    ASSERT_TRUE(set) << title << "\n" << ui.dump();
    ui.click_at(set->center(), draw);
    // The pointer stays on the button after the click, so these frames give the tooltip with the
    // reason a chance to appear.
    ui.frames(2, draw);
    EXPECT_TRUE(ui.find_containing("has not returned these values")) << "the reason on hover\n" << ui.dump();
  }
  // A disabled button must post nothing; together with the missing log entry this shows that no
  // write was even tried.
  EXPECT_FALSE(page->busy());
  EXPECT_FALSE(capture->contains(logging::Level::Error, q::log_target, "Error config")) << "nothing was posted";
  EXPECT_EQ(sim.module.config_values(), config);
  EXPECT_EQ(sim.module.factory_values(), factory);

  // An empty answer takes the canned failure away and the module answers from its own values
  // again. Nothing is clicked afterwards: the device has to repeat the failed reads by itself.
  sim.module.answer_with(0x3001, 1, std::nullopt);
  sim.module.answer_with(0x3002, 1, std::nullopt);
  ASSERT_TRUE(frames_until(ui, draw, [&] {
    return page->config_editor().copy().has_value() && page->factory_editor().copy().has_value();
  }));
  EXPECT_EQ(*page->config_editor().copy(), config);
  EXPECT_EQ(*page->factory_editor().copy(), factory);
}

TEST_F(Qdr450PageTest, RefusedWriteNamesTheVariablesAndKeepsTheCopy) {
  auto capture = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped(capture);
  open_initialized();
  const auto as_read = sim.module.config_values();
  // The canned report of refused variables. With 33 words in the record there is no variable 40,
  // so it must be passed on as "Unknown 40" and not dropped.
  sim.module.answer_with(0x3001, 5, words({2, 40}));
  ASSERT_TRUE(page->config_editor().set_word(0, f32(100.0f)));  // above its maximum of 60
  // A command carries a fixed-size array, so the copy is asked for as 33 words. It can be
  // dereferenced because the record was read before.
  const q::WriteConfig write{*page->config_editor().values<33>()};

  // Called on the test's thread instead of being posted, so the error itself is at hand; through
  // the page only its text would be visible.
  const auto written = q::run_command(page->device(), write);
  ASSERT_FALSE(written);
  const auto* refused = written.error().get_if<qdr450_canopen::Qdr450Error::InvalidConfig>();
  ASSERT_TRUE(refused) << fmt::format("{}", written.error());
  EXPECT_EQ(refused->names, (std::vector<std::string>{"converter_setpoint_v", "Unknown 40"}));
  EXPECT_TRUE(capture->contains(logging::Level::Error, q::log_target,
                                "Error config InvalidConfig([\"converter_setpoint_v\", \"Unknown 40\"])"));
  EXPECT_EQ(sim.module.config_values(), as_read) << "the module kept its values";
  // Keeping the refused value lets the user correct it instead of typing it again.
  EXPECT_EQ((*page->config_editor().copy())[0], f32(100.0f));
}

// "Set" with a value the module refuses: the refusal stands beside "Set", the refused row shows
// its limits, and the copy keeps the value so that the user can correct it.
TEST_F(Qdr450PageTest, RefusedSetShowsTheRefusalBesideSetAndMarksTheRow) {
  open_initialized();
  const auto as_read = sim.module.config_values();
  // 80 is above the maximum of 60. The page knows the limits from its layout, so the row is marked
  // before the module has seen the value.
  ASSERT_TRUE(page->config_editor().set_word(0, f32(80.0f)));  // converter_setpoint_v, limits 40 to 60
  ui.frames(2, draw);
  EXPECT_TRUE(ui.shows("limits 40 to 60")) << "marked before it is sent\n" << ui.dump();
  const auto set = set_below("Config");
  ASSERT_TRUE(set) << ui.dump();
  ui.click_at(set->center(), draw);
  ASSERT_TRUE(frames_until(ui, draw, [&] { return ui.find_containing("The device refused:").has_value(); }))
      << ui.dump();
  EXPECT_TRUE(ui.find_containing("converter_setpoint_v")) << ui.dump();
  // Set by the module's answer, unlike the limits text, which was there before anything was sent.
  EXPECT_TRUE(page->config_editor().refused(0));
  EXPECT_TRUE(ui.shows("limits 40 to 60")) << ui.dump();
  EXPECT_EQ(sim.module.config_values(), as_read) << "the module kept its values";
  EXPECT_EQ((*page->config_editor().copy())[0], f32(80.0f));

  // Corrected and written: the mark and the refusal go, "Done" stands there instead.
  ASSERT_TRUE(page->config_editor().set_word(0, f32(50.0f)));
  // Uses the position found before the refusal, so the message beside the button must not have
  // moved it.
  ui.click_at(set->center(), draw);
  ASSERT_TRUE(frames_until(ui, draw, [&] { return ui.shows("Done"); })) << ui.dump();
  EXPECT_FALSE(page->config_editor().refused(0));
  EXPECT_FALSE(ui.find_containing("The device refused:")) << ui.dump();
  EXPECT_EQ(sim.module.config_values()[0], f32(50.0f));
}

// A calibration changes the factory record on the module; "Set" on the factory copy afterwards
// must keep the new factor, not put back the one read before.
TEST_F(Qdr450PageTest, SetAfterACalibrationKeepsTheNewFactor) {
  open_initialized();
  const auto before = sim.module.factory_values();
  page->calibration_channel = 2;  // "I input": factor at 6, offset at 7
  page->calibration_value = 0.5f;
  ui.frames(2, draw);
  ASSERT_TRUE(ui.click("• One Point", draw)) << ui.dump();
  // Waits on the module's values and not on the cache, so `calibrated` is certain to hold the new
  // factor.
  ASSERT_TRUE(frames_until(ui, draw, [&] { return !page->busy() && sim.module.factory_values() != before; }));
  const auto calibrated = sim.module.factory_values();
  // Words without an edit follow each new read. Editing earlier would leave it open whether the
  // copy had already taken the new factor over.
  ASSERT_TRUE(frames_until(ui, draw, [&] { return page->factory_editor().copy() == calibrated; }))
      << "the copy follows the module where the user did not edit";

  // Edits a word the calibration does not touch. "Set" sends the complete record, so words 6 and 7
  // go out as well, and a stale copy would overwrite the new calibration with the old one.
  ASSERT_TRUE(page->factory_editor().set_word(1, calibrated[1] + 1));  // the variant, by the user
  const auto set = set_below("Factory");
  ASSERT_TRUE(set) << ui.dump();
  ui.click_at(set->center(), draw);
  ASSERT_TRUE(frames_until(ui, draw, [&] { return sim.module.factory_values()[1] == calibrated[1] + 1; }));
  EXPECT_EQ(sim.module.factory_values()[6], calibrated[6]) << "the new factor stays";
  EXPECT_EQ(sim.module.factory_values()[7], calibrated[7]);
}

// The header says which module the page talks to, and when it stops answering.
TEST_F(Qdr450PageTest, HeaderNamesTheModuleAndSaysWhenItStopsAnswering) {
  open_initialized();
  ASSERT_TRUE(frames_until(ui, draw, [&] { return ui.find_containing("Qdr450 · node 0x").has_value(); })) << ui.dump();
  const auto serial = fmt::format("serial {}", page->device().serial());
  EXPECT_TRUE(ui.find_containing(serial)) << ui.dump();
  EXPECT_FALSE(ui.find_containing("Not answering")) << ui.dump();

  namespace dp = peltagui::tools::device_page;
  const auto& device = page->device();
  // Three seconds past the moment at which the silence counts as trouble. The time is passed in,
  // so nothing has to wait for a real failure.
  const auto later = device.last_heartbeat() + device.timing().heartbeat_limit + chrono::seconds(3);
  const auto header = dp::device_header(device, "Qdr450", std::string("1.2.3"), later);
  // Counted from the last heartbeat and not from the limit: the text says 5 s, of which only 3 lie
  // beyond the limit.
  EXPECT_EQ(dp::trouble_text(header), "Not answering for 5 s");
  EXPECT_TRUE(dp::stale(header));
  EXPECT_EQ(dp::identity_text(header),
            fmt::format("Qdr450 · node 0x{:02X} · {} · firmware 1.2.3", device.node()->node_id(), serial));
  // At the very moment of a heartbeat no time has passed, so there is no trouble to report,
  // whether or not the firmware version is known.
  EXPECT_EQ(dp::trouble_text(dp::device_header(device, "Qdr450", std::nullopt, device.last_heartbeat())), "");
}

using peltagui::testing::ChosenFileDialog;

// "Guardar en archivo" saves the module's records; "Cargar de archivo" puts a file's values into
// the copy as edits and writes nothing until "Set"; a file of another family is refused.
TEST_F(Qdr450PageTest, RecordsGoToAFileAndComeBackThroughSet) {
  open_initialized();
  auto dialog = std::make_shared<ChosenFileDialog>();
  page->file_dialog = dialog;
  // The process id keeps test programs that run at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / fmt::format("qdr450-page-{}.json", ::getpid());
  dialog->answer = path;
  // The values the file is to hold, kept to compare with after the module has been changed.
  const auto saved = sim.module.config_values();

  ASSERT_TRUE(ui.click("Guardar en archivo", draw)) << ui.dump();
  ASSERT_TRUE(frames_until(ui, draw, [&] { return ui.find_containing("Saved to").has_value(); })) << ui.dump();
  ASSERT_EQ(dialog->requests.size(), 1u);
  EXPECT_TRUE(dialog->requests[0].save);
  EXPECT_EQ(dialog->requests[0].suggested_name, fmt::format("qdr450-{}.json", page->device().serial()));
  // Read back with the library's own reader, so the saved file is known to be loadable before the
  // test relies on it.
  const auto file = device_common::read_record_file(path);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->identity.family, "qdr450");
  EXPECT_EQ(file->identity.serial, page->device().serial());

  // The module changes; loading the file brings the saved values back into the copy only.
  auto changed = page->device().config()->values();
  changed[0] = f32(45.0f);
  // Written through the device and not through the editor, so word 0 counts as changed by the
  // module and not as an edit of the user.
  ASSERT_TRUE(page->device().write_config(changed));
  // The copy has to show 45 first, or finding the saved value in it later would prove nothing
  // about the loading.
  ASSERT_TRUE(frames_until(ui, draw, [&] { return (*page->config_editor().copy())[0] == f32(45.0f); }));
  const auto load = ui.find("Cargar de archivo");
  ASSERT_TRUE(load) << ui.dump();
  ui.click_at(load->center(), draw);
  ASSERT_TRUE(frames_until(ui, draw, [&] { return ui.find_containing("Loaded").has_value(); })) << ui.dump();
  EXPECT_EQ((*page->config_editor().copy())[0], saved[0]);
  // A nonzero entry holds the edited bits of that word. The mark keeps the loaded value from being
  // replaced by the module's 45 at the next read.
  EXPECT_NE(page->config_editor().edited()[0], 0u) << "marked as edited";
  // Gives a write that should not happen some frames in which to show itself.
  ui.frames(5, draw);
  EXPECT_EQ(sim.module.config_values()[0], f32(45.0f)) << "nothing written before Set";
  const auto set = set_below("Config");
  ASSERT_TRUE(set);
  ui.click_at(set->center(), draw);
  // After "Set" the complete record, not just word 0, equals the saved one.
  EXPECT_TRUE(frames_until(ui, draw, [&] { return sim.module.config_values() == saved; }));

  // A file of the other family.
  peltagui::tools::device_page::RecordFiles files;
  // Well formed apart from the family, so the refusal can only come from comparing families.
  std::ofstream(path) << R"({"format": "peltagui-records", "format_version": 1,
      "device": {"family": "tellurix", "serial": 7}, "config": {}, "factory": {}})";
  const auto before = *page->config_editor().copy();
  // The access wants shared ownership, but the page already owns the device; the empty deleter
  // lends it out without a second delete. The outcome is checked at once, as a file that is
  // refused never gets as far as the background work.
  files.load(path, page->config_editor(), page->device().config()->entries,
             peltagui::tools::device_page::record_file_access<qdr450_canopen::Qdr450Family>(
                 std::shared_ptr<q::Qdr450Device>(&page->device(), [](q::Qdr450Device*) {}), "qdr450", "config", ""));
  EXPECT_TRUE(files.failed());
  EXPECT_EQ(files.status(), "Not loaded: the file is of a tellurix device, this is a qdr450") << files.status();
  EXPECT_EQ(*page->config_editor().copy(), before);
  std::filesystem::remove(path);
}

// A click on a numeric row of the measures tree puts its series in "Trends" (with the figures
// over the window and the configuration's alarm thresholds as lines), a second click takes it out;
// rows that are not numbers cannot be chosen. The CSV buttons write the chosen series, or every
// measure, through the file dialog.
TEST_F(Qdr450PageTest, TreeRowsGoToTrendsAndTheirSeriesToACsvFile) {
  open_initialized();
  auto dialog = std::make_shared<ChosenFileDialog>();
  page->file_dialog = dialog;
  ASSERT_TRUE(ui.click("• v_output", draw)) << ui.dump();
  EXPECT_EQ(page->trends().keys(), std::vector<std::string>{"meas/v_output"});
  // Picked second, which makes it the second column of the CSV header below.
  ASSERT_TRUE(ui.click("• t_rad", draw)) << ui.dump();
  ASSERT_TRUE(ui.click("• state", draw)) << ui.dump();
  EXPECT_EQ(page->trends().keys(), (std::vector<std::string>{"meas/v_output", "meas/t_rad"})) << "a state is no series";
  // Three points give the mean a window and the CSV file at least three rows, which is checked
  // after the export.
  ASSERT_TRUE(frames_until(ui, draw, [&] { return page->trends().points("meas/v_output").size() >= 3; }));
  ui.frames(2, draw);
  // The figures over the window: the module stands still, so minimum, maximum and mean are its value.
  const auto v = page->trends().points("meas/v_output").back().mean;
  // Six significant digits without trailing zeros: 48.25 is written "48.25 V".
  const auto figures = fmt::format("{:.6g} V", v);
  // The index {0} puts the same text in all four places.
  EXPECT_TRUE(ui.shows(fmt::format("último {0} · mín {0} · máx {0} · media {0}", figures))) << ui.dump();
  for (const char* text : {"■ meas/v_output", "■ meas/t_rad", "alarma on", "alarma off", "10 min"})
    EXPECT_TRUE(ui.shows(text)) << text << "\n" << ui.dump();
  EXPECT_EQ(q::series_info("meas/v_output", page->device().config()).unit, "V");
  // A different key for the radiator temperature than the one in the chart: it must get the same
  // two alarm thresholds, on and off, the first of them from configuration word 14.
  const auto limits = q::series_info("inmediate/inm_t_rad", page->device().config()).limits;
  ASSERT_EQ(limits.size(), 2U);
  EXPECT_EQ(limits[0].value, std::bit_cast<float>(sim.module.config_values()[14]));

  const auto path = std::filesystem::temp_directory_path() / fmt::format("qdr450-trends-{}.csv", ::getpid());
  dialog->answer = path;
  ASSERT_TRUE(ui.click("Guardar series en CSV", draw)) << ui.dump();
  ASSERT_TRUE(frames_until(ui, draw, [&] { return ui.find_containing("series guardadas").has_value(); })) << ui.dump();
  ASSERT_EQ(dialog->requests.size(), 1U);
  EXPECT_TRUE(dialog->requests[0].save);
  EXPECT_EQ(dialog->requests[0].suggested_name, "qdr450-trends.csv");
  std::ifstream file(path);
  std::string line;
  ASSERT_TRUE(std::getline(file, line));
  // The time comes first, then the series in the order in which they were clicked.
  EXPECT_EQ(line, "time,meas/v_output,meas/t_rad");
  std::size_t rows = 0;
  while (std::getline(file, line)) {
    ++rows;
    // Two commas make three columns, so a missing value still has to keep its place.
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 2) << line;
    // Samples the fixed places of a UTC time with milliseconds, YYYY-MM-DDThh:mm:ss.mmmZ: "-" at
    // 4, "T" at 10, "Z" at 23 and the separating comma at 24.
    EXPECT_EQ(line.substr(4, 1) + line.substr(10, 1) + line.substr(23, 2), "-TZ,") << line;
  }
  EXPECT_GE(rows, 3U);

  ASSERT_TRUE(ui.click("Guardar todas las medidas en CSV", draw)) << ui.dump();
  // The second request alone only shows that the dialog was opened. The message about 2 series
  // must also have gone, as it is replaced once the new export reports.
  ASSERT_TRUE(frames_until(ui, draw, [&] { return dialog->requests.size() == 2 && !ui.find_containing("2 series"); }));
  ui.frames(2, draw);
  // The dialog gives the same path again, so the second export has replaced the first file.
  std::ifstream all(path);
  ASSERT_TRUE(std::getline(all, line));
  // `rfind` from position 0 is a test of the beginning: v_input was never clicked, yet it comes
  // before v_output here.
  EXPECT_EQ(line.rfind("time,meas/v_input,meas/v_output,", 0), 0U) << line;
  EXPECT_NE(line.find("additional/powerup_time"), std::string::npos) << line;

  ASSERT_TRUE(ui.click("• v_output", draw));
  EXPECT_EQ(page->trends().keys(), std::vector<std::string>{"meas/t_rad"});
  std::filesystem::remove(path);
}

}  // namespace
