// The rack page against a simulated rack, drawn headless.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "binary_parser/hex_parser.hpp"
#include "canopen_client/bus.hpp"
#include "firmware/images.hpp"
#include "common/stop.hpp"
#include "logging/log.hpp"
#include "main/ui_context.hpp"
#include "sim/qdr450_rack.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"
#include "chosen_file_dialog.hpp"
#include "imgui_harness.hpp"
#include "tools/qdr450rack/rack_page.hpp"

namespace {

using namespace std::chrono_literals;
using peltagui::tools::qdr450rack::RackPage;
using qdr450_canopen::Qdr450Error;
using qdr450_canopen::UpdateState;
using Clock = std::chrono::steady_clock;

const logging::BuildInfo build{"0", "0", "0"};

using peltagui::testing::ChosenFileDialog;

// Short periods fill the cells soon after a page is created, while limits of seconds leave room
// for a slow machine.
qdr450rack_canopen::RackTiming fast_timing() {
  return {.heartbeat_limit = 2s,
          .update_heartbeat_limit = 10s,
          .turn = 10ms,
          .sdo_timeout = 2s,
          .device = {.poll_period = 20ms, .min_sleep = 1ms, .response_timeout = 2s, .heartbeat_limit = 2s}};
}

// Member order matters: the simulated modules and the bus are built from the wire, and the context
// from the services. Each test's page is a local, so it is destroyed before any of these. The
// pairs are node id and position: node 3 at position 1, node 5 at position 8.
struct RackPageTest : ::testing::Test {
  std::shared_ptr<sim::VirtualBus> wire = std::make_shared<sim::VirtualBus>();
  sim::Qdr450RackSim modules{wire, {.modules = {{3, 1}, {5, 8}}, .other_node_id = 0x7A, .heartbeat_ms = 20,
                                    .tick = 5ms, .noise = false}};
  std::shared_ptr<canopen_client::Bus> bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));
  std::shared_ptr<ChosenFileDialog> dialog = std::make_shared<ChosenFileDialog>();
  peltagui::Services services;
  peltagui::UiContext context{services, build};
  peltagui::testing::ImGuiHarness ui{ImVec2(1400.0f, 900.0f)};

  std::function<void()> draw_of(RackPage& page) {
    // The page is captured by reference, so the returned function must not run once the page is
    // gone.
    return [this, &page] {
      // The window starts at the origin and fills the display, so positions computed from the
      // padding and the panel width hold.
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
      (void)page.show(context);
      ImGui::End();
    };
  }
  // Draws frames until the condition holds on what was drawn (bounded in seconds).
  bool draw_until(const std::function<void()>& draw, const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      // The condition is checked right after a frame, so it sees the texts of that frame. The
      // short sleep lets the simulation and the rack get on with their work.
      ui.frame(draw);
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::size_t count_containing(std::string_view part) const {
    std::size_t n = 0;
    // Counts texts that contain the part, not occurrences: a text that has it twice still adds
    // one.
    for (const auto& t : ui.texts()) n += t.text.find(part) != std::string::npos ? 1U : 0U;
    return n;
  }
};

// Modules at positions 1 and 8: two rows of six; cells 2 to 7 (and 9 to 12) show their numbers,
// cells 1 and 8 the modules' measures and states; the other node has no cell.
TEST_F(RackPageTest, ModulesAtPositionsOneAndEightGiveTwoRows) {
  RackPage page(bus, dialog, qdr450rack_canopen::module_update(), fast_timing());
  const auto draw = draw_of(page);
  // "Vin: " appears only once a module has measures, so two matches mean that both cells are past
  // "Processing...".
  ASSERT_TRUE(draw_until(draw, [&] { return count_containing("Vin: ") == 2; })) << ui.dump();
  for (const auto* line : {"Iin: ", "Vout: ", "Iout: ", "T: ", "States: "})
    EXPECT_EQ(2U, count_containing(line)) << line << "\n" << ui.dump();
  EXPECT_EQ(2U, count_containing("States: Stop Off")) << ui.dump();
  // The highest position, 8, needs two rows of six, hence twelve cells. Each free one shows its
  // number once, and position 8 shows a module instead.
  for (int p = 2; p <= 12; ++p) EXPECT_EQ(p == 8 ? 0U : 1U, ui.count(std::to_string(p))) << "cell " << p;
  EXPECT_FALSE(ui.shows("1")) << "position 1 holds a module";
  // Cell 7 starts the second row, under cell 1; cell 12 ends it.
  const auto two = ui.find("2");
  const auto seven = ui.find("7");
  const auto twelve = ui.find("12");
  ASSERT_TRUE(two && seven && twelve);
  EXPECT_GT(seven->min.y, two->max.y);
  // Cell 7 is in the first column and cell 2 in the second, so 7 must lie further left although
  // its number is higher.
  EXPECT_LT(seven->min.x, two->min.x);
  EXPECT_GT(twelve->min.x, two->min.x);
  EXPECT_FLOAT_EQ(seven->min.y, twelve->min.y);
  EXPECT_FALSE(ui.shows("NotInitiaded")) << "no update has run";
}

