// The sniffer page on a simulated bus: toolbar (pause, filter, recording, opening a trace) and the
// network and SDO views.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "canopen_client/node.hpp"
#include "imgui_harness.hpp"
#include "main/ui_context.hpp"
#include "sim/canopen_node.hpp"
#include "sim_bus.hpp"
#include "tools/can/canopen_sniffer.hpp"

namespace {

using drivers::CanFrame;
using peltagui::tools::can::SnifferPage;
using peltagui::tools::can::testing::SimBus;
namespace fs = std::filesystem;
namespace chrono = std::chrono;
using namespace std::chrono_literals;

const logging::BuildInfo build{"0.0.0", "test", "today"};
constexpr ImU32 yellow = IM_COL32(255, 255, 0, 255);

// Answers each pick with the path the test chose.
struct ChosenFileDialog final : peltagui::FileDialog {
  // Sent as the reply to each pick, so a test sets it before it clicks the button that asks for a
  // file.
  peltagui::FilePickResult answer;
  peltagui::FilePick pick_file(peltagui::FilePickRequest) override {
    // The reply goes into the channel before the receiving end is handed back, so the page gets a
    // pick that is already answered and no second thread has to play the user.
    auto [reply, pick] = common::channel<peltagui::FilePickResult>();
    (void)reply.send(answer);
    // `pick` is a structured binding, which a return statement does not move from implicitly,
    // hence the explicit move.
    return std::move(pick);
  }
};

// A directory that lives as long as the object. Create it inside a running test: the path uses the
// current test's name, and current_test_info() is null outside one.
struct TempDir {
  // Process id and test name together keep tests that run in parallel, or in several processes,
  // out of each other's files.
  fs::path path = fs::temp_directory_path() /
                  fmt::format("sniffer_page_{}_{}", ::getpid(),
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw when a removal fails; an exception leaving a
    // destructor would end the whole test program.
    fs::remove_all(path, ignored);
  }
};

CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> bytes) { return CanFrame::make(id, bytes); }

