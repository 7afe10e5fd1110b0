/*
 * Checks the page stack on its own, then the whole application by running frames through an ImGui
 * harness and looking at the text and rectangles they drew. Scripted pages supply the navigation
 * answers, and counters kept in the test record their on_return calls. What the harness finds
 * comes from drawn frames, so a test draws again after a change before it looks. The last two
 * tests build their own application or logger, because they time its destruction or read its first
 * lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "generics/can_selector.hpp"
#include "imgui_harness.hpp"
#include "logging/log.hpp"
#include "main/app.hpp"
#include "main/startup.hpp"
#include "tools/can/canopen_generic.hpp"

namespace {

using peltagui::Navigation;
using peltagui::Page;
using peltagui::UiContext;
namespace nav = peltagui::nav;

// Fixed stamps, so that the version menu and the version line can be compared with literal text.
const logging::BuildInfo test_build{"0.3.2", "abc1234", "2024-05-17 09:30:00.123456789 UTC"};

// A page that answers what the test tells it and counts its on_return calls.
struct ScriptedPage final : Page {
  // The counter lives in the test because the stack destroys the pages it pops; null means the
  // calls are not counted.
  explicit ScriptedPage(int* return_counter = nullptr, std::string text = "scripted")
      : returns(return_counter), label(std::move(text)) {}
  Navigation show(UiContext&) override {
    ImGui::TextUnformatted(label.c_str());
    // Hands the answer out once and leaves Stay behind. Without the reset, a Back set by the test
    // would be answered again on the next frame.
    return std::exchange(next, nav::Stay{});
  }
  void on_return() override {
    if (returns) ++*returns;
  }
  int* returns;
  std::string label;
  Navigation next = nav::Stay{};
};

// An application with its harness for each test. Members are built in the order declared, so
// `logs` and `services` must stay above the context and the app that are made from them. `draw` is
// the body of one frame.
struct Shell : ::testing::Test {
  std::shared_ptr<logging::LogBuffer> logs = std::make_shared<logging::LogBuffer>();
  peltagui::Services services;
  UiContext context{services, test_build};
  peltagui::App app{logs, services};
  peltagui::testing::ImGuiHarness ui;
  std::function<void()> draw = [this] { app.update(context); };
};

TEST(PageStack, NavigationAnswers) {
  int home_returns = 0;
  int middle_returns = 0;
  peltagui::PageStack stack(std::make_unique<ScriptedPage>(&home_returns));
  stack.apply(nav::Push{std::make_unique<ScriptedPage>(&middle_returns)});
  stack.apply(nav::Push{std::make_unique<ScriptedPage>()});
  ASSERT_EQ(stack.size(), 3u);

  // Three pages become two, and the uncovered middle page gets its single on_return.
  stack.apply(nav::Back{});
  EXPECT_EQ(stack.size(), 2u);
  EXPECT_EQ(middle_returns, 1);

  // The middle page is popped before the new one is pushed, so the size stays 2. Home is never on
  // top at the end of the step and gets no on_return.
  stack.apply(nav::Replace{std::make_unique<ScriptedPage>()});
  EXPECT_EQ(stack.size(), 2u);
  EXPECT_EQ(home_returns, 0);

  stack.apply(nav::Back{});
  EXPECT_EQ(stack.size(), 1u);
  EXPECT_EQ(home_returns, 1);
  stack.apply(nav::Back{});  // the only page stays
  EXPECT_EQ(stack.size(), 1u);
  EXPECT_EQ(home_returns, 1);
}

TEST(PageStack, PopNStopsAtTheHomePageWithoutOnReturn) {
  int home_returns = 0;
  peltagui::PageStack stack(std::make_unique<ScriptedPage>(&home_returns));
  stack.apply(nav::Push{std::make_unique<ScriptedPage>()});
  stack.apply(nav::Push{std::make_unique<ScriptedPage>()});
  // Asks for five pops with three pages present: two are made, then the size check ends the loop.
  stack.apply(nav::PopN{5});
  EXPECT_EQ(stack.size(), 1u);
  EXPECT_EQ(home_returns, 0);
}

// 500 / 158 is about 3.16, giving 3; 315.9 falls just short of two full columns and gives 1; 40
// would round down to 0 and is raised to 1.
TEST(MenuLayout, ColumnsAreWidthOver158RoundedDown) {
  EXPECT_EQ(peltagui::menu_columns(500.0f), 3u);
  EXPECT_EQ(peltagui::menu_columns(158.0f), 1u);
  EXPECT_EQ(peltagui::menu_columns(315.9f), 1u);
  EXPECT_EQ(peltagui::menu_columns(316.0f), 2u);
  EXPECT_EQ(peltagui::menu_columns(40.0f), 1u);  // narrow windows still show one tile per row
}

TEST_F(Shell, HomeMenuShowsBothGroupsAndTheirTiles) {
  ui.frames(2, draw);
  for (const char* text : {"Tooling", "CAN devices", "CANOpen Diag Tool", "CANOpen EDS reader", "CANOpen sniffer",
                           "Serial Terminal", "Qdr450", "QdrRack", "Tellurix", "Versión", "Logs"})
    EXPECT_TRUE(ui.shows(text)) << text << "\n" << ui.dump();
  EXPECT_FALSE(ui.find_containing("Volver")) << "no back button with only the home page";
}

TEST_F(Shell, FiveHundredPointsGiveThreeTilesPerRow) {
  // The central panel has 8 points of padding on each side.
  ui.set_display_size(ImVec2(516.0f, 800.0f));
  // 516 points less 8 on each side leave 500 for the tiles, which is three columns by the
  // calculation tested above.
  ui.frames(2, draw);
  const auto diag = ui.find("CANOpen Diag Tool");
  const auto eds = ui.find("CANOpen EDS reader");
  const auto sniffer = ui.find("CANOpen sniffer");
  const auto serial = ui.find("Serial Terminal");
  const auto qdr = ui.find("Qdr450");
  const auto rack = ui.find("QdrRack");
  const auto tellurix = ui.find("Tellurix");
  // Must be an ASSERT: the lines below dereference all seven results.
  ASSERT_TRUE(diag && eds && sniffer && serial && qdr && rack && tellurix) << ui.dump();
  EXPECT_FLOAT_EQ(diag->min.y, sniffer->min.y);
  EXPECT_GT(serial->min.y, diag->max.y);  // fourth tile starts the second row
  // Being left of the second tile puts it in the first column, so the row really wrapped.
  EXPECT_LT(serial->min.x, eds->min.x);
  EXPECT_FLOAT_EQ(qdr->min.y, tellurix->min.y);
  EXPECT_LT(qdr->min.x, rack->min.x);
  EXPECT_LT(rack->min.x, tellurix->min.x);
}

TEST_F(Shell, BackButtonAppearsWithASecondPageAndRemovesItWithoutOnReturn) {
  auto& stack = app.pages();
  // Both pages share this counter, so an on_return on either of them would show. Going back with
  // nav::Back instead would have counted one when "first" was uncovered.
  int returns = 0;
  stack.apply(nav::Push{std::make_unique<ScriptedPage>(&returns, "first")});
  stack.apply(nav::Push{std::make_unique<ScriptedPage>(&returns, "second")});
  ui.frames(2, draw);
  ASSERT_TRUE(ui.shows("⬅ Volver")) << ui.dump();
  EXPECT_TRUE(ui.shows("second"));
  ASSERT_TRUE(ui.click("⬅ Volver", draw));
  EXPECT_EQ(stack.size(), 2u);
  EXPECT_TRUE(ui.shows("first")) << ui.dump();
  EXPECT_EQ(returns, 0);
  ASSERT_TRUE(ui.click("⬅ Volver", draw));
  EXPECT_EQ(stack.size(), 1u);
  EXPECT_FALSE(ui.shows("⬅ Volver"));
}

TEST_F(Shell, PageAnswersAreAppliedAfterItDraws) {
  int returns = 0;
  auto first = std::make_unique<ScriptedPage>(&returns, "first");
  // Stays valid after the move below: the stack takes over the unique_ptr, while the page itself
  // keeps its address.
  auto* first_ptr = first.get();
  app.pages().apply(nav::Push{std::move(first)});
  // The answer waits in the page until it is next drawn. That frame still shows "first", and only
  // then does the stack grow from two pages to three; "pushed" is drawn one frame later.
  first_ptr->next = nav::Push{std::make_unique<ScriptedPage>(&returns, "pushed")};
  ui.frame(draw);
  EXPECT_TRUE(ui.shows("first")) << "the answering page finished its frame";
  ASSERT_EQ(app.pages().size(), 3u);
  ui.frame(draw);
  EXPECT_TRUE(ui.shows("pushed"));
  static_cast<ScriptedPage&>(app.pages().top()).next = nav::Back{};
  ui.frame(draw);
  EXPECT_EQ(app.pages().size(), 2u);
  // Both pages share the counter, so 1 means that only the uncovered page was told, not the one
  // removed.
  EXPECT_EQ(returns, 1);
}

// A page as tall as 200 lines, numbered.
struct TallPage final : Page {
  explicit TallPage(std::string text) : prefix(std::move(text)) {}
  Navigation show(UiContext&) override {
    for (int i = 0; i < 200; ++i) ImGui::Text("%s line %d", prefix.c_str(), i);
    return nav::Stay{};
  }
  std::string prefix;
};

// Each page keeps its own scroll position: a page opened over a scrolled one starts at its top,
// and going back finds the first one where it was left.
TEST_F(Shell, EachPageScrollsOnItsOwn) {
  app.pages().apply(nav::Push{std::make_unique<TallPage>("first")});
  ui.frames(2, draw);
  ASSERT_TRUE(ui.shows("first line 0")) << ui.dump();
  // A negative wheel value scrolls down. The pointer is put over a line of the page so that the
  // page receives the wheel.
  ui.wheel_at(ui.find("first line 3")->center(), -20.0f, draw);
  ui.frames(2, draw);
  ASSERT_FALSE(ui.shows("first line 0")) << "scrolled down\n" << ui.dump();

  app.pages().apply(nav::Push{std::make_unique<TallPage>("second")});
  ui.frames(2, draw);
  EXPECT_TRUE(ui.shows("second line 0")) << ui.dump();

  app.pages().apply(nav::Back{});
  ui.frames(2, draw);
  EXPECT_FALSE(ui.shows("first line 0")) << "still scrolled\n" << ui.dump();
  EXPECT_TRUE(ui.find_containing("first line")) << ui.dump();
}

TEST_F(Shell, VersionMenuShowsTheBuildStamps) {
  ui.frames(2, draw);
  ASSERT_TRUE(ui.click("Versión", draw));
  EXPECT_TRUE(ui.shows("Versión: 0.3.2")) << ui.dump();
  EXPECT_TRUE(ui.shows("Hash: abc1234"));
  // The date may wrap inside the 250-point menu; its start is on the first line.
  EXPECT_TRUE(ui.find_containing("Fecha: 2024-05-17")) << ui.dump();
}

TEST_F(Shell, LogViewIsClosedAtStartAndShowsTheBufferWhenOpened) {
  logs->push("20240517T093000.123|INFO|peltagui:1|first line");
  logs->push("20240517T093000.124|WARN|peltagui:2|second line");
  ui.frames(2, draw);
  // The buffer already holds both lines here, so their absence shows that the view is closed and
  // not merely empty.
  EXPECT_FALSE(ui.find_containing("first line"));
  ASSERT_TRUE(ui.click("Logs", draw));
  const auto first = ui.find("20240517T093000.123|INFO|peltagui:1|first line");
  const auto second = ui.find("20240517T093000.124|WARN|peltagui:2|second line");
  ASSERT_TRUE(first && second) << ui.dump();
  EXPECT_LT(first->min.y, second->min.y) << "oldest at the top";
}

TEST_F(Shell, LogViewFollowsTheNewestLineUnlessScrolledUp) {
  const auto line = [](int i) { return fmt::format("20240517T093000.{:03}|INFO|peltagui:1|line {}", i, i); };
  int pushed = 0;
  const auto push = [&] { logs->push(line(pushed++)); };
  for (int i = 0; i < 40; ++i) push();
  ui.frames(2, draw);
  ASSERT_TRUE(ui.click("Logs", draw));
  ui.frames(2, draw);
  EXPECT_TRUE(ui.shows(line(39))) << "opens at the newest line\n" << ui.dump();
  EXPECT_FALSE(ui.shows(line(0)));

  push();
  ui.frames(2, draw);
  EXPECT_TRUE(ui.shows(line(40))) << "follows a new line\n" << ui.dump();

  // Scrolled up, the view stays where the user put it while lines keep coming.
  const auto inside = ui.find(line(38));
  // Only the position is needed later: the centre of this rectangle is used again for the last
  // scroll, whatever line is drawn there by then.
  ASSERT_TRUE(inside);
  ui.wheel_at(inside->center(), 3.0f, draw);
  ASSERT_FALSE(ui.shows(line(40))) << "the wheel scrolled up\n" << ui.dump();
  // The text of the whole screen serves as the reference. If the view moved by even one line, the
  // dump after the next pushes would differ.
  const auto shown_before = ui.dump();
  for (int i = 0; i < 3; ++i) {
    push();
    ui.frames(2, draw);
  }
  EXPECT_FALSE(ui.shows(line(43)));
  EXPECT_EQ(ui.dump(), shown_before);

  // Back at the end, it follows again.
  ui.wheel_at(inside->center(), -100.0f, draw);
  EXPECT_TRUE(ui.shows(line(43))) << ui.dump();
  push();
  ui.frames(2, draw);
  EXPECT_TRUE(ui.shows(line(44))) << ui.dump();
}

// Closing the window destroys the application with its pages: a diagnostic read of a node that
// never answers, with an hour to wait, must not hold the window open.
TEST(WindowClose, ARunningReadOfASilentNodeDoesNotHoldTheExit) {
  // The fixture is not used here, because the application has to be destroyed in the middle of the
  // test; hence the unique_ptr.
  auto logs = std::make_shared<logging::LogBuffer>();
  peltagui::Services services;
  services.adapters = std::make_shared<const connection::Sources>(connection::adapter_sources(true));
  UiContext context{services, test_build};
  auto app = std::make_unique<peltagui::App>(logs, services);
  peltagui::testing::ImGuiHarness ui;
  const std::function<void()> draw = [&] { app->update(context); };
  ui.frames(2, draw);
  ASSERT_TRUE(ui.click("CANOpen Diag Tool", draw));
  // The cast doubles as a check that the click opened this kind of page, and gives access to its
  // selection.
  auto* selector = dynamic_cast<peltagui::generics::CanSelectorPage*>(&app->pages().top());
  ASSERT_NE(selector, nullptr);
  selector->select(connection::InterfaceEntry{connection::InterfaceEntry::Simulated{std::string(connection::simulated_bus)}});
  ASSERT_TRUE(ui.click("Conectar", draw));
  auto* diag = dynamic_cast<peltagui::tools::can::DiagToolPage*>(&app->pages().top());
  ASSERT_NE(diag, nullptr) << ui.dump();
  // Hexadecimal: 7E is 126, the node number looked for in the table below.
  diag->node_text = "7E";  // nobody on the simulated bus
  diag->index_text = "1000";
  diag->subindex_text = "0";
  // One hour in milliseconds, so the read cannot end through its own time-out while the test runs.
  diag->timeout_ms = 3'600'000;
  ASSERT_TRUE(diag->read());
  // The request is on the bus once the page's own table lists it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Frames must go on while waiting, since the page's table is searched in what was last drawn.
  // The deadline turns a request that never appears into a failed assertion instead of an endless
  // loop.
  while (!ui.find_containing("Node: 126 SdoRequest") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ui.frame(draw);
  }
  ASSERT_TRUE(ui.find_containing("Node: 126 SdoRequest")) << ui.dump();
  // If the read had already ended, a quick exit would prove nothing.
  ASSERT_TRUE(diag->worker().running());

  const auto start = std::chrono::steady_clock::now();
  // Destroys the application with its pages, including the one whose read is still waiting.
  app.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Startup, FirstLineIsTheVersionLine) {
  // A temporary file takes the logger's output, which would otherwise go to stdout by default.
  std::FILE* out = std::tmpfile();
  auto logs = peltagui::start_logging(out);
  peltagui::log_version_line(test_build);
  LOG_DEBUG("peltagui::other", "later");
  const auto lines = logs->lines();
  ASSERT_EQ(lines.size(), 2u);
  // The time stamp and source line number may vary, but regex_match needs the whole line to fit,
  // so nothing may come before or after.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{8}T\d{6}\.\d{3}\|INFO\|peltagui:\d+\|0\.3\.2 abc1234 2024-05-17 09:30:00\.123456789 UTC)")))
      << lines[0];
  // The installed logger was given `out`, so it is taken out of use before the file is closed.
  logging::set_logger(nullptr);
  std::fclose(out);
}

}  // namespace
