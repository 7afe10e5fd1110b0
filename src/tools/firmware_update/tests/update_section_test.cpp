// The update section against real device objects on a virtual bus with the simulated devices,
// drawn headless; the file dialog answers with the path the test chose.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "binary_parser/hex_parser.hpp"
#include "canopen_client/bus.hpp"
#include "firmware/images.hpp"
#include "firmware/version.hpp"
#include "chosen_file_dialog.hpp"
#include "imgui_harness.hpp"
#include "logging/log.hpp"
#include "qdr450_canopen/device.hpp"
#include "sim/qdr450_module.hpp"
#include "sim/tellurix_device.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"
#include "tellurix_can/device.hpp"
#include "tools/firmware_update/update_rules.hpp"
#include "tools/firmware_update/update_section.hpp"

namespace {

using namespace std::chrono_literals;
using namespace peltagui::firmware_update;
using peltagui::testing::ImGuiHarness;
using logging::Level;

// The colour the offer's text must be drawn in, compared exactly, alpha included.
constexpr ImU32 yellow = IM_COL32(255, 255, 0, 255);
// The log target under which a refused or failed update of this family is expected.
constexpr const char* page_target = "peltagui::devices::qdr450::qdr450_can";

using peltagui::testing::ChosenFileDialog;

// A dialog that stays open until the test answers it.
struct OpenDialog final : peltagui::FileDialog {
  std::vector<common::Sender<peltagui::FilePickResult>> replies;  // one per dialog opened
  peltagui::FilePick pick_file(peltagui::FilePickRequest) override {
    // The sending end is kept for the test and the receiving end goes to the section, which
    // therefore sees a pick without an answer until the test sends one.
    auto [reply, pick] = common::channel<peltagui::FilePickResult>();
    replies.push_back(std::move(reply));
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(pick);
  }
};

// A temporary file, removed with the object.
struct TempFile {
  std::filesystem::path path;
  // The process id keeps test runs in parallel from sharing a file. Only the name is made here;
  // the test writes the file.
  explicit TempFile(std::string_view name)
      : path(std::filesystem::temp_directory_path() / fmt::format("update-section-{}-{}", ::getpid(), name)) {}
  // If the test never wrote the file, remove just gives false.
  ~TempFile() { std::filesystem::remove(path); }
};

// An image with a descriptor over its application bytes and the version string `version`.
binary_parser::HexImage image_of(std::string_view version, std::uint32_t length = 3000) {
  binary_parser::HexImage image;
  image.write(0x08002000, std::vector<std::uint8_t>(length, 0x5A));
  // The checksum is taken from the image itself, so the application bytes have to be written
  // before the descriptor.
  image.write(firmware::descriptor_address, firmware::encode({0x08002000, length, image.crc32(0x08002000, length)}));
  std::vector<std::uint8_t> text(version.begin(), version.end());
  // The version text is stored with a terminating zero.
  text.push_back(0);
  image.write(firmware::version_block_address, text);
  return image;
}

// Intel HEX text of an image (as the tool carries its built-in one).
std::string hex_text(const binary_parser::HexImage& image) {
  // The stream is declared after the file, so it is closed before the file is removed, and the
  // text has been read by then.
  TempFile file("builtin.hex");
  EXPECT_TRUE(image.save_hex(file.path));
  std::ifstream in(file.path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds one simulated module, the device object that talks to it over the virtual bus, and the
// section under test. A test calls `start_module` first and `make_section` second, since the
// section is built on the device; after that, `draw` and `frames_until` run the page.
struct SectionTest : ::testing::Test {
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scope{log};
  std::shared_ptr<sim::VirtualBus> vbus = std::make_shared<sim::VirtualBus>();
  std::unique_ptr<sim::Qdr450Module> module;
  std::shared_ptr<canopen_client::Bus> bus;
  std::shared_ptr<qdr450_canopen::Qdr450Device> device;
  std::shared_ptr<ChosenFileDialog> dialog = std::make_shared<ChosenFileDialog>();
  std::unique_ptr<UpdateSection> section;
  ImGuiHarness ui;

  // `before` changes the module's behaviour while there is no bus on the client's side yet, so
  // that already the first read of the device meets the change.
  void start_module(std::string firmware_version, const std::function<void(sim::Qdr450Module&)>& before = {}) {
    sim::Qdr450ModuleConfig config{.node_id = 0x20, .heartbeat_ms = 50, .firmware_version = std::move(firmware_version),
                                   .tick = 5ms, .noise = false, .erase_time = 30ms};
    module = std::make_unique<sim::Qdr450Module>(vbus, config);
    if (before) before(*module);
    bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
    auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{0x20}}, 1s);
    device = qdr450_canopen::Qdr450Device::start(qdr450_canopen::Qdr450Device::create(
        node.value(), nullptr, {.poll_period = 10ms, .min_sleep = 2ms, .response_timeout = 1s}));
    // A fatal assertion needs a function that returns void, and it leaves only this helper, not
    // the test that called it.
    ASSERT_TRUE(device->wait_initialized(5s));
  }
  void make_section(std::string_view builtin_hex) {
    auto made = UpdateSection::create(make_update_target(device), builtin_hex, dialog);
    ASSERT_TRUE(made) << made.error();
    section = std::move(*made);
  }
  void draw() {
    // Position and size apply to the next Begin, so they are set before it. The fixed, wide window
    // keeps the layout the same in each test.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 700));
    ImGui::Begin("page");
    section->show();
    ImGui::End();
  }
  // Frames until `done` holds after one (or the time is up).
  bool frames_until(const std::function<bool()>& done, std::chrono::seconds within = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      // The condition is checked after the frame, so it sees what was just drawn; the short sleep
      // leaves time to the device and update threads.
      ui.frame([&] { draw(); });
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // The order is that of dependence: section, device, bus, module. A test may also call this
  // itself, because resetting empty pointers a second time does nothing.
  void TearDown() override {
    section.reset();  // its threads end before the device goes
    device.reset();
    bus.reset();
    module.reset();
  }
};

// Each case sets a built-in version against a running one, with fields split at "|". An older
// version and one that cannot be compared both have to end as NotNewer, without an offer.
TEST_F(SectionTest, OfferFollowsTheVersionComparison) {
  const struct {
    std::string builtin;
    std::string running;
    bool offered;
  } cases[] = {
      {"A|1.4.0|B|C", "A|1.3.9|B|C", true},
      {"A|1.4.0|B|C", "A|1.4.0|B|B", true},    // field 3: C is greater than B
      {"A|1.4.0|B|C", "A|1.4.0|B|CD", false},  // C is a proper prefix of CD
      {"A|1.4.0|B|C", "A|1.4.0|B|C", false},
      {"A|1.4.0|B|C", "A|1.3.9|B", false},     // three fields
      {"A|1.4.0|B|C", "A|1.4|B|C", false},     // 1.4 in field 1
      {"A|1.4|B|C", "A|1.3.9|B|C", false},     // the built-in one not comparable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.builtin + " against " + c.running);
    start_module(c.running);
    make_section(hex_text(image_of(c.builtin)));
    ui.frame([&] { draw(); });
    EXPECT_EQ(section->comparison(), c.offered ? Comparison::Newer : Comparison::NotNewer);
    const auto offer = ui.find("Versión más nueva disponible");
    EXPECT_EQ(offer.has_value(), c.offered) << ui.dump();
    if (offer) {
      EXPECT_EQ(offer->color, yellow);
      EXPECT_TRUE(ui.shows("Actualizar a 1.4.0")) << ui.dump();
    }
    // Fails only when an update button is shown in a case that should not offer one.
    EXPECT_FALSE(ui.find_containing("Actualizar a ").has_value() && !c.offered);
    EXPECT_TRUE(ui.shows("Seleccionar archivo"));
    EXPECT_TRUE(ui.shows("Actualizar con fichero seleccionado"));
    // The next round replaces the module and the device, so the section that uses them has to be
    // gone before that.
    TearDown();
  }
}

TEST_F(SectionTest, NothingIsDecidedBeforeTheVersionStringArrives) {
  // The module does not give its version string at first.
  start_module("A|1.3.9|B|C", [](sim::Qdr450Module& m) {
    // Reading object 0x5003 is answered with an abort, so the version stays unknown although the
    // device still counts as initialized.
    m.answer_with(0x5003, 0, tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::GeneralError)));
  });
  make_section(hex_text(image_of("A|1.4.0|B|C")));
  // Several frames, to show that the section stays undecided and does not settle on an answer
  // after the first one.
  ui.frames(3, [&] { draw(); });
  EXPECT_EQ(section->comparison(), Comparison::Undecided);
  EXPECT_FALSE(ui.find_containing("Versión más nueva").has_value()) << ui.dump();
  EXPECT_FALSE(ui.find_containing("NotInitiaded").has_value()) << "no state label before an update";