// "Seleccionar archivo" asks for any file (no filter); the path chosen is shown.
TEST_F(RackPageTest, TheChosenFileIsShown) {
  dialog->answer = std::filesystem::path("/tmp/rack firmware.hex");
  RackPage page(bus, dialog, qdr450rack_canopen::module_update(), fast_timing());
  const auto draw = draw_of(page);
  ASSERT_TRUE(draw_until(draw, [&] { return page.rack().modules().size() == 2; }));
  ASSERT_TRUE(ui.click("Seleccionar archivo", draw));
  // The page polls the dialog at the start of a frame, before the button is drawn, so an answer to
  // this click can only be taken in a later frame.
  ui.frame(draw);
  ASSERT_EQ(1U, dialog->requests.size());
  EXPECT_TRUE(dialog->requests[0].filters.empty());
  EXPECT_TRUE(ui.shows("/tmp/rack firmware.hex")) << ui.dump();
  EXPECT_EQ("/tmp/rack firmware.hex", page.path_text());
}

// "Actualizar" updates each module in turn from the file; each cell shows its module's update
// state, and a module that fails is logged without stopping the others.
TEST_F(RackPageTest, UpdateRunsForEveryModuleAndCellsShowTheState) {
  // Installed before the page exists, so that it is in place for whatever the update job logs.
  auto log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped(log);
  const auto path = std::filesystem::path(::testing::TempDir()) / "rack_page.hex";
  {
    std::ofstream file(path);
    // One data record with the four bytes 01 02 03 04 at address 0, then the end record. The
    // checksum makes the record sum to zero: 04+01+02+03+04 is 0E, and 100 minus 0E is F2 in hex.
    file << ":0400000001020304F2\n:00000001FF\n";
  }
  // The update step runs on the page's worker while the test reads the order on its own thread.
  // Both variables are declared before the page, so they outlive the worker that uses them.
  std::mutex mutex;
  std::vector<std::uint8_t> order;
  RackPage page(bus, dialog,
                [&](qdr450_canopen::Qdr450Device& device, const binary_parser::BinaryImage&,
                    std::stop_token) -> tl::expected<void, Qdr450Error> {
                  const auto id = device.node()->node_id();
                  {
                    std::lock_guard lock(mutex);
                    order.push_back(id);
                  }
                  // The first module in the order is the one that fails, so node 5 being reached
                  // shows that the run goes on after a failure.
                  if (id == 3) {
                    // The state set on the device is what the cell shows; the error returned below
                    // is what reaches the log. The test checks both, so the step must supply both.
                    device.set_update_state(UpdateState{UpdateState::Failed{"CRC failed"}});
                    return tl::unexpected(Qdr450Error{Qdr450Error::UpdateError{"CRC failed"}});
                  }
                  device.set_update_state(UpdateState{UpdateState::End{}});
                  return {};
                },
                fast_timing());
  page.set_path(path);
  const auto draw = draw_of(page);
  ASSERT_TRUE(draw_until(draw, [&] { return count_containing("Vin: ") == 2; })) << ui.dump();
  ASSERT_TRUE(ui.click("Actualizar", draw));
  ASSERT_TRUE(draw_until(draw, [&] { return !page.worker().busy(); }));
  // The worker may finish after the last frame was drawn, so more frames are needed before the
  // cells show the final states.
  ASSERT_TRUE(draw_until(draw, [&] { return ui.shows("End") && ui.shows("Failed(\"CRC failed\")"); })) << ui.dump();
  {
    std::lock_guard lock(mutex);
    // One entry per module, in node id order, with no second try for the failed one.
    EXPECT_EQ((std::vector<std::uint8_t>{3, 5}), order);
  }
  // The error is logged under the rack library's target, not under the page's own.
  EXPECT_TRUE(log->contains(logging::Level::Error, qdr450rack_canopen::log_target,
                            "Error updating UpdateError(\"CRC failed\")"));
  // The module at position 8 shows its state in its own cell: right of the failed one.
  EXPECT_GT(ui.find("End")->min.x, ui.find("Failed(\"CRC failed\")")->min.x);
}

