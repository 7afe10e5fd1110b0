/*
 * Runs the tool registry alone and inside the full shell. The shell tests add entries to a private
 * copy of the built-in list, call start() to build the app, then find and click tiles by their
 * text and check which page ends up on top. The plain registry tests call add() directly and check
 * what happens to planned tiles, clashing labels and clashing numbers. The last test pins down the
 * built-in list itself: labels, bit rates, groups and which tools have pages.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "generics/can_selector.hpp"
#include "imgui_harness.hpp"
#include "logging/log.hpp"
#include "main/app.hpp"
#include "main/tool_registry.hpp"

namespace {

using peltagui::ToolEntry;
using peltagui::ToolGroup;
using peltagui::ToolKind;
using peltagui::ToolPageResult;
using peltagui::ToolRegistry;

// At namespace scope because UiContext keeps only a reference to it, so it has to outlive each
// fixture.
const logging::BuildInfo build{"0.3.2", "abc1234", "2024-05-17 09:30:00.123456789 UTC"};

// A tool page that shows its label and keeps the bus it was given.
struct LabelPage final : peltagui::Page {
  LabelPage(std::string text, std::shared_ptr<canopen_client::Bus> b) : label(std::move(text)), bus(std::move(b)) {}
  peltagui::Navigation show(peltagui::UiContext&) override {
    ImGui::TextUnformatted(label.c_str());
    return peltagui::nav::Stay{};
  }
  std::string label;
  std::shared_ptr<canopen_client::Bus> bus;
};

// Builds a CAN entry under Tooling. Its bit rate of 125000 differs from the built-in 250000 and
// 500000, so finding it on the selector shows that it came from this entry. The factory captures
// its own copy of the label, since the original is moved into the entry at the end.
ToolEntry bus_tool(std::string label, ToolKind kind, int position, bool with_page) {
  ToolEntry::OnBus on_bus{kind, 125000, {}};
  if (with_page) {
    on_bus.page = [label](std::shared_ptr<canopen_client::Bus> bus, peltagui::Services&) -> ToolPageResult {
      return std::make_unique<LabelPage>(label + " page", std::move(bus));
    };
  }
  return ToolEntry{ToolGroup::Tooling, position, std::move(label), std::move(on_bus)};
}

// The whole shell on a registry of the test's making, with the demo mode's simulated bus.
struct ShellWithTools : ::testing::Test {
  // A copy of the built-in list, so entries added by one test never reach the shared list or
  // another test.
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>(peltagui::builtin_tools());
  std::shared_ptr<logging::LogBuffer> logs = std::make_shared<logging::LogBuffer>();
  // Initialised in declaration order: the lambda reads `registry`, and `context` below refers to
  // `services`, so both must stay in this sequence.
  peltagui::Services services = [this] {
    peltagui::Services s;
    s.adapters = std::make_shared<const connection::Sources>(connection::adapter_sources(true));
    s.tools = registry;
    return s;
  }();
  peltagui::UiContext context{services, build};
  // Empty until start(), which lets a test add its entries before the shell is built.
  std::unique_ptr<peltagui::App> app;
  peltagui::testing::ImGuiHarness ui;
  // Dereferences `app`, so it must not run before start() has created it.
  std::function<void()> draw = [this] { app->update(context); };

  void start() {
    app = std::make_unique<peltagui::App>(logs, services);
    ui.frames(2, draw);
  }
  // Gives null when the top page is of another type, so callers check it before use. The page
  // belongs to the app's page stack, and the pointer is good only while the page stays there.
  peltagui::generics::CanSelectorPage* selector() {
    return dynamic_cast<peltagui::generics::CanSelectorPage*>(&app->pages().top());
  }
};

TEST_F(ShellWithTools, AToolAddedToTheRegistryAppearsInTheMenuAndItsSelector) {
  ASSERT_TRUE(registry->add(bus_tool("Test tool", ToolKind{42}, 25, true)));
  start();
  // Position 25 puts it between the EDS reader (20) and the sniffer (30), in the same row.
  const auto eds = ui.find("CANOpen EDS reader");
  const auto added = ui.find("Test tool");
  const auto sniffer = ui.find("CANOpen sniffer");
  ASSERT_TRUE(eds && added && sniffer) << ui.dump();
  // An equal top edge means the same row; the two comparisons after it then prove the order from
  // left to right, without overlap.
  EXPECT_FLOAT_EQ(added->min.y, eds->min.y);
  EXPECT_LT(eds->max.x, added->min.x);
  EXPECT_LT(added->max.x, sniffer->min.x);

  ASSERT_TRUE(ui.click("Test tool", draw));
  auto* page = selector();
  ASSERT_NE(page, nullptr) << ui.dump();
  EXPECT_EQ(page->tool(), ToolKind{42});
  EXPECT_TRUE(ui.shows("125000")) << "the entry's default bit rate\n" << ui.dump();

  // Picks the simulated bus on the page object itself, so the test does not depend on how the
  // interface list is drawn.
  page->select(connection::InterfaceEntry{connection::InterfaceEntry::Simulated{std::string(connection::simulated_bus)}});
  ASSERT_TRUE(ui.click("Conectar", draw));
  // The menu, the selector and the tool page: connecting puts the new page above the selector and
  // does not replace it.
  ASSERT_EQ(app->pages().size(), 3u) << ui.dump();
  EXPECT_TRUE(ui.shows("Test tool page")) << ui.dump();
  // The cast to a reference throws if another page is on top, which fails the test as well.
  EXPECT_TRUE(dynamic_cast<LabelPage&>(app->pages().top()).bus) << "the page got the open bus";
}

TEST_F(ShellWithTools, ToolsWithoutAPageKeepTheirTiles) {
  // Both planned entries carry an empty page function: one opens directly, the other through the
  // selector. They use different labels, and the number 43 is free, so add() accepts both.
  ASSERT_TRUE(registry->add({ToolGroup::Tooling, 50, "Planned direct tool", ToolEntry::Direct{}}));
  ASSERT_TRUE(registry->add({ToolGroup::CanDevices, 60, "Planned bus tool", ToolEntry::OnBus{ToolKind{43}, 500000, {}}}));
  start();
  // A planned CAN tool opens its selector, whose connection only proves the adapter.
  ASSERT_TRUE(ui.click("Planned bus tool", draw));
  auto* page = selector();
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(ui.shows("500000")) << ui.dump();
  page->select(connection::InterfaceEntry{connection::InterfaceEntry::Simulated{std::string(connection::simulated_bus)}});
  ASSERT_TRUE(ui.click("Conectar", draw));
  // Still the menu and the selector: with no page function there is nothing to push after
  // connecting, and the missing error text shows that the connection itself worked.
  EXPECT_EQ(app->pages().size(), 2u);
  EXPECT_FALSE(page->error_text());

  // A planned direct tool does nothing yet.
  app->pages().pop_top();
  // Draws the menu again after the selector is gone, so the next click looks for its tile on the
  // current screen.
  ui.frames(2, draw);
  ASSERT_TRUE(ui.click("Planned direct tool", draw));
  // Only the menu is left, so the click pushed no page.
  EXPECT_EQ(app->pages().size(), 1u);
}

TEST_F(ShellWithTools, ADirectToolOpensItsPage) {
  // The factory gets only the services, because a direct tool has no selector to open a bus for
  // it; hence the null bus in the page.
  ASSERT_TRUE(registry->add({ToolGroup::CanDevices, 5, "Direct tool", ToolEntry::Direct{[](peltagui::Services&) {
                               return std::make_unique<LabelPage>("direct page", nullptr);
                             }}}));
  start();
  const auto direct = ui.find("Direct tool");
  const auto qdr = ui.find("Qdr450");
  ASSERT_TRUE(direct && qdr) << ui.dump();
  EXPECT_LT(direct->max.x, qdr->min.x) << "position 5 comes first in its group";
  ASSERT_TRUE(ui.click("Direct tool", draw));
  EXPECT_TRUE(ui.shows("direct page")) << ui.dump();
}

// Covers both orders, since registration functions may run in either one. The label decides the
// match; the entry with a page wins.
TEST(ToolRegistry, APlannedTileIsTakenOverByItsFeatureInEitherOrder) {
  ToolRegistry planned_first;
  ASSERT_TRUE(planned_first.add(bus_tool("A", ToolKind{10}, 1, false)));
  ASSERT_TRUE(planned_first.add(bus_tool("B", ToolKind{11}, 2, false)));
  ASSERT_TRUE(planned_first.add(bus_tool("A", ToolKind{10}, 1, true)));
  // Three adds give two entries, because the third replaces the first. "A" also keeps index 0,
  // which shows that the takeover happens in place rather than by removing and appending.
  ASSERT_EQ(planned_first.entries().size(), 2u);
  EXPECT_EQ(planned_first.entries()[0].label, "A");
  EXPECT_TRUE(planned_first.entries()[0].has_page());

  ToolRegistry feature_first;
  ASSERT_TRUE(feature_first.add(bus_tool("A", ToolKind{10}, 1, true)));
  // Accepted although nothing is stored: a planned tile arriving after its feature is no clash.
  ASSERT_TRUE(feature_first.add(bus_tool("A", ToolKind{10}, 1, false)));
  ASSERT_EQ(feature_first.entries().size(), 1u);
  EXPECT_TRUE(feature_first.entries()[0].has_page());
}

TEST(ToolRegistry, ClashesKeepTheFirstEntryAndAreLogged) {
  auto capture = std::make_shared<logging::CaptureLogger>();
  // Installed before the first add(), so that the errors of both refused entries are captured.
  logging::ScopedLogger scoped(capture);
  ToolRegistry registry;
  ASSERT_TRUE(registry.add(bus_tool("A", ToolKind{10}, 1, true)));
  // The number 12 is free, so the label alone causes this refusal. In the next line the label is
  // new and only the number 10 clashes.
  EXPECT_FALSE(registry.add(bus_tool("A", ToolKind{12}, 1, true)));
  EXPECT_FALSE(registry.add(bus_tool("B", ToolKind{10}, 2, true)));
  ASSERT_EQ(registry.entries().size(), 1u);
  EXPECT_EQ(registry.find(ToolKind{10})->label, "A");
  EXPECT_TRUE(capture->contains(logging::Level::Error, peltagui::log_target_tool_registry, "\"A\" is registered twice"));
  EXPECT_TRUE(capture->contains(logging::Level::Error, peltagui::log_target_tool_registry, "number 10 of \"A\""));
}

TEST(ToolRegistry, BuiltInToolsHaveOneEntryEachWithTheirBitRates) {
  const auto& tools = peltagui::builtin_tools();
  struct Expected {
    ToolKind kind;
    const char* label;
    std::uint32_t bit_rate;
  };
  // The lookup goes by number, and find() matches only entries on the bus, so on_bus() cannot be
  // null once an entry was found.
  for (const auto& e : {Expected{ToolKind::DiagTool, "CANOpen Diag Tool", 250000},
                        Expected{ToolKind::EdsReader, "CANOpen EDS reader", 250000},
                        Expected{ToolKind::Sniffer, "CANOpen sniffer", 250000},
                        Expected{ToolKind::Qdr450, "Qdr450", 500000}, Expected{ToolKind::QdrRack, "QdrRack", 500000},
                        Expected{ToolKind::Tellurix, "Tellurix", 250000}}) {
    const ToolEntry* entry = tools.find(e.kind);
    ASSERT_NE(entry, nullptr) << e.label;
    EXPECT_EQ(entry->label, e.label);
    EXPECT_EQ(entry->on_bus()->default_bit_rate, e.bit_rate) << e.label;
  }
  EXPECT_EQ(tools.entries().size(), 7u);  // the six CAN tools and the serial terminal
  EXPECT_TRUE(tools.find(ToolKind::Sniffer)->has_page());
  // Looked up by label, because a tool that is not on the bus has no number.
  const ToolEntry* serial = tools.find("Serial Terminal");
  ASSERT_NE(serial, nullptr);
  EXPECT_TRUE(serial->has_page());
  EXPECT_EQ(serial->on_bus(), nullptr) << "not on the CAN bus";
  EXPECT_EQ(serial->group, ToolGroup::Tooling);
}

}  // namespace
