#include <gtest/gtest.h>

#include <filesystem>

#include "generics/can_selector.hpp"
#include "imgui_harness.hpp"
#include "logging/log.hpp"
#include "main/startup.hpp"
#include "main/ui_context.hpp"
#include "page_frame.hpp"
#include "sim/canlib_standin.hpp"
#include "sim/pty.hpp"

using namespace std::chrono_literals;
using peltagui::generics::CanSelectorPage;
using peltagui::generics::InterfaceEntry;
using peltagui::generics::ToolKind;

namespace {

const logging::BuildInfo build{"0.3.2", "abc1234", "2024-05-17 09:30:00.123456789 UTC"};
constexpr ImU32 yellow = IM_COL32(255, 255, 0, 255);

// A pseudo-terminal that stands for a plugged-in USB adapter until it is closed.
struct Pty {
  std::optional<sim::Pty> pair = sim::Pty::open().value();
  // Initialised from pair, so it must stay declared after it. The copy survives unplug, letting a
  // test still look for the label of a closed port.
  std::string name = pair->slave_path();
  // Destroying the pair closes the pseudo-terminal; its path then no longer exists, which is what
  // the fixture's port listing checks.
  void unplug() { pair.reset(); }
};

// Records which page the selector built, and on which bus.
struct ToolPage final : peltagui::Page {
  explicit ToolPage(std::shared_ptr<canopen_client::Bus> b) : bus(std::move(b)) {}
  peltagui::Navigation show(peltagui::UiContext&) override {
    ImGui::TextUnformatted("tool page");
    return peltagui::nav::Stay{};
  }
  std::shared_ptr<canopen_client::Bus> bus;
};

struct Selector : ::testing::Test {
  // Not owned: each Pty must outlive every listing of the ports, so tests declare theirs before
  // the page. The order here is the order in which the ports are listed.
  std::vector<Pty*> plugged;
  std::shared_ptr<connection::Sources> sources = [this] {
    // The simulated buses are switched on here; the success test connects to one, so it needs no
    // device.
    auto s = std::make_shared<connection::Sources>(connection::adapter_sources(true));
    s->canlib = CANLIB_STANDIN_PATH;
    // The "USB ports" are the pseudo-terminals still open.
    s->usb_ports = [this] {
      // Built afresh at each call from the current state of plugged, so an adapter closed after
      // the page was made is missing from the next listing.
      std::vector<can_usb::UsbPort> ports;
      for (const Pty* p : plugged)
        if (std::filesystem::exists(p->name)) ports.push_back({p->name, p->name + " test adapter"});
      return ports;
    };
    return s;
  }();
  // Read by the page through the lambda given in make; advancing it makes the list due again
  // without any sleeping.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  int pages_built = 0;
  peltagui::Services services;
  peltagui::UiContext context{services, build};
  peltagui::testing::ImGuiHarness ui;
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();
  // Built from log, so it must be declared after it: members are initialised in declaration order.
  logging::ScopedLogger installed{log};

  void SetUp() override {
    canlib_standin_reset();
    canlib_standin_set_channel_count(1);
  }
  void TearDown() override { canlib_standin_reset(); }