// The side panel is at least 300 points wide; dragging the splitter right of it widens it, and
// dragging it far left stops at the minimum.
TEST_F(RackPageTest, TheSidePanelResizesButNotBelowItsMinimum) {
  RackPage page(bus, dialog, qdr450rack_canopen::module_update(), fast_timing());
  const auto draw = draw_of(page);
  // The button has to have been drawn before it can be found.
  ui.frames(2, draw);
  const auto button = ui.find("Actualizar");
  ASSERT_TRUE(button.has_value());
  const float before = page.side_width();
  EXPECT_GE(before, peltagui::tools::qdr450rack::side_panel_min_width);
  // The cases build on each other: 300 + 120 gives 420, and the second drag starts there, where
  // -400 would give 20 and the minimum of 300 applies.
  struct Case {
    float dx;
    float expected;
  };
  // The splitter sits right of the side panel's child window (window padding 8).
  for (const Case c : {Case{120.0f, before + 120.0f}, Case{-400.0f, peltagui::tools::qdr450rack::side_panel_min_width}}) {
    // Middle of the splitter, worked out again for each case: 8 + 300 + 3 = 311 first, then 8 +
    // 420 + 3 = 431.
    const float x = 8.0f + page.side_width() + peltagui::tools::qdr450rack::splitter_width / 2.0f;
    auto& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, 400.0f);
    // Pointer move, press, drag and release each get their own frame. ImGui must see the splitter
    // hovered before the press, and active before the movement counts as a drag.
    ui.frame(draw);
    io.MouseDown[0] = true;
    ui.frame(draw);
    io.MousePos = ImVec2(x + c.dx, 400.0f);
    ui.frame(draw);
    io.MouseDown[0] = false;
    // This frame also applies the clamp: the drag frame leaves the raw width of 20, and the next
    // call of show raises it to 300.
    ui.frame(draw);
    EXPECT_FLOAT_EQ(c.expected, page.side_width()) << c.dx;
  }
}

