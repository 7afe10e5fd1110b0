// A device family that exists only in the tests, from its tables to its page: its simulated
// device, its device object and a page of a few dozen lines put together from the device page
// parts, opened the way the tool opens a family's page. What a new family needs is this much.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <imgui.h>

#include "canopen_client/bus.hpp"
#include "device_common/device_name.hpp"
#include "chosen_file_dialog.hpp"
#include "imgui_harness.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"
#include "third_family.hpp"
#include "third_family_device.hpp"
#include "tools/device_page/header.hpp"
#include "tools/device_page/json_tree.hpp"
#include "tools/device_page/panels.hpp"
#include "tools/device_page/record_editor.hpp"
#include "tools/device_page/setup.hpp"
#include "tools/device_page/widgets.hpp"
#include "tools/firmware_update/update_section.hpp"

namespace {

namespace dp = peltagui::tools::device_page;
using namespace std::chrono_literals;
using third_can::ThirdDevice;

using peltagui::testing::ChosenFileDialog;

// ---- The family's page: its layout and its commands, all else from the device page parts ----

struct WriteSettings {
  // One word per settings variable, in the order of the family's variable table, so position 0
  // here is position 0 in the editor and in the device's record.
  std::array<std::uint32_t, third_can::Settings::size> values{};
};
using Command = std::variant<WriteSettings>;

// Compares the name read over the bus with the family's own. A match gives an empty success;
// anything else gives the error text that open_device_page receives.
tl::expected<void, std::string> check_third_name(canopen_client::Node& node) {
  if (device_common::read_device_name(node) == third_family::device_name) return {};
  return tl::unexpected(std::string("DeviceIsNotThird"));
}

// Adapts the family's free update functions to the callbacks an update target takes. Their return
// values are dropped here, while the `done` flag and the stop token are handed through to them.
std::shared_ptr<peltagui::firmware_update::UpdateTarget> third_target(std::shared_ptr<ThirdDevice> device) {
  return peltagui::firmware_update::make_update_target<ThirdDevice>(
      std::move(device),
      {.firmware_version = [](const ThirdDevice& d) -> std::optional<std::string> {
         auto text = d.version();
         // No version text becomes nullopt, so a missing version stays distinct from a real one;
         // show() does the same for the header.
         if (text.empty()) return std::nullopt;
         return text;
       },
       .from_builtin = [](const std::shared_ptr<ThirdDevice>& d, const std::shared_ptr<std::atomic<bool>>& done,
                          std::stop_token stop) { (void)third_can::update_from_builtin(d, done, {.stop = stop}); },
       .from_file = [](const std::shared_ptr<ThirdDevice>& d, const std::filesystem::path& path,
                       const std::shared_ptr<std::atomic<bool>>& done,
                       std::stop_token stop) { (void)third_can::update_from_file(d, path, done, {.stop = stop}); },
       .version_address = third_can::image_version_address});
}

class ThirdPage {
 public:
  // The parameter is moved into device_ first, so the command lambda must copy the member: by then
  // the parameter is null. That copy is a second owner and keeps the device alive for as long as
  // the queue holds the function. The numbers beside the labels are positions in
  // settings_variables, which is why the test reaches "Period (ms)" as word 0.
  explicit ThirdPage(std::shared_ptr<ThirdDevice> device)
      : device_(std::move(device)),
        panels_({.left = {0.3f, 0.2f, 0.4f}, .side = {0.35f, 0.35f, 0.8f}}),
        settings_({third_can::settings_variables, {{"Values", {{"Period (ms)", 0}, {"Trim", 1}, {"Gain", 2}}}}}),
        commands_(
            "peltagui::devices::third",
            [device = device_](const Command& command) {
              return dp::outcome_of(device->write_settings(std::get<WriteSettings>(command).values));
            },
            [](const Command&) { return std::string("Settings"); }) {}

  void show() {
    // Outcomes are collected before anything is drawn, so the settings editor shows a refusal or a
    // success in the same frame it is taken. The values go back with the outcome because the user
    // may have edited the row since posting.
    commands_.poll([this](const Command& command, const dp::Outcome& outcome) {
      settings_.take_outcome(std::get<WriteSettings>(command).values, outcome);
    });
    const auto version = device_->version();
    const auto header = dp::device_header(*device_, "Third", version.empty() ? std::nullopt : std::optional(version));
    dp::draw_device_header(header);
    panels_.draw(
        [&] {
          // Stays empty until the device has delivered measures; draw_measures takes the empty
          // optional as it is.
          std::optional<dp::Json> tree;
          if (const auto m = device_->measures()) tree = device_common::fields_json(*m, third_can::measures_fields);
          dp::draw_measures(tree, dp::stale(header));
        },
        [this] {
          // Calling an empty std::function throws, so the panel stays blank until a section is
          // assigned.
          if (update_section) update_section();
        },
        [this] {
          // Values come back only in a frame that asks for a write. They are posted rather than
          // written here, and the result arrives through poll in a later frame.
          if (auto values = settings_.show("Settings", device_->settings(), true, &commands_.outcomes()))
            commands_.post(WriteSettings{*values});
        });
  }