// Member order matters: `page` is built from `sim.bus` and `dialog`, and `context` from
// `services`, so these must be declared first. Destruction runs the other way round, so the page
// goes before the bus and the wire.
struct SnifferPageTest : ::testing::Test {
  SimBus sim;
  std::shared_ptr<ChosenFileDialog> dialog = std::make_shared<ChosenFileDialog>();
  peltagui::Services services;
  peltagui::UiContext context{services, build};
  std::unique_ptr<SnifferPage> page = std::make_unique<SnifferPage>(sim.bus, dialog);
  peltagui::testing::ImGuiHarness ui;
  // Captures `this` and looks up `page` at each call, so a test may replace the page and go on
  // drawing with the same function.
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    // The window fills the display from its top left corner, which leaves the page all the room
    // there is for its rows and texts.
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("sniffer", nullptr, ImGuiWindowFlags_NoDecoration);
    (void)page->show(context);
    ImGui::End();
  };

  // Draws until `done` holds, for at most ten seconds of a busy machine.
  bool draw_until(const std::function<bool()>& done) {
    // The limit only matters on failure: the loop returns as soon as the condition holds, and a
    // timeout gives false, so callers wrap the call in ASSERT_TRUE.
    const auto deadline = chrono::steady_clock::now() + 10s;
    while (chrono::steady_clock::now() < deadline) {
      // Draw first, then check, so that the condition sees the state this frame has produced.
      ui.frame(draw);
      if (done()) return true;
      // Leaves time to the threads that feed the page instead of spinning through frames.
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Counts the live table, mark rows of a pause included. The rows of an opened trace are
  // separate, in trace_rows().
  std::size_t rows() { return page->sniffer().entries().size(); }
};

TEST_F(SnifferPageTest, PausedTheRowsStandStillWhileTheCountersMove) {
  // receive() returns after the frames have reached the listeners that existed before the call, so
  // a single drawn frame is enough for the page to take them; no waiting loop is needed.
  sim.receive({frame(0x181, {0x01}), frame(0x181, {0x02})});
  ui.frame(draw);
  ASSERT_EQ(rows(), 2u);
  EXPECT_TRUE(ui.find_containing("Frames: 2 Rx, 0 Tx")) << ui.dump();

  ASSERT_TRUE(ui.click("Pause", draw));
  EXPECT_TRUE(ui.shows("Resume"));
  // Three more frames while paused: the Rx counter must go from 2 to 5, while the table keeps its
  // two rows and still ends with the data byte 0x02.
  sim.receive({frame(0x181, {0x03}), frame(0x181, {0x04}), frame(0x181, {0x05})});
  ui.frame(draw);
  EXPECT_EQ(rows(), 2u);
  EXPECT_EQ(page->sniffer().entries().back().frame.data[0], 0x02);
  EXPECT_EQ(page->sniffer().waiting(), 0u) << "paused frames are still taken";
  EXPECT_TRUE(ui.find_containing("Frames: 5 Rx, 0 Tx")) << ui.dump();

  ASSERT_TRUE(ui.click("Resume", draw));
  sim.receive({frame(0x181, {0x06})});
  ui.frame(draw);
  ASSERT_EQ(rows(), 4u) << "the two rows, the mark of the pause, the new row";
  EXPECT_EQ(page->sniffer().entries().back().frame.data[0], 0x06);
}

// One frame of each kind; the filter fields choose which become rows.
TEST_F(SnifferPageTest, EachFilterKeepsOnlyItsFrames) {
  // The node is the identifier minus the base of its kind: 0x085 - 0x080 = 5, 0x705 - 0x700 = 5,
  // 0x190 - 0x180 = 16 and 0x590 - 0x580 = 16. The NMT command is the exception, as it names its
  // node in the second data byte.
  const std::vector<CanFrame> mix = {
      frame(0x000, {0x01, 0x05}),                      // NMT start node 5
      frame(0x080, {0x01}),                            // SYNC
      frame(0x085, {0x30, 0x81, 0x11, 0, 0, 0, 0, 0}), // EMCY node 5
      frame(0x100, {0, 0, 0, 0, 0, 0}),                // TIME
      frame(0x190, {0x01, 0xA0}),                      // TPDO1 node 16
      frame(0x590, {0x60, 0, 0, 0, 0, 0, 0, 0}),       // SDO answer node 16
      frame(0x7E4, {0x50, 0, 0, 0, 0, 0, 0, 0}),       // LSS answer
      frame(0x705, {0x05}),                            // heartbeat node 5
      frame(0x7E6, {0x01}),                            // undecodable
  };
  // `set` edits the fields of a fresh page, and `ids` lists the identifiers expected as rows, in
  // the order of `mix`, since the comparison is on order too.
  struct Case {
    const char* what;
    std::function<void(peltagui::tools::can::FilterFields&)> set;
    std::vector<std::uint32_t> ids;
  };
  const auto only = [](can_trace::MessageKind kind) {
    // `kind` is captured by value because the returned function outlives the call to `only`.
    return [kind](peltagui::tools::can::FilterFields& f) {
      f.kinds.fill(false);
      f.kinds[static_cast<std::size_t>(kind)] = true;
    };
  };
  using K = can_trace::MessageKind;
  // A node filter also drops the frames that belong to no node: SYNC, TIME, the LSS answer and the
  // undecodable frame are missing from both node cases. Both ends of an identifier range are
  // included, so 0x100 passes the range that starts there.
  const Case cases[] = {
      {"everything", [](auto&) {}, {0x000, 0x080, 0x085, 0x100, 0x190, 0x590, 0x7E4, 0x705, 0x7E6}},
      {"node 5", [](auto& f) { f.node = "5"; }, {0x000, 0x085, 0x705}},
      {"node 0x10", [](auto& f) { f.node = "0x10"; }, {0x190, 0x590}},
      {"identifiers 0x100-0x5FF", [](auto& f) { f.ids = "0x100-0x5FF"; }, {0x100, 0x190, 0x590}},
      {"NMT", only(K::Nmt), {0x000}},
      {"SYNC", only(K::Sync), {0x080}},
      {"EMCY", only(K::Emcy), {0x085}},
      {"TIME", only(K::Time), {0x100}},
      {"PDO", only(K::Pdo), {0x190}},
      {"SDO", only(K::Sdo), {0x590}},
      {"LSS", only(K::Lss), {0x7E4}},
      {"heartbeat", only(K::Heartbeat), {0x705}},
      {"undecodable", only(K::Undecodable), {0x7E6}},
  };
  for (const auto& c : cases) {
    // A new page per case starts with default filter fields and an empty table, so neither rows
    // nor filter settings carry over from the case before.
    page = std::make_unique<SnifferPage>(sim.bus, dialog);
    c.set(page->filter_fields());
    ui.frame(draw);
    // The fields apply when one changes: toggle a box twice to apply them as the user would.
    ASSERT_TRUE(ui.click("TIME", draw)) << ui.dump();
    // The second click gives the box back the value `set` chose. After one click alone the TIME
    // case would lose 0x100 and the NMT case would gain it.
    ASSERT_TRUE(ui.click("TIME", draw));
    sim.receive(mix);
    ui.frame(draw);
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < rows(); ++i) ids.push_back(page->sniffer().entries()[i].frame.id);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
}

TEST(SnifferFilterFields, IdentifiersAreHexadecimalWithOrWithoutThePrefix) {
  using peltagui::tools::can::parse_id_field;
  using can_trace::IdRange;
  // Two levels of result: the parse itself may fail, and a successful parse may hold no range.
  // Blank text is the second kind, meaning no limit. A single identifier becomes a range with
  // equal ends, and "10" is 0x10, that is 16, not ten.
  const std::pair<const char*, std::optional<IdRange>> good[] = {
      {"", std::nullopt},           {"  ", std::nullopt},
      {"580", IdRange{0x580, 0x580}}, {"0x580", IdRange{0x580, 0x580}},
      {"580-5ff", IdRange{0x580, 0x5FF}}, {" 0X580 - 0x5FF ", IdRange{0x580, 0x5FF}},
      {"10", IdRange{0x10, 0x10}},   {"0-7FF", IdRange{0, 0x7FF}},
  };
  for (const auto& [text, range] : good) {
    const auto parsed = parse_id_field(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, range) << text;
  }
  // 800 is one above 0x7FF, the largest 11-bit identifier. The others are a range with its ends
  // swapped, a digit that is not hexadecimal, a missing number or end, a third part, and a sign.
  for (const char* text : {"800", "5FF-580", "58G", "-", "0x", "580-", "-5FF", "580-5FF-600", "+580"}) {
    const auto parsed = parse_id_field(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("hexadecimal"), std::string::npos) << parsed.error();
  }
}

// Each field applies on its own: an invalid one is marked and keeps its part of the filter as it
// was, while a change of another field applies.
TEST_F(SnifferPageTest, AnInvalidFilterFieldIsMarkedAndTheOtherFieldsStillApply) {
  // Writing to the fields from the test changes only what they hold; the filter takes it over when
  // a box is clicked, hence the pair of clicks that leaves TIME as it was.
  page->filter_fields().node = "5";
  ui.frame(draw);
  ASSERT_TRUE(ui.click("TIME", draw));
  ASSERT_TRUE(ui.click("TIME", draw));
  ASSERT_EQ(page->sniffer().filter().node(), std::optional<std::uint8_t>(5));

  page->filter_fields().node = "200";
  page->filter_fields().ids = "700-7FF";
  // A single click on purpose: it applies both edited fields and leaves SYNC switched off, which
  // is checked below along with the identifiers.
  ASSERT_TRUE(ui.click("SYNC", draw));
  const auto error = ui.find("invalid node \"200\": expected 1 to 127");
  ASSERT_TRUE(error) << ui.dump();
  EXPECT_EQ(error->color, yellow);
  const auto& filter = page->sniffer().filter();
  EXPECT_EQ(filter.node(), std::optional<std::uint8_t>(5)) << "the invalid field leaves its value in force";
  EXPECT_EQ(filter.ids(), (can_trace::IdRange{0x700, 0x7FF}));
  EXPECT_FALSE(filter.kind(can_trace::MessageKind::Sync));

  // Both wrong at once: both marked; corrected, the marks go.
  page->filter_fields().ids = "7FF-700";
  // This click also switches SYNC on again. Without it the filter could not pass everything at the
  // end of the test.
  ASSERT_TRUE(ui.click("SYNC", draw));
  EXPECT_TRUE(ui.find_containing("invalid node \"200\"")) << ui.dump();
  EXPECT_TRUE(ui.find_containing("invalid identifier range \"7FF-700\"")) << ui.dump();
  // The range with swapped ends is refused, so the one applied before it, 0x700 to 0x7FF, stays in
  // force.
  EXPECT_EQ(page->sniffer().filter().ids(), (can_trace::IdRange{0x700, 0x7FF}));
  // Empty text is valid and lifts the limit, so it clears the mark as well as that part of the
  // filter.
  page->filter_fields().node = "";
  page->filter_fields().ids = "";
  ASSERT_TRUE(ui.click("TIME", draw));
  ASSERT_TRUE(ui.click("TIME", draw));
  EXPECT_FALSE(ui.find_containing("invalid")) << ui.dump();
  EXPECT_TRUE(page->sniffer().filter().passes_all());
}

// A range typed key by key passes through "5", "58", "580-" ...: the table keeps its rows until the
// field is left, then shows the range's rows.
TEST_F(SnifferPageTest, TypingARangeKeepsTheRowsUntilTheFieldIsLeft) {
  sim.receive({frame(0x181, {0x01}), frame(0x590, {0x60, 0, 0, 0, 0, 0, 0, 0}), frame(0x705, {0x05})});
  ui.frame(draw);
  ASSERT_EQ(rows(), 3u);
  const auto label = ui.find("Ids");
  ASSERT_TRUE(label) << ui.dump();
  // The input box is reached through its label: 30 pixels to the right of the label's edge, at the
  // same height.
  ui.click_at(ImVec2(label->max.x + 30.0f, label->center().y), draw);
  for (const char* key : {"5", "8", "0", "-", "5", "F", "F"}) {
    // Applying the text after each key would show here: "5" alone is a valid identifier, 0x005,
    // and would remove all three rows.
    ui.type(key, draw);
    EXPECT_EQ(rows(), 3u) << "after typing " << page->filter_fields().ids;
  }
  EXPECT_EQ(page->filter_fields().ids, "580-5FF");
  ASSERT_TRUE(ui.click("Filter:", draw));  // leaves the field
  // The new filter works on rows already in the table: of 0x181, 0x590 and 0x705, only 0x590 lies
  // within 0x580 to 0x5FF.
  ASSERT_EQ(rows(), 1u) << ui.dump();
  EXPECT_EQ(page->sniffer().entries()[0].frame.id, 0x590u);
}

// Frames that came while the table was paused leave a mark row with their count where they would
// have been; a new filter keeps the mark.
TEST_F(SnifferPageTest, APauseLeavesAMarkRowWithTheCountOfFramesNotShown) {
  sim.receive({frame(0x181, {0x01})});
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Pause", draw));
  sim.receive({frame(0x181, {0x02}), frame(0x705, {0x05}), frame(0x181, {0x03})});
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Resume", draw));
  sim.receive({frame(0x181, {0x04})});
  ui.frame(draw);
  // The row from before the pause, the mark, and the frame that came after the resume.
  ASSERT_EQ(rows(), 3u);
  EXPECT_EQ(page->sniffer().entries()[1].not_shown, 3u);
  const auto mark = ui.find("--- 3 frames while paused, not shown ---");
  ASSERT_TRUE(mark) << ui.dump();
  EXPECT_EQ(ui.row_of(*mark).size(), 2u) << "the time of the resume and the mark";

  // A pause with nothing taken leaves no mark; marks with no row between them become one.
  ASSERT_TRUE(ui.click("Pause", draw));
  ASSERT_TRUE(ui.click("Resume", draw));
  ASSERT_TRUE(ui.click("Pause", draw));
  sim.receive({frame(0x181, {0x05})});
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Resume", draw));
  // The empty pause added nothing and the second one added a mark for its single frame, so three
  // rows became four.
  ASSERT_EQ(rows(), 4u);
  page->filter_fields().kinds.fill(false);
  page->filter_fields().kinds[static_cast<std::size_t>(can_trace::MessageKind::Heartbeat)] = true;
  // The click applies the fields and switches TIME on as well, which changes nothing here because
  // no TIME frame was sent.
  ASSERT_TRUE(ui.click("TIME", draw));
  // Both 0x181 rows fall to the filter, which leaves the marks of 3 and 1 side by side, and they
  // join into one of 4. The heartbeat 0x705 would pass the filter, but it came during the pause
  // and never became a row.
  ASSERT_EQ(rows(), 1u);
  EXPECT_EQ(page->sniffer().entries()[0].not_shown, 4u);
  EXPECT_TRUE(ui.find("--- 4 frames while paused, not shown ---")) << ui.dump();
}

// The shell's `command -v` exits with 0 when the program is found; its output is discarded to keep
// the test log readable.
bool have_log2asc() { return std::system("command -v log2asc >/dev/null 2>&1") == 0; }

// Returns what the command writes to standard output, or an empty string if the pipe cannot be
// opened. The exit status is dropped, so callers judge by the text; error output is included only
// if the command redirects it.
std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST_F(SnifferPageTest, ARecordingHoldsEveryFrameTheDevicesSentAndReadsBack) {
  TempDir dir;
  const auto file = dir.path / "recording.log";
  sim::CanOpenNode node5(sim.wire, {.node_id = 5, .heartbeat_ms = 20});
  sim::CanOpenNode node16(sim.wire, {.node_id = 16, .heartbeat_ms = 30});
  const std::uint8_t counter_bytes[] = {0x01, 0xA0};
  node5.add_periodic_pdo(1, 15ms, [&] { return sim::Bytes(counter_bytes, counter_bytes + 2); });
  node16.add_periodic_pdo(2, 25ms, [] { return sim::Bytes{0x10, 0x20, 0x30}; });
  // Node 0 addresses every node. The devices must be Operational before the recording starts,
  // since CANopen nodes send PDOs only in that state.
  ASSERT_TRUE(sim.bus->send(canopen::CanOpenMessage::nmt(canopen::NmtCommand::StartNode, 0)));
  ASSERT_TRUE(draw_until([&] {
    return node5.state() == canopen::NmtState::Operational && node16.state() == canopen::NmtState::Operational;
  }));
  // Every frame on the wire from here on, as the devices put it there. The marker is delivered to
  // the tool only after everything sent before the tap was attached.
  auto wire_tap = sim.wire->attach();
  // Without this marker the page could still receive a frame sent before the tap existed. The
  // recording would then begin with a frame missing from `on_wire`, and the search for an unbroken
  // run would fail.
  sim.receive({frame(0x7E6, {0xAA})});

  page->filter_fields().kinds.fill(false);  // no rows: the recording takes every frame still
  ui.frame(draw);
  ASSERT_TRUE(ui.click("SYNC", draw));
  ASSERT_TRUE(ui.click("SYNC", draw));
  const auto rows_before = rows();
  page->set_record_path(file);
  ASSERT_TRUE(ui.click("Record", draw)) << ui.dump();
  ASSERT_TRUE(page->recorder()) << ui.dump();
  // At their nominal periods the nodes send about 50 + 67 + 33 + 40 = 190 frames a second, so
  // thirty frames take roughly 0.16 s.
  ASSERT_TRUE(draw_until([&] { return page->recorder()->frames_written() >= 30; }));
  EXPECT_TRUE(ui.find_containing("Recording to ")) << ui.dump();
  ASSERT_TRUE(ui.click("Stop recording", draw));
  EXPECT_FALSE(page->recorder());
  EXPECT_EQ(rows(), rows_before) << "the filter let no recorded frame into the rows";
  // Emptied after the recording has stopped, so the tap's frames reach at least as far as the
  // file's last one.
  std::vector<CanFrame> on_wire;
  while (auto f = wire_tap->try_receive()) on_wire.push_back(*f);

  // The file holds an unbroken run of what the devices sent: the frames, in their order.
  const auto trace = can_trace::read_trace(file);
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->bad_line_count, 0u);
  const auto& records = trace->records;
  ASSERT_GE(records.size(), 30u);
  std::optional<std::size_t> start;
  // Tries each offset at which the whole recording still fits: with 200 frames on the wire and 30
  // records, k runs from 0 to 170. Adding on the left side avoids an unsigned subtraction that
  // would wrap if the wire had fewer frames than the file.
  for (std::size_t k = 0; !start && k + records.size() <= on_wire.size(); ++k) {
    bool same = true;
    // Compares the frames alone, not their times, as the tap's frames are matched by content and
    // order.
    for (std::size_t i = 0; same && i < records.size(); ++i) same = records[i].frame == on_wire[k + i];
    if (same) start = k;
  }
  ASSERT_TRUE(start) << "the recording is no unbroken run of the frames on the wire";
  // PDO 1 of node 5 is sent as 0x180 + 5 = 0x185 and PDO 2 of node 16 as 0x280 + 16 = 0x290.
  // Finding both shows that the recording holds traffic of both devices.
  bool pdo5 = false, pdo16 = false;
  for (const auto& r : records) {
    pdo5 = pdo5 || r.frame.id == 0x185;
    pdo16 = pdo16 || r.frame.id == 0x290;
  }
  EXPECT_TRUE(pdo5 && pdo16);

  // The trace view reads it back.
  page->open_trace(file);
  ASSERT_TRUE(draw_until([&] { return page->trace() != nullptr; }));
  EXPECT_EQ(page->trace()->trace.records.size(), records.size());
  EXPECT_TRUE(ui.find_containing(fmt::format("{} frames, ", records.size()))) << ui.dump();

  // So does can-utils: one "<time> 1 <id> Rx d <len> <bytes>" line per frame, times from the first.
  if (!have_log2asc()) GTEST_SKIP() << "log2asc (can-utils) is not installed";
  // Error output is joined to the result so that a failure of the tool appears in the message of
  // the count check below.
  const auto asc = run_output(fmt::format("log2asc -I '{}' can0 2>&1", file.string()));
  std::vector<std::string> asc_frames;
  std::istringstream lines(asc);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string time, channel, id, direction, d;
    unsigned len = 0;
    // Header lines and other text do not parse as these six words with "d" in fifth place, so they
    // are passed over.
    if (!(words >> time >> channel >> id >> direction >> d >> len) || d != "d") continue;
    std::string bytes;
    for (unsigned i = 0; i < len; ++i) {
      std::string byte;
      words >> byte;
      bytes += byte;
    }
    asc_frames.push_back(fmt::format("{} {}#{}", time, id, bytes));
  }
  ASSERT_EQ(asc_frames.size(), records.size()) << asc;
  for (std::size_t i = 0; i < asc_frames.size(); ++i) {
    const auto& f = records[i].frame;
    std::string bytes;
    for (const auto b : f.payload()) bytes += fmt::format("{:02X}", b);
    // Times are in microseconds from the first record: 1234567 is written as "1.234567" and 20000
    // as "0.020000". The six-digit padding keeps the leading zeros of the fraction.
    const auto since = (records[i].time - records[0].time).count();
    EXPECT_EQ(asc_frames[i], fmt::format("{}.{:06} {:X}#{}", since / 1000000, since % 1000000, f.id, bytes)) << i;
  }
}