  // Lifts the override, so that the module answers with its own version string again.
  module->answer_with(0x5003, 0, std::nullopt);
  device->restart_polling();  // the next cycle reads the version string again
  ASSERT_TRUE(frames_until([&] { return ui.shows("Versión más nueva disponible"); }, 10s)) << ui.dump();
  EXPECT_EQ(section->comparison(), Comparison::Newer);
}

// The whole road: the offer, its button, the progress, the new firmware, no offer.
TEST_F(SectionTest, BuiltInUpdateFromTheOfferEndsTheOffer) {
  start_module("QDR450|1.3.9|2024-01-10|g0d0e0f0-release");
  make_section(firmware::qdr450_hex());
  ui.frame([&] { draw(); });
  // The button names only the display version, such as 1.4.0, not the whole string with its
  // fields.
  const auto button = fmt::format("Actualizar a {}", firmware::display_version(firmware::qdr450_version));
  ASSERT_TRUE(ui.shows(button)) << ui.dump();
  ASSERT_TRUE(ui.click(button, [&] { draw(); }));
  // A second start while the first runs is refused by the procedure and only logged.
  section->start_builtin();
  bool progress_seen = false;
  ASSERT_TRUE(frames_until([&] {
    // The sending state passes, so the flag remembers that one of the frames showed it together
    // with a percentage.
    if (ui.find_containing("Sending(") && ui.find_containing("%")) progress_seen = true;
    return ui.shows("End");
  })) << ui.dump();
  EXPECT_TRUE(progress_seen) << "no progress bar while sending";
  EXPECT_TRUE(log->contains(Level::Error, page_target, "Error updating UpdateError(\"UpdateAlreadyOngoing\")"));
  // Read from the simulated module, so it proves that the new image runs there and not only that
  // the page says so.
  EXPECT_EQ(module->firmware_version(), firmware::qdr450_version);
  // The device reads its new version string; the offer goes by itself.
  ASSERT_TRUE(frames_until([&] { return section->comparison() == Comparison::NotNewer; }, 10s));
  EXPECT_FALSE(ui.shows("Versión más nueva disponible")) << ui.dump();
  EXPECT_TRUE(ui.shows("End")) << "the last state stays shown";
}