// "Actualizar" needs a chosen file (disabled, and hovering says why); a file whose image is older
// than the modules run is flashed only once the user confirms it. Each cell names its node.
TEST_F(RackPageTest, UpdateNeedsAFileAndAnOlderImageAsksFirst) {
  // Atomic because the worker increments it while the test reads it.
  std::atomic<int> updates{0};
  RackPage page(bus, dialog,
                [&](qdr450_canopen::Qdr450Device&, const binary_parser::BinaryImage&,
                    std::stop_token) -> tl::expected<void, Qdr450Error> {
                  ++updates;
                  return {};
                },
                fast_timing());
  const auto draw = draw_of(page);
  // The question can name a module as running something newer only once its version is known, so
  // both versions must be there before the file is tried.
  const auto versions_read = [&] {
    const auto entries = page.rack().modules();
    if (entries.size() != 2) return false;
    for (const auto& m : entries)
      if (!m.device || !m.device->firmware_version_string() || m.device->firmware_version_string()->empty()) return false;
    return true;
  };
  ASSERT_TRUE(draw_until(draw, versions_read));
  EXPECT_TRUE(ui.shows("Node 3")) << ui.dump();
  EXPECT_TRUE(ui.shows("Node 5")) << ui.dump();

  // The click finds the button although it is disabled, but must not start anything.
  ASSERT_TRUE(ui.click("Actualizar", draw));
  EXPECT_FALSE(page.worker().busy()) << "no update without a file";
  // The pointer still rests on the disabled button, so this frame draws the tooltip with the
  // reason.
  ui.frame(draw);
  EXPECT_TRUE(ui.shows("No file chosen: choose one with \"Seleccionar archivo\" first")) << ui.dump();

  const auto path = std::filesystem::path(::testing::TempDir()) / "rack_old.hex";
  binary_parser::HexImage image;
  image.write(0x08002000, std::vector<std::uint8_t>(64, 0x5A));
  // The second field, 0.0.1, is the version that the question quotes, chosen to be lower than what
  // the simulated modules run.
  const std::string version = "QDR450|0.0.1|2000-01-01|old";
  std::vector<std::uint8_t> text(version.begin(), version.end());
  // The version text is stored with a terminating zero.
  text.push_back(0);
  image.write(firmware::version_block_address, text);
  ASSERT_TRUE(image.save_hex(path));
  page.set_path(path);
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Actualizar", draw));
  const auto question = ui.find_containing("The file holds version 0.0.1, older than these devices run: node 3 (");
  ASSERT_TRUE(question) << ui.dump();
  // Both modules run something newer, so one question names them both, instead of one question per
  // module.
  EXPECT_NE(question->text.find(", node 5 ("), std::string::npos) << question->text;
  EXPECT_FALSE(page.worker().busy()) << "nothing starts before the answer";
  ASSERT_TRUE(ui.click("Cancel", draw));
  // The page drops the question when a frame finds its popup closed, so the state is checked after
  // another frame.
  ui.frame(draw);
  EXPECT_FALSE(page.older_question());
  EXPECT_FALSE(page.worker().busy());

  // A cancelled question must not block the next try: the same click asks again, and this time the
  // answer lets the update run.
  ASSERT_TRUE(ui.click("Actualizar", draw));
  ASSERT_TRUE(ui.click("Flash anyway", draw)) << ui.dump();
  // Waiting for the worker as well as the count makes sure that no job still needs the file when
  // it is removed below.
  ASSERT_TRUE(draw_until(draw, [&] { return updates.load() == 2 && !page.worker().busy(); }));
  std::filesystem::remove(path);
}

// Leaving the page while a module is being updated stops that update at once.
TEST_F(RackPageTest, LeavingThePageStopsTheUpdateUnderWay) {
  // Both flags are declared before the page, because the step writes to them until the page's
  // worker has stopped.
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  auto page = std::make_unique<RackPage>(
      bus, dialog,
      [&](qdr450_canopen::Qdr450Device&, const binary_parser::BinaryImage&,
          std::stop_token stop) -> tl::expected<void, Qdr450Error> {
        started = true;
        // The wait ends early when a stop is requested. An hour is far beyond the ten seconds
        // allowed below, so the test passes only if the stop gets through.
        common::sleep_for(std::chrono::hours(1), stop);
        stopped = stop.stop_requested();
        return tl::unexpected(Qdr450Error{Qdr450Error::CanOpen{canopen_client::ClientError{canopen_client::ClientError::Cancelled{}}}});
      },
      fast_timing());
  const auto path = std::filesystem::path(::testing::TempDir()) / "rack_leave.hex";
  {
    std::ofstream file(path);
    file << ":0400000001020304F2\n:00000001FF\n";
  }
  page->set_path(path);
  const auto draw = draw_of(*page);
  ASSERT_TRUE(draw_until(draw, [&] { return page->rack().modules().size() == 2; }));
  ASSERT_TRUE(ui.click("Actualizar", draw));
  // Leaving earlier could cancel the request before the step ran, and then the stop inside it
  // would not be tested.
  ASSERT_TRUE(draw_until(draw, [&] { return started.load(); }));
  ui.frame(draw);
  // Two requests were queued and the first is still waiting in its step, so none is done.
  EXPECT_TRUE(ui.shows("0 / 2")) << "the progress of the run\n" << ui.dump();
  const auto left = Clock::now();
  // Destroying the page destroys its worker before its rack, so the step ends while the devices
  // still exist. The draw function refers to this page and must not be called from here on.
  page.reset();
  EXPECT_LT(Clock::now() - left, 10s);
  // Reading the flag straight after the reset relies on the page's destructor waiting for the
  // running step to end.
  EXPECT_TRUE(stopped.load());
}

}  // namespace