TEST_F(SnifferPageTest, ARecordingThatCannotBeCreatedSaysWhy) {
  // Called directly rather than through the button. The failure is known on return, as there is no
  // recorder, but its text appears only once a frame is drawn.
  page->start_recording("/nonexistent/dir/out.log");
  EXPECT_FALSE(page->recorder());
  ui.frame(draw);
  const auto error = ui.find_containing("Open { path: \"/nonexistent/dir/out.log\"");
  ASSERT_TRUE(error) << ui.dump();
  EXPECT_EQ(error->color, yellow);
}

TEST_F(SnifferPageTest, TheNetworkViewMarksANodeWhoseHeartbeatStops) {
  sim::CanOpenNode node5(sim.wire, {.node_id = 5, .heartbeat_ms = 40});
  sim::CanOpenNode node16(sim.wire, {.node_id = 16, .heartbeat_ms = 40});
  ui.frames(2, draw);  // tabs are laid out from the second frame on
  ASSERT_TRUE(ui.click("Network", draw)) << ui.dump();
  // True once the analysis has seen the node and has a heartbeat period for it; a node not yet in
  // the map counts as unknown.
  const auto period_known = [&](std::uint8_t id) {
    const auto& nodes = page->sniffer().analysis()->network.nodes();
    const auto it = nodes.find(id);
    return it != nodes.end() && it->second.heartbeat_period.has_value();
  };
  // Waiting for both periods makes the next check meaningful: no heartbeat is reported lost
  // although both nodes are already being timed.
  ASSERT_TRUE(draw_until([&] { return period_known(5) && period_known(16); })) << ui.dump();
  EXPECT_FALSE(ui.find_containing("heartbeat lost")) << ui.dump();

  node16.set_silent(true);
  ASSERT_TRUE(draw_until([&] { return ui.find_containing("heartbeat lost").has_value(); })) << ui.dump();
  const auto lost = ui.find_containing("heartbeat lost");
  const auto row = ui.row_of(*lost);
  ASSERT_GE(row.size(), 2u);
  EXPECT_EQ(row[0], "16");
  EXPECT_EQ(lost->color, IM_COL32(255, 77, 77, 255));
  const auto node5_row = ui.find("5");
  ASSERT_TRUE(node5_row);
  // Node 5 kept sending, so no cell of its row may carry the mark; the loss must stay with the
  // node it belongs to.
  for (const auto& cell : ui.row_of(*node5_row)) EXPECT_EQ(cell.find("heartbeat lost"), std::string::npos);
}