  [[nodiscard]] ThirdDevice& device() { return *device_; }
  [[nodiscard]] dp::RecordEditor& settings() { return settings_; }
  std::function<void()> update_section;
  std::shared_ptr<peltagui::FileDialog> file_dialog;

 private:
  // Must stay declared before commands_: members are initialised in this order, and the queue's
  // lambda copies device_. Destruction runs the other way, so the queue goes first.
  std::shared_ptr<ThirdDevice> device_;
  dp::ThreePanels panels_;
  dp::RecordEditor settings_;
  dp::CommandQueue<Command> commands_;
};

// Draws frames until `done` holds or 20 s pass. The condition is tested after each frame and
// before the deadline, so at least one frame is drawn and a success in the last one still counts.
// The 10 ms sleep leaves time for work on other threads. A timeout returns false instead of
// failing, so that the caller can add its own dump.
template <typename Draw, typename Done>
bool frames_until(peltagui::testing::ImGuiHarness& ui, const Draw& draw, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    ui.frame(draw);
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(ThirdFamilyPage, OpensShowsWritesRefusesAndUpdatesThroughTheSharedParts) {
  auto vbus = std::make_shared<sim::VirtualBus>();
  third_family::Device simulated{vbus};
  auto bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));

  // The family's image as a file the user picks.
  const auto image = std::filesystem::temp_directory_path() / fmt::format("third-family-{}.hex", ::getpid());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything can read it. The process id in the name keeps parallel runs apart.
  std::ofstream(image) << third_can::builtin_hex();
  auto dialog = std::make_shared<ChosenFileDialog>();
  dialog->answer = image;

  auto opened = dp::open_device_page<ThirdPage, ThirdDevice>(bus, "peltagui::devices::third", &check_third_name,
                                                             &third_target, third_can::builtin_hex(), dialog);
  ASSERT_TRUE(opened) << opened.error();
  auto& page = **opened;
  ASSERT_TRUE(page.device().wait_initialized(20s));

  peltagui::testing::ImGuiHarness ui{ImVec2(1600.0f, 1400.0f)};
  // The page fills the whole display without decoration, so positions found in one frame can be
  // clicked in the next.
  const std::function<void()> draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    page.show();
    ImGui::End();
  };

  // Identity, measures and the record with its values, from the tables alone.
  ASSERT_TRUE(frames_until(ui, draw, [&] { return ui.find_containing("Third · node 0x40").has_value(); })) << ui.dump();
  EXPECT_TRUE(ui.find_containing(std::string(third_family::version))) << ui.dump();
  for (const char* text : {"• period_ms", "• trim", "• alarms_set", "Settings", "Values"})
    EXPECT_TRUE(ui.shows(text)) << text << "\n" << ui.dump();

  // Has to return void, since ASSERT_TRUE leaves by a plain return; that return ends this lambda
  // and not the test.
  const auto set = [&] {
    const auto button = ui.find("Set");
    ASSERT_TRUE(button) << ui.dump();
    ui.click_at(button->center(), draw);
  };
  // A value the device refuses: the refusal beside "Set", the row marked with its limits.
  ASSERT_TRUE(page.settings().set_word(0, 5000));  // period_ms, limits 10 to 1000
  set();
  ASSERT_TRUE(frames_until(ui, draw, [&] { return ui.find_containing("The device refused: period_ms").has_value(); }))
      << ui.dump();
  EXPECT_TRUE(page.settings().refused(0));
  // The refused 5000 never reached the device's record: it still holds 100.
  EXPECT_EQ(simulated.shell().record_values(sim::objects::config)[0], 100u);

  // Corrected: written, and the device's measures follow.
  ASSERT_TRUE(page.settings().set_word(0, 250));
  set();
  ASSERT_TRUE(frames_until(ui, draw, [&] { return ui.shows("Done"); })) << ui.dump();
  // "Done" reports the write, while the new period shows in measures that arrive separately, hence
  // a wait of its own. Missing measures count as not yet.
  EXPECT_TRUE(frames_until(ui, draw, [&] {
    const auto m = page.device().measures();
    return m && m->period_ms == 250;
  }));

  // The update section, with the family's entry routines behind it, flashes a chosen image
  // through the family's boot loader steps to the end.
  ASSERT_TRUE(ui.click("Seleccionar archivo", draw)) << ui.dump();
  // The dialog's answer is taken in a later frame, so the update button is clicked only once the
  // file name shows.
  ASSERT_TRUE(frames_until(ui, draw, [&] { return ui.find_containing(image.filename().string()).has_value(); }))
      << ui.dump();
  ASSERT_TRUE(ui.click("Actualizar con fichero seleccionado", draw)) << ui.dump();
  // Three separate waits, since the simulated device, the section's text and the device object's
  // version need not change in the same frame.
  EXPECT_TRUE(frames_until(ui, draw, [&] { return simulated.running_version() == third_family::version_after_update; }));
  EXPECT_TRUE(frames_until(ui, draw, [&] { return ui.shows("End"); })) << ui.dump();
  EXPECT_TRUE(frames_until(ui, draw, [&] { return page.device().version() == third_family::version_after_update; }));
  std::filesystem::remove(image);
}

}  // namespace