  // A selector for the built-in tool of this kind, with its default bit rate, building the
  // test's tool page.
  std::unique_ptr<CanSelectorPage> make(ToolKind kind) {
    const auto* entry = peltagui::builtin_tools().find(kind);
    EXPECT_TRUE(entry && entry->on_bus());
    peltagui::generics::SelectorTool tool{kind, entry->on_bus()->default_bit_rate,
                                          [this](std::shared_ptr<canopen_client::Bus> bus) -> peltagui::ToolPageResult {
                                            // Counted so that a test can tell a refused
                                            // connection, which builds no page, from one that
                                            // succeeded.
                                            ++pages_built;
                                            return std::make_unique<ToolPage>(std::move(bus));
                                          }};
    return std::make_unique<CanSelectorPage>(std::move(tool), sources, [this] { return clock; });
  }
  // Draws the page inside a window as the application does; returns its last answer.
  peltagui::Navigation last_answer = peltagui::nav::Stay{};
  std::function<void()> drawer(CanSelectorPage& page) {
    return [this, &page] {
      auto answer = peltagui::testing::show_in_window(page, context);
      // Idle frames answer Stay; skipping those keeps a Push readable even if more frames are
      // drawn after the click that caused it.
      if (!std::holds_alternative<peltagui::nav::Stay>(answer)) last_answer = std::move(answer);
    };
  }
};

TEST_F(Selector, DefaultBitRatesShowInTheClosedDropDown) {
  struct Case {
    ToolKind kind;
    const char* shown;
  };
  for (const Case c : {Case{ToolKind::QdrRack, "500000"}, Case{ToolKind::Qdr450, "500000"},
                       Case{ToolKind::DiagTool, "250000"}, Case{ToolKind::EdsReader, "250000"},
                       Case{ToolKind::Sniffer, "250000"}, Case{ToolKind::Tellurix, "250000"}}) {
    // A new page for each kind, so no bit rate carries over from the case before.
    auto page = make(c.kind);
    ui.frame(drawer(*page));
    EXPECT_TRUE(ui.shows(c.shown)) << static_cast<int>(c.kind) << "\n" << ui.dump();
    EXPECT_TRUE(ui.shows("Driver") && ui.shows("Baudrate") && ui.shows("Conectar"));
  }
}

TEST_F(Selector, ConnectingWithoutSelectionShowsNoPortSelectedAndLogsNothing) {
  auto page = make(ToolKind::Sniffer);
  const auto draw = drawer(*page);
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Conectar", draw));
  const auto text = ui.find("No port selected");
  ASSERT_TRUE(text) << ui.dump();
  EXPECT_EQ(text->color, yellow);
  // A missing selection is only a hint to the user, unlike a failed connection, which the next
  // test expects in the log as an error.
  EXPECT_TRUE(log->entries().empty());
  EXPECT_EQ(pages_built, 0);
}

TEST_F(Selector, UnknownBitRateIsReportedAndLogged) {
  // The port really exists, so the bit rate is the only thing wrong with this attempt.
  Pty adapter;
  plugged.push_back(&adapter);
  auto page = make(ToolKind::DiagTool);
  page->select(InterfaceEntry{InterfaceEntry::Usb{adapter.name, adapter.name}});
  // Set directly rather than through the drop-down, to reach the page with an arbitrary number.
  page->set_bit_rate(33333);
  const auto draw = drawer(*page);
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Conectar", draw));
  EXPECT_TRUE(ui.shows("InvalidBaudRate(33333)")) << ui.dump();
  EXPECT_TRUE(log->contains(logging::Level::Error, "peltagui::generics::can_selector", "InvalidBaudRate(33333)"));
}

TEST_F(Selector, KvaserAt800KbitChosenInTheDropDownsIsRefused) {
  auto page = make(ToolKind::Sniffer);
  const auto draw = drawer(*page);
  ui.frame(draw);
  // Open the adapter drop-down (its closed text is empty) just below its label, pick the channel.
  const auto driver_label = ui.find("Driver");
  ASSERT_TRUE(driver_label);
  ui.click_at(ImVec2(driver_label->min.x + 100.0f, driver_label->max.y + 12.0f), draw);
  ASSERT_TRUE(ui.click("Kvaser 0 Stand-in channel 0", draw)) << ui.dump();
  EXPECT_TRUE(ui.shows("Kvaser 0")) << ui.dump();
  // The closed drop-down shows the Sniffer's default rate, so clicking that text opens the list of
  // rates.
  ASSERT_TRUE(ui.click("250000", draw));
  ASSERT_TRUE(ui.click("800Kbit", draw)) << ui.dump();
  EXPECT_EQ(page->bit_rate(), 800000u);
  ASSERT_TRUE(ui.click("Conectar", draw));
  EXPECT_TRUE(ui.shows("Kvaser(InvalidBitRate)")) << ui.dump();
  // The refused attempt must not leave the library initialised on its behalf.
  EXPECT_EQ(canlib_standin_initialized_users(), 0);
}

TEST_F(Selector, SuccessAfterFailureClearsTheErrorAndPushesTheToolPage) {
  auto page = make(ToolKind::Sniffer);
  // No device has this path, so opening it fails in the serial layer and puts an error on the page
  // for the next attempt to clear.
  page->select(InterfaceEntry{InterfaceEntry::Usb{"/dev/nonexistent-adapter", "x"}});
  const auto draw = drawer(*page);
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Conectar", draw));
  ASSERT_TRUE(ui.find_containing("CanUsb(Serial(")) << ui.dump();

  page->select(InterfaceEntry{InterfaceEntry::Simulated{"bus"}});
  ASSERT_TRUE(ui.click("Conectar", draw));
  ASSERT_TRUE(std::holds_alternative<peltagui::nav::Push>(last_answer));
  EXPECT_EQ(pages_built, 1);
  // The cast holds because the factory given in make builds nothing but ToolPage.
  auto& pushed = static_cast<ToolPage&>(*std::get<peltagui::nav::Push>(last_answer).page);
  EXPECT_TRUE(pushed.bus);
  // Coming back: the choices are kept and no error is shown.
  last_answer = peltagui::nav::Stay{};
  // The same page object is drawn again, as happens when the user returns from the tool page.
  ui.frame(draw);
  EXPECT_FALSE(ui.find_containing("CanUsb")) << ui.dump();
  EXPECT_TRUE(ui.shows("Simulated bus"));
  EXPECT_TRUE(ui.shows("250000"));
}

TEST_F(Selector, UnpluggedAdapterLeavesTheListWithinASecondButStaysSelected) {
  Pty first;
  Pty second;
  plugged = {&first, &second};
  auto page = make(ToolKind::Sniffer);
  const auto listed = page->interfaces().size();  // two ports, one Kvaser channel, the simulations
  // Two ports and one channel make three, so more than three proves that at least one simulated
  // bus is listed too.
  ASSERT_GT(listed, 3u);
  page->select(page->interfaces()[0]);
  const auto draw = drawer(*page);

  first.unplug();
  clock += 500ms;
  ui.frame(draw);
  EXPECT_EQ(page->interfaces().size(), listed) << "not rebuilt before a second has passed";
  // Now 1100 ms since the page was made, so this frame lists the ports again; at 500 ms the old
  // list still had to stand.
  clock += 600ms;
  ui.frame(draw);
  ASSERT_EQ(page->interfaces().size(), listed - 1);
  // With the first port gone, the second moves up from index 1 to index 0.
  EXPECT_EQ(page->interfaces()[0].short_label(), "USB " + second.name);
  EXPECT_TRUE(ui.shows("USB " + first.name)) << "the closed drop-down keeps the choice\n" << ui.dump();
}

}  // namespace