TEST_F(SnifferPageTest, TheSdoViewShowsEachTransferAsOneRow) {
  sim::CanOpenNode server(sim.wire, {.node_id = 5});
  // The text has 8 bytes and the object below 12, both more than the 4 that fit an expedited SDO
  // transfer. Each therefore takes several frames on the wire, which the view must gather into one
  // row.
  server.dictionary().add(0x1008, 0, sim::DataType::VisibleString, sim::Access::Const, sim::text_bytes("PSU-3000"));
  server.dictionary().add(0x2000, 1, sim::DataType::OctetString, sim::Access::ReadWrite, sim::Bytes(12, 0));
  auto client = canopen_client::Node::create(sim.bus, {canopen_client::NodeSelector::Id{5}});
  ASSERT_TRUE(client);
  ui.frames(2, draw);
  ASSERT_TRUE(ui.click("SDO transfers", draw));

  const auto name = (*client)->read(0x1008, 0, 2s);
  ASSERT_TRUE(name) << fmt::format("{}", name.error());
  const std::vector<std::uint8_t> twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE((*client)->write(0x2000, 1, twelve, 2s));
  EXPECT_FALSE((*client)->read(0x3000, 0, 2s));  // no such object: the server aborts
  // The aborted read counts as ended too, so three calls give three transfers. The client calls
  // block this thread, so the page catches up on their frames only here.
  ASSERT_TRUE(draw_until([&] { return page->sniffer().analysis()->transfers.ended().size() == 3; }));

  struct Expected {
    const char* object;
    std::vector<std::string> cells;  // node, access, object, size, data, text, result (no duration)
  };
  // Cells with nothing to show are absent from a row: the write has no text cell for its bytes 01
  // to 0C, and the aborted read has neither data nor text. That gives 7, 6 and 5 cells.
  const Expected rows[] = {
      {"0x1008:00", {"5", "Read", "0x1008:00", "8", "50 53 55 2D 33 30 30 30", "PSU-3000", "Done"}},
      {"0x2000:01", {"5", "Write", "0x2000:01", "12", "01 02 03 04 05 06 07 08 09 0A 0B 0C", "Done"}},
      {"0x3000:00",
       {"5", "Read", "0x3000:00", "0",
        "Aborted by server: ObjectNotExists (0x06020000): object does not exist in the object dictionary"}},
  };
  // A long result may be cut at the column's edge: it must show at least the code.
  const auto same_cells = [](const std::vector<std::string>& shown, const std::vector<std::string>& expected) {
    // Checked first, so that the loop can index both lists with the same i.
    if (shown.size() != expected.size()) return false;
    for (std::size_t i = 0; i < shown.size(); ++i)
      if (shown[i] != expected[i] && !(shown[i].size() >= 40 && expected[i].starts_with(shown[i]))) return false;
    return true;
  };
  for (const auto& expected : rows) {
    EXPECT_EQ(ui.count(expected.object), 1u) << expected.object << "\n" << ui.dump();
    const auto anchor = ui.find(expected.object);
    ASSERT_TRUE(anchor) << ui.dump();
    auto cells = ui.row_of(*anchor);
    // One more than expected, for the duration in the last column: 8 cells for the first read, for
    // example. It varies from run to run, so only its unit is checked before it is removed.
    ASSERT_EQ(cells.size(), expected.cells.size() + 1) << expected.object;
    EXPECT_TRUE(cells.back().ends_with(" ms")) << cells.back();
    cells.pop_back();
    EXPECT_TRUE(same_cells(cells, expected.cells)) << expected.object << ": " << fmt::format("{}", fmt::join(cells, " | "));
  }
}

