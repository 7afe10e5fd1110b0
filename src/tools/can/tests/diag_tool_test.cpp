/*
 * Checks the diagnostic read page at two levels: its parsing and formatting helpers alone, then
 * the page itself against a simulated node on a simulated bus. The page tests fill the fields,
 * start a read by call or by click, and draw frames while the worker runs, then look for the
 * outcome among the drawn texts. Request counts and a listener on sent frames show what reached
 * the bus. Tests that wait use deadlines, so a stuck worker fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "imgui_harness.hpp"
#include "logging/build_info.hpp"
#include "logging/log.hpp"
#include "main/ui_context.hpp"
#include "sim/canopen_node.hpp"
#include "sim_bus.hpp"
#include "tools/can/canopen_generic.hpp"

namespace {

namespace can = peltagui::tools::can;
namespace chrono = std::chrono;
using can::DiagToolPage;
using can::testing::SimBus;

// An empty optional means the text is refused. The same text goes through both widths, so "100" is
// refused as a u8 but gives 0x100 as a u16.
TEST(DiagFields, HexadecimalParsing) {
  struct Case {
    const char* text;
    std::optional<std::uint8_t> u8;
    std::optional<std::uint16_t> u16;
  };
  // Value decides, not length: eleven digits pass as "00000000001" and fail as "FFFFFFFFFFF". One
  // leading plus is allowed, but a sign alone, a minus, a 0x prefix and spaces are refused.
  const Case cases[] = {
      {"7f", 0x7F, 0x7F},      {"7F", 0x7F, 0x7F},         {"+7f", 0x7F, 0x7F},   {"10", 0x10, 0x10},
      {"0", 0, 0},             {"00000000001", 1, 1},      {"FF", 0xFF, 0xFF},    {"100", {}, 0x100},
      {"1018", {}, 0x1018},    {"ffff", {}, 0xFFFF},       {"10000", {}, {}},     {"0x10", {}, {}},
      {"", {}, {}},            {"+", {}, {}},              {"++1", {}, {}},       {"-1", {}, {}},
      {" 1", {}, {}},          {"1 ", {}, {}},             {"g", {}, {}},         {"1+", {}, {}},
      {"FFFFFFFFFFF", {}, {}}, {"\xC3\xA9", {}, {}},
  };
  for (const auto& c : cases) {
    // The text is quoted in the message so that an empty one or one with a space can be
    // recognised.
    EXPECT_EQ(can::parse_hex_u8(c.text), c.u8) << '"' << c.text << '"';
    EXPECT_EQ(can::parse_hex_u16(c.text), c.u16) << '"' << c.text << '"';
  }
}

TEST(DiagFields, RequestFromTheFields) {
  EXPECT_EQ(can::parse_read_request("7f", "1018", "1", 200), (can::ReadRequest{127, 0x1018, 1, chrono::milliseconds(200)}));
  // Subindex 100 is 256 and does not fit a u8; one bad field refuses the whole request.
  EXPECT_FALSE(can::parse_read_request("7f", "1018", "100", 200));
  EXPECT_FALSE(can::parse_read_request("7f", "", "1", 200));
  // The field goes up to the largest u64; the read gets the longest time-out the clock can hold.
  EXPECT_EQ(can::parse_read_request("1", "1000", "0", std::numeric_limits<std::uint64_t>::max())->timeout,
            can::max_read_timeout);
  // Zero passes through as zero and is not replaced by a default.
  EXPECT_EQ(can::read_timeout(0), chrono::milliseconds(0));
}

TEST(DiagFields, BytesAreListedInHexadecimalWithoutPadding) {
  // Each byte stands without a leading zero, so 0x00 gives "0" while 0x10 keeps both digits.
  EXPECT_EQ(can::bytes_text(std::vector<std::uint8_t>{0x2A, 0x00, 0x10, 0x00}), "[2A, 0, 10, 0]");
  EXPECT_EQ(can::bytes_text(std::vector<std::uint8_t>{0xFF}), "[FF]");
  EXPECT_EQ(can::bytes_text(std::vector<std::uint8_t>{}), "[]");
}

// The colour of refusals and failed reads; tests compare it with the colour of the text found, to
// tell a warning from a result.
constexpr ImU32 warning_yellow = IM_COL32(255, 255, 0, 255);
const logging::BuildInfo diag_build{"0.0.0", "test", "today"};

// A page on a simulated bus with one node, 127. Members are destroyed in reverse order, so the
// page and its worker go before the context, the node and the bus they use.
struct DiagTool : ::testing::Test {
  SimBus sim;
  // Identity vendor id 0x0010002A: object 0x1018:01 reads 2A 00 10 00.
  sim::CanOpenNode server{sim.wire, {.node_id = 0x7F, .identity = {0x0010002A, 2, 3, 4}}};
  peltagui::Services services;
  peltagui::UiContext context{services, diag_build};
  std::unique_ptr<DiagToolPage> page = std::make_unique<DiagToolPage>(sim.bus);
  peltagui::testing::ImGuiHarness ui;
  // The window fills the display from its corner, so the harness can reach what the page draws.
  // The page is dereferenced anew in each frame, so no frame may be drawn after page.reset().
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("diag", nullptr, ImGuiWindowFlags_NoDecoration);
    (void)page->show(context);
    ImGui::End();
  };

  // Reads that are answered get time enough on a loaded machine; tests of late answers set their own.
  static constexpr std::uint64_t answered_timeout_ms = 5000;

  DiagTool() {
    // Little-endian, 0x00010203 travels as 03 02 01 00, which the page lists as [3, 2, 1, 0]; many
    // tests use that text as the sign of a good read.
    server.dictionary().add(0x2000, 0, sim::DataType::U32, sim::Access::ReadOnly, sim::le_bytes<std::uint32_t>(0x00010203));
    page->timeout_ms = answered_timeout_ms;
  }

  void fields(const char* node, const char* index, const char* subindex) {
    page->node_text = node;
    page->index_text = index;
    page->subindex_text = subindex;
  }
  // Draws frames, as the window does, until the read has ended.
  void draw_until_done() {
    // The limit is longer than the 5 s given to answered reads, so such a read reports its own
    // time-out before this helper gives up.
    const auto deadline = chrono::steady_clock::now() + chrono::seconds(10);
    ui.frame(draw);
    while (page->worker().running() && chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(chrono::milliseconds(5));
      ui.frame(draw);
    }
    // A failed ASSERT leaves this helper alone; the calling test carries on with its own checks.
    ASSERT_FALSE(page->worker().running()) << "the read never ended";
    // One more frame after the worker has stopped, so the outcome is on screen when the test looks
    // for it.
    ui.frame(draw);
  }
  // Clicks into the text field drawn right of `label` and types `text`.
  void type_into(const char* label, const char* text) {
    // The position comes from a frame already drawn, so callers draw the page before typing.
    const auto shown = ui.find(label);
    ASSERT_TRUE(shown) << ui.dump();
    // The field has no text of its own to search for when empty, so the click lands 16 pixels
    // right of the label's edge, at its mid height.
    ui.click_at(ImVec2(shown->max.x + 16.0f, shown->center().y), draw);
    ui.type(text, draw);
  }
};

TEST_F(DiagTool, TypedFieldsRead1018Sub1OfNode127) {
  ui.frames(2, draw);
  // A fresh page is needed here because the fixture has already set its own page to 5000 ms, the
  // value looked for below.
  EXPECT_EQ(DiagToolPage(sim.bus).timeout_ms, 200u) << "the field starts at 200 ms";
  for (const char* label : {"Node ID:", "Index:", "Subindex:", "Timeout (ms):", "Leer", "5000"})
    EXPECT_TRUE(ui.shows(label)) << label << "\n" << ui.dump();
  // The fields are hexadecimal: 7f is node 127, and 1018 is the index 4120 that the table of
  // frames shows in decimal.
  type_into("Node ID:", "7f");
  type_into("Index:", "1018");
  type_into("Subindex:", "1");
  EXPECT_EQ(page->node_text, "7f");
  EXPECT_EQ(page->index_text, "1018");
  EXPECT_EQ(page->subindex_text, "1");
  ASSERT_TRUE(ui.click("Leer", draw));
  draw_until_done();
  EXPECT_TRUE(ui.shows("[2A, 0, 10, 0]")) << ui.dump();
  // Four bytes fit into a single expedited answer, so one request completes the read.
  EXPECT_EQ(server.sdo_requests(), 1u);
  // The page's own table shows the exchange.
  EXPECT_TRUE(ui.shows("Node: 127 SdoRequest UploadInitiate { index: 4120, subindex: 1 }")) << ui.dump();
}

TEST_F(DiagTool, FourByteObjectShowsItsBytesInBusOrder) {
  fields("7F", "2000", "0");
  ASSERT_TRUE(page->read());
  draw_until_done();
  const auto shown = ui.find("[3, 2, 1, 0]");
  ASSERT_TRUE(shown) << ui.dump();
  EXPECT_NE(shown->color, warning_yellow);
}

// A refused input says why and takes the earlier result away, so no result stands beside an input
// it does not belong to; nothing is sent.
TEST_F(DiagTool, FieldsThatDoNotParseSayWhyAndClearTheEarlierResult) {
  fields("7f", "2000", "0");
  ASSERT_TRUE(page->read());
  draw_until_done();
  ASSERT_TRUE(ui.shows("[3, 2, 1, 0]"));
  const struct {
    const char* node;
    const char* index;
    const char* subindex;
    const char* shown;
  } bad[] = {
      {"100", "1018", "1", "Node ID \"100\" is not 00 to FF in hexadecimal (digits only, no 0x)"},
      {"7f", "0x1000", "1", "Index \"0x1000\" is not 0000 to FFFF in hexadecimal (digits only, no 0x)"},
      {"", "1018", "1", "Node ID \"\" is not 00 to FF in hexadecimal (digits only, no 0x)"},
      {"7f", "1018", "-1", "Subindex \"-1\" is not 00 to FF in hexadecimal (digits only, no 0x)"},
  };
  // The first case has a result to clear; the later ones check that a refusal does not bring it
  // back.
  for (const auto& b : bad) {
    fields(b.node, b.index, b.subindex);
    EXPECT_FALSE(page->read()) << b.node << "/" << b.index << "/" << b.subindex;
    ui.frame(draw);
    EXPECT_FALSE(page->worker().running());
    EXPECT_FALSE(ui.shows("[3, 2, 1, 0]")) << "the earlier result went\n" << ui.dump();
    const auto shown = ui.find(b.shown);
    ASSERT_TRUE(shown) << ui.dump();
    EXPECT_EQ(shown->color, warning_yellow);
  }
  // The one request is that of the good read at the start.
  EXPECT_EQ(server.sdo_requests(), 1u);
}

TEST_F(DiagTool, TypingIntoAFieldClearsTheResult) {
  fields("7f", "2000", "0");
  ASSERT_TRUE(page->read());
  draw_until_done();
  ASSERT_TRUE(ui.shows("[3, 2, 1, 0]"));
  type_into("Index:", "1");
  ui.frame(draw);
  EXPECT_FALSE(ui.shows("[3, 2, 1, 0]")) << ui.dump();
  // Just the change is checked, since where the digit lands depends on the cursor and selection
  // after the click.
  EXPECT_NE(page->index_text, "2000") << "the typed digit went into the field";
}

// A read of a node that does not answer shows what it reads while it runs, and "Cancel" ends it at
// once, however long its time-out; the page reads again afterwards.
TEST_F(DiagTool, ARunningReadIsShownAndCancelEndsItAtOnce) {
  // Subscribed before the click, so the request cannot slip past the listener.
  canopen_client::Listener sent = sim.bus->subscribe_sent();
  server.set_silent(true);
  page->timeout_ms = 3'600'000;  // an hour
  fields("7f", "1000", "0");
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Leer", draw));
  ASSERT_TRUE(page->worker().running());
  // Waits until the request is on the bus, so that Cancel meets a transfer under way and not one
  // still about to start.
  ASSERT_TRUE(sent.recv_until(chrono::steady_clock::now() + chrono::seconds(10))) << "the request never left";
  ui.frame(draw);
  EXPECT_TRUE(ui.shows("Reading 1000:00 of node 7F ...")) << ui.dump();

  const auto start = chrono::steady_clock::now();
  ASSERT_TRUE(ui.click("Cancel", draw));
  draw_until_done();
  // Five seconds leave room for a slow machine and are still far below the hour the read would
  // otherwise wait.
  EXPECT_LT(chrono::steady_clock::now() - start, chrono::seconds(5));
  const auto shown = ui.find("Cancelled");
  ASSERT_TRUE(shown) << ui.dump();
  EXPECT_EQ(shown->color, warning_yellow);

  // The node answers again, so a good read shows that the cancellation does not carry over into
  // the next one.
  server.set_silent(false);
  page->timeout_ms = answered_timeout_ms;
  fields("7f", "2000", "0");
  ASSERT_TRUE(ui.click("Leer", draw));
  draw_until_done();
  EXPECT_TRUE(ui.shows("[3, 2, 1, 0]")) << ui.dump();
}

TEST_F(DiagTool, TwoQuickPressesStartOneRead) {
  fields("7f", "2000", "0");
  ASSERT_TRUE(page->read());
  draw_until_done();
  ASSERT_TRUE(ui.shows("[3, 2, 1, 0]"));

  // The node holds its answer to 0x2001 until the second press is done.
  auto gate = std::make_shared<can::testing::AnswerGate>();
  // Opens the gate on every way out of the test, including an ASSERT that returns early. Without
  // it the node could stay blocked in its read handler while the fixture is torn down.
  struct Opener {
    std::shared_ptr<can::testing::AnswerGate> gate;
    ~Opener() { gate->release(); }
  } opener{gate};
  // The handler shares ownership of the gate, because the dictionary entry outlives this test's
  // local variables.
  server.dictionary().add(0x2001, 0, sim::DataType::U8, sim::Access::ReadOnly, {},
                          {.on_read = [gate]() -> tl::expected<sim::Bytes, canopen::AbortCode> {
                            gate->wait();
                            return sim::Bytes{0x2A};
                          }});
  page->timeout_ms = 60'000;  // a held answer is late, not lost
  fields("7f", "2001", "0");
  ASSERT_TRUE(ui.click("Leer", draw));
  EXPECT_TRUE(page->worker().running());
  EXPECT_FALSE(ui.shows("[3, 2, 1, 0]")) << "a running read shows no result\n" << ui.dump();
  // The first read is still held at the gate here, so this press falls on a running worker.
  ASSERT_TRUE(ui.click("Leer", draw));
  gate->release();
  draw_until_done();
  EXPECT_TRUE(ui.shows("[2A]")) << ui.dump();
  // One request for 0x2000 and one for 0x2001; a second read started by the extra press would make
  // it three.
  EXPECT_EQ(server.sdo_requests(), 2u);
}

TEST_F(DiagTool, MissingObjectShowsTheAbortInYellow) {
  // The node's dictionary has no object 0x6000 added by this fixture, so the node itself answers
  // with an abort.
  fields("7f", "6000", "0");
  ASSERT_TRUE(page->read());
  draw_until_done();
  const auto shown = ui.find("Refused: object does not exist (abort code 06020000)");
  ASSERT_TRUE(shown) << ui.dump();
  EXPECT_EQ(shown->color, warning_yellow);
}

TEST_F(DiagTool, SilentNodeShowsTheTimeout) {
  server.set_silent(true);
  // Short, because the test has to sit out the whole time-out; the message repeats this value and
  // gives the node in hexadecimal.
  page->timeout_ms = 50;
  fields("7f", "1000", "0");
  ASSERT_TRUE(page->read());
  draw_until_done();
  const auto shown = ui.find("No answer from node 7F within 50 ms");
  ASSERT_TRUE(shown) << ui.dump();
  EXPECT_EQ(shown->color, warning_yellow);
}

TEST_F(DiagTool, LargestTimeoutStillReads) {
  // This value does not fit the usual signed 64-bit count of milliseconds, where a plain cast
  // would give -1; the read works because the time-out is capped first.
  page->timeout_ms = std::numeric_limits<std::uint64_t>::max();
  fields("7f", "2000", "0");
  ASSERT_TRUE(page->read());
  draw_until_done();
  EXPECT_TRUE(ui.shows("[3, 2, 1, 0]")) << ui.dump();
}

TEST_F(DiagTool, NodeIdsOutside1To127AreRefusedWithoutAFrame) {
  canopen_client::Listener sent = sim.bus->subscribe_sent();
  const struct {
    const char* node;
    // All three parse as a u8, so the refusal comes from the node id range and not from the field:
    // 80 is 128, the first value above the range.
    const char* shown;
  } cases[] = {{"0", "Error InvalidNodeId(0)"}, {"80", "Error InvalidNodeId(128)"}, {"FF", "Error InvalidNodeId(255)"}};
  for (const auto& c : cases) {
    fields(c.node, "1018", "1");
    EXPECT_FALSE(page->read()) << c.node;
    EXPECT_FALSE(page->worker().running());
    ui.frame(draw);
    const auto shown = ui.find(c.shown);
    ASSERT_TRUE(shown) << c.node << "\n" << ui.dump();
    EXPECT_EQ(shown->color, warning_yellow);
  }
  // Checked after all three refusals, so a frame from any of them would be waiting here.
  EXPECT_EQ(sent.try_recv().error(), common::RecvError::Empty) << "nothing was sent";
  // The edges of the range read.
  sim::CanOpenNode first{sim.wire, {.node_id = 1, .identity = {0x11, 2, 3, 4}}};
  // Node 1 has vendor id 0x11 and node 127 has 0x0010002A, so the bytes shown also prove which
  // node answered.
  fields("1", "1018", "1");
  ASSERT_TRUE(page->read());
  draw_until_done();
  EXPECT_TRUE(ui.shows("[11, 0, 0, 0]")) << ui.dump();
  fields("7F", "1018", "1");
  ASSERT_TRUE(page->read());
  draw_until_done();
  EXPECT_TRUE(ui.shows("[2A, 0, 10, 0]")) << ui.dump();
}

TEST_F(DiagTool, DestroyingThePageEndsItsRead) {
  server.set_silent(true);
  // Bounds how long the page's destruction could take even if it had to wait for the silent node.
  page->timeout_ms = 300;
  fields("7f", "1000", "0");
  ASSERT_TRUE(page->read());
  // The count is checked straight afterwards without waiting, so the destructor must have ended
  // the worker before it returns.
  page.reset();
  // The worker's node and listener are gone with it: the bus is held by this test alone.
  EXPECT_EQ(sim.bus.use_count(), 1);
}

TEST_F(DiagTool, GoingBackDuringAReadOfASilentNodeReturnsAtOnce) {
  canopen_client::Listener sent = sim.bus->subscribe_sent();
  server.set_silent(true);
  // With an hour to wait, a destructor that sat out the time-out could not pass the limit below.
  page->timeout_ms = 3'600'000;  // an hour
  fields("7f", "1000", "0");
  ASSERT_TRUE(page->read());
  ASSERT_TRUE(sent.recv_until(chrono::steady_clock::now() + chrono::seconds(10))) << "the request never left";
  ui.frame(draw);
  ASSERT_TRUE(page->worker().running());

  const auto start = chrono::steady_clock::now();
  page.reset();
  EXPECT_LT(chrono::steady_clock::now() - start, chrono::seconds(5));
  // The listener on sent frames is still alive here, so the count of one also shows that it holds
  // no share of the bus.
  EXPECT_EQ(sim.bus.use_count(), 1);
}

// Built without the fixture, because the page gets its own read function and the logger must be in
// place before the page exists.
TEST(DiagToolWorker, AnExceptionEndsTheReadAsThreadPanicked) {
  auto capture = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped(capture);
  SimBus sim;
  peltagui::Services services;
  peltagui::UiContext context{services, diag_build};
  // Replaces the transfer and throws on the worker; an exception that left a plain std::thread
  // would terminate the whole program, so the worker has to catch it.
  DiagToolPage page(sim.bus, [](const can::ReadRequest&, const canopen_client::TransferControl&) -> can::ReadOutcome {
    throw std::runtime_error("boom");
  });
  // The fields must still be valid, or the read would be refused before the function is called.
  page.node_text = "1";
  page.index_text = "1000";
  page.subindex_text = "0";
  ASSERT_TRUE(page.read());
  peltagui::testing::ImGuiHarness ui;
  const auto deadline = chrono::steady_clock::now() + chrono::seconds(10);
  // Draws at least one frame even if the worker has already finished when the loop begins.
  do {
    std::this_thread::sleep_for(chrono::milliseconds(1));
    ui.frame([&] { (void)page.show(context); });
  } while (page.worker().running() && chrono::steady_clock::now() < deadline);
  ui.frame([&] { (void)page.show(context); });
  const auto shown = ui.find("Error Thread panicked");
  ASSERT_TRUE(shown) << ui.dump();
  EXPECT_EQ(shown->color, warning_yellow);
  // The screen shows a general text, while the exception's own message goes to the log at error
  // level.
  EXPECT_TRUE(capture->contains(logging::Level::Error, can::log_target_diag_tool, "boom"));
  // The page recovers: the next read starts.
  EXPECT_TRUE(page.read());
}

}  // namespace