TEST_F(SectionTest, UpdateFromTheChosenFile) {
  start_module("QDR450|1.4.2|2024-05-14|g1c9e04b-release");
  make_section(firmware::qdr450_hex());
  ui.frame([&] { draw(); });

  // Nothing chosen yet: the button is disabled, says why on hover, and starts nothing.
  ASSERT_TRUE(ui.click("Actualizar con fichero seleccionado", [&] { draw(); }));
  EXPECT_EQ(section->running(), 0U);
  ui.frame([&] { draw(); });  // the pointer still rests on the button
  EXPECT_TRUE(ui.shows("No file chosen: choose one with \"Seleccionar archivo\" first")) << ui.dump();
  // The request is refused also when it is made directly, without going through the button.
  EXPECT_FALSE(section->request_update_from_file());
  EXPECT_FALSE(log->contains(Level::Error, page_target, "Error updating"));
  EXPECT_EQ(device->update_state(), qdr450_canopen::UpdateState{qdr450_canopen::UpdateState::NotInitiaded{}});

  TempFile file("new.hex");
  ASSERT_TRUE(image_of("QDR450|1.5.0|2024-07-01|file").save_hex(file.path));
  // The dialog replies with this value, so it is set before the click that opens the dialog.
  dialog->answer = file.path;
  ASSERT_TRUE(ui.click("Seleccionar archivo", [&] { draw(); }));
  // One more frame lets the section take the dialog's answer and draw the path.
  ui.frame([&] { draw(); });
  ASSERT_EQ(dialog->requests.size(), 1U);
  EXPECT_TRUE(dialog->requests[0].filters.empty()) << "no file-type filter";
  EXPECT_TRUE(ui.shows(file.path.string())) << ui.dump();
  // Cancelling keeps the path.
  dialog->answer = std::nullopt;
  ASSERT_TRUE(ui.click("Seleccionar archivo", [&] { draw(); }));
  ui.frame([&] { draw(); });
  EXPECT_EQ(section->selected_path(), file.path.string());

  // The file holds 1.5.0 and the device runs 1.4.2, so the update starts without a question.
  ASSERT_TRUE(ui.click("Actualizar con fichero seleccionado", [&] { draw(); }));
  ASSERT_TRUE(frames_until([&] { return ui.shows("End"); })) << ui.dump();
  // The 3000 application bytes from 0x08002000 end at 0x08002BB7. They reach past 0x08002800, so
  // both pages have to be written.
  EXPECT_EQ(module->pages(), (std::vector<std::uint32_t>{0x08002000, 0x08002800}));
}