TEST_F(SnifferPageTest, AnOpenedTraceIsShownWholeWithTheSameFilter) {
  TempDir dir;
  const auto file = dir.path / "long.log";
  {
    // The inner scope closes the stream, which writes out its buffer before the page opens the
    // file.
    std::ofstream out(file);
    for (int i = 0; i < 5000; ++i) {
      // A hundred steps to the second: i = 4999 gives 1000 + 49 seconds and 99 * 10000
      // microseconds, written as 1049.990000. The PDO follows one microsecond later with i as its
      // data, low byte first.
      out << fmt::format("({}.{:06}) can0 705#05\n", 1000 + i / 100, (i % 100) * 10000);
      out << fmt::format("({}.{:06}) can0 181#{:02X}{:02X}\n", 1000 + i / 100, (i % 100) * 10000 + 1, i & 0xFF,
                         i >> 8);
    }
    // Must be counted as a line without a frame and must not stop the rest from loading.
    out << "not a frame\n";
  }
  dialog->answer = file;
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Open trace", draw));
  ASSERT_TRUE(draw_until([&] { return page->trace() != nullptr; })) << ui.dump();
  EXPECT_EQ(page->trace_rows().size(), 10000u) << "the whole file, not the newest 200";
  EXPECT_TRUE(ui.find_containing("10000 frames, 10000 shown, 1 lines without a frame")) << ui.dump();
  // Live traffic meanwhile goes on being taken but does not enter the trace's rows.
  sim.receive({frame(0x7E6, {0x01})});
  ui.frame(draw);
  EXPECT_EQ(page->trace_rows().size(), 10000u);

  page->filter_fields().kinds.fill(false);
  page->filter_fields().kinds[static_cast<std::size_t>(can_trace::MessageKind::Pdo)] = true;
  ASSERT_TRUE(ui.click("SYNC", draw));  // toggles SYNC on, which applies the fields
  // The file holds no SYNC frames, so switching that box on adds no rows, and the 5000 PDOs are
  // what remains.
  EXPECT_EQ(page->trace_rows().size(), 5000u);
  EXPECT_TRUE(ui.find_containing("10000 frames, 5000 shown")) << ui.dump();
  // The table follows the end: the last PDO (number 4999 = 0x1387) is on screen.
  EXPECT_TRUE(ui.find_containing("Node: 1 Pdo1 Produce 87 13")) << ui.dump();

  ASSERT_TRUE(ui.click("Back to the live bus", draw));
  EXPECT_EQ(page->trace(), nullptr);
  EXPECT_TRUE(ui.shows("Pause"));
}

TEST_F(SnifferPageTest, AMissingTraceSaysWhyAndKeepsTheLiveBus) {
  page->open_trace("/nonexistent/trace.log");
  // trace() is null both during loading and after a failure, so the wait has to be on
  // trace_loading().
  ASSERT_TRUE(draw_until([&] { return !page->trace_loading(); }));
  ui.frame(draw);
  EXPECT_EQ(page->trace(), nullptr);
  EXPECT_TRUE(ui.find_containing("Open { path: \"/nonexistent/trace.log\"")) << ui.dump();
  EXPECT_TRUE(ui.shows("Pause"));
}

}  // namespace