// An image older than the device runs is flashed only once the user confirms it.
TEST_F(SectionTest, AnOlderFileAsksFirst) {
  start_module("QDR450|1.4.2|2024-05-14|g1c9e04b-release");
  make_section(firmware::qdr450_hex());
  TempFile file("old.hex");
  ASSERT_TRUE(image_of("QDR450|1.3.0|2024-01-01|file").save_hex(file.path));
  dialog->answer = file.path;
  ui.frame([&] { draw(); });
  ASSERT_TRUE(ui.click("Seleccionar archivo", [&] { draw(); }));
  ui.frame([&] { draw(); });

  // The first line of the text `older_image_question` makes for a single newer device, which the
  // section names "the device".
  const char* question =
      "The file holds version 1.3.0, older than the device runs (1.4.2).";
  ASSERT_TRUE(ui.click("Actualizar con fichero seleccionado", [&] { draw(); }));
  EXPECT_EQ(section->running(), 0U) << "nothing starts before the answer";
  EXPECT_TRUE(ui.shows(question)) << ui.dump();
  ASSERT_TRUE(ui.click("Cancel", [&] { draw(); }));
  ui.frame([&] { draw(); });
  EXPECT_FALSE(ui.shows(question));
  EXPECT_FALSE(section->older_question());
  EXPECT_EQ(section->running(), 0U);
  // No page was written, so cancelling left the module's flash alone.
  EXPECT_TRUE(module->pages().empty());

  // Cancelling keeps the chosen file but remembers no answer, so the same click asks again.
  ASSERT_TRUE(ui.click("Actualizar con fichero seleccionado", [&] { draw(); }));
  ASSERT_TRUE(ui.click("Flash anyway", [&] { draw(); })) << ui.dump();
  ASSERT_TRUE(frames_until([&] { return ui.shows("End"); })) << ui.dump();
  EXPECT_FALSE(module->pages().empty());
}

// The rule alone, without a device or a page. Versions that are equal, older, not yet read or not
// comparable give no question; a later last field does, even when the display versions are the
// same, as with builds b and c of 1.3.0.
TEST(UpdateRules, OnlyDevicesRunningANewerVersionAreAskedAbout) {
  const std::string image = "QDR450|1.3.0|2024-01-01|b";
  const struct {
    const char* what;
    std::vector<FlashedDevice> devices;
    std::optional<std::string> question;
  } cases[] = {
      {"the same version", {{"node 5", image}}, std::nullopt},
      {"an older device", {{"node 5", "QDR450|1.2.9|2023-01-01|b"}}, std::nullopt},
      {"a version not read yet", {{"node 5", std::nullopt}}, std::nullopt},
      {"a version that does not compare", {{"node 5", "garbage"}}, std::nullopt},
      {"one newer", {{"node 5", "QDR450|1.4.0|2024-05-01|b"}, {"node 6", image}},
       "The file holds version 1.3.0, older than node 5 runs (1.4.0).\nFlash the older version anyway?"},
      {"a later build of the same version", {{"node 5", "QDR450|1.3.0|2024-01-01|c"}},
       "The file holds version 1.3.0, older than node 5 runs (1.3.0).\nFlash the older version anyway?"},
      {"two newer", {{"node 5", "QDR450|1.4.0|2024-05-01|b"}, {"node 7", "QDR450|2.0.0|2024-05-01|b"}},
       "The file holds version 1.3.0, older than these devices run: node 5 (1.4.0), node 7 (2.0.0).\n"
       "Flash the older version anyway?"},
  };
  for (const auto& c : cases) EXPECT_EQ(older_image_question(image, c.devices), c.question) << c.what;
  // Only an empty path is refused; the other path need not exist, because the rule does not look
  // at the disk.
  EXPECT_TRUE(file_update_refusal(""));
  EXPECT_FALSE(file_update_refusal("/some/file.hex"));
}

TEST_F(SectionTest, OneFileDialogAtATime) {
  start_module("QDR450|1.4.2|2024-05-14|g1c9e04b-release");
  // `make_section` would pass the fixture's dialog, so the section is made by hand here with one
  // that waits for the test.
  auto open = std::make_shared<OpenDialog>();
  auto made = UpdateSection::create(make_update_target(device), firmware::qdr450_hex(), open);
  ASSERT_TRUE(made) << made.error();
  section = std::move(*made);
  ui.frame([&] { draw(); });
  // Three clicks, each followed by a frame, while the first pick is still without an answer.
  for (int click = 0; click < 3; ++click) {
    ASSERT_TRUE(ui.click("Seleccionar archivo", [&] { draw(); }));
    ui.frame([&] { draw(); });
  }
  EXPECT_EQ(open->replies.size(), 1U) << "clicks while the dialog is open open no other";

  // Once it answered, the next click opens one again.
  ASSERT_TRUE(open->replies[0].send(std::filesystem::path("chosen.hex")));
  // The section takes the answer in this frame; before that, it would still count the dialog as
  // open.
  ui.frame([&] { draw(); });
  EXPECT_EQ(section->selected_path(), "chosen.hex");
  ASSERT_TRUE(ui.click("Seleccionar archivo", [&] { draw(); }));
  EXPECT_EQ(open->replies.size(), 2U);
}

TEST_F(SectionTest, LeavingThePageStopsTheUpdate) {
  // The module is held in its erase step, so the update is still waiting when the section goes.
  start_module("QDR450|1.3.9|2024-01-10|g0d0e0f0-release", [](sim::Qdr450Module& m) { m.keep_erasing(true); });
  make_section(firmware::qdr450_hex());
  section->start_builtin();
  ASSERT_TRUE(frames_until([&] { return ui.shows("Erasing"); }, 10s)) << ui.dump();
  const auto left = std::chrono::steady_clock::now();
  // Destroying the section has to stop its update and wait for its thread. The limit of 4 s lies
  // below the erase wait of 5 s, so sitting out that wait would fail the test.
  section.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - left, 4s) << "the erase wait (5 s) held the page";
  // The device outlives the section and still tells how the update ended: by cancellation, not by
  // a timeout.
  EXPECT_EQ(fmt::format("{}", device->update_state()), "Failed(\"CanOpen(Cancelled)\")");
}

TEST_F(SectionTest, TheSecondFamilyUsesTheSameSection) {
  sim::TellurixDeviceConfig config;
  config.noise = false;
  config.erase_time = 20ms;
  // The fixture's own module is not started in this test; the simulator is a local on the same
  // virtual bus.
  sim::TellurixDeviceSim tellurix(vbus, config);
  bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
  auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{tellurix.node_id()}}, 1s);
  auto other = tellurix_can::TellurixDevice::start(tellurix_can::TellurixDevice::create(
      node.value(), nullptr, {.poll_period = 10ms, .min_sleep = 2ms, .response_timeout = 1s}));
  ASSERT_TRUE(other->wait_initialized(5s));
  auto made = UpdateSection::create(make_update_target(other), firmware::tellurix_hex(), dialog);
  ASSERT_TRUE(made) << made.error();
  section = std::move(*made);
  const auto button = fmt::format("Actualizar a {}", firmware::display_version(firmware::tellurix_identity));
  ASSERT_TRUE(frames_until([&] { return ui.shows(button); }, 10s)) << ui.dump();
  ASSERT_TRUE(ui.click(button, [&] { draw(); }));
  ASSERT_TRUE(frames_until([&] { return ui.shows("End"); })) << ui.dump();
  ASSERT_TRUE(frames_until([&] { return section->comparison() == Comparison::NotNewer; }, 10s));
  // The local simulator ends before TearDown runs, so the section and then the device are released
  // here.
  section.reset();
  other.reset();
}

TEST(UpdateSectionCreate, ABuiltInImageWithoutVersionIsRefused) {
  // A target without a device is enough, because both attempts fail on the image.
  auto target = make_update_target(std::shared_ptr<qdr450_canopen::Qdr450Device>{});
  // The bytes 02 00 00 04 08 00 add up to 0E, so the checksum would be F2; F3 makes the record
  // invalid.
  const auto broken = UpdateSection::create(target, ":020000040800F3\n", nullptr);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            "Invalid file BinaryParserError { kind: \"parsing\", message: \"In line 0 Checksum error\" }");
  binary_parser::HexImage no_version;
  // This file parses, but it has nothing at the version block's address, so it gets as far as the
  // second refusal.
  no_version.write(0x08002000, std::vector<std::uint8_t>{1, 2, 3});
  const auto missing = UpdateSection::create(target, hex_text(no_version), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Invalid version");
}

}  // namespace
