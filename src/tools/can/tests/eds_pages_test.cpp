/*
 * Plays the user of the two EDS pages: draws a page frame by frame, clicks and types on the texts
 * found, then checks drawn text, navigation answers, captured log entries and frames sent on a
 * simulated bus. The selection page turns a path, a node id and a reading mode into a reader page,
 * handed over in a Push. The reader page queues requests for a worker and applies the outcomes
 * while it is drawn, so a check needs a frame after the event. Some tests hold the worker's
 * channel ends themselves and decide when an outcome arrives; others run the real worker against a
 * simulated CANopen node built from the same fixture file and draw frames until a deadline.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <cstdlib>

#include "canopen_client/bus.hpp"
#include "eds/eds.hpp"
#include "imgui_harness.hpp"
#include "logging/log.hpp"
#include "main/ui_context.hpp"
#include "sim/canopen_node.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"
#include "tools/can/eds_file_select.hpp"
#include "tools/can/eds_reader.hpp"
#include "sim_bus.hpp"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using peltagui::Navigation;
using peltagui::tools::can::Bytes;
using peltagui::tools::can::EdsReaderPage;
using peltagui::tools::can::EdsRequest;
using peltagui::tools::can::EdsResult;
using peltagui::tools::can::EdsSelectPage;
namespace can = peltagui::tools::can;

// Rows and simulated dictionary both come from this file, so editing it changes the expectations
// below, such as the 9 objects and the 9 readable entries.
const std::filesystem::path fixture = std::filesystem::path(PELTAGUI_SOURCE_DIR) / "src/tools/can/tests/eds_fixture.eds";
constexpr ImU32 yellow = IM_COL32(255, 255, 0, 255);
// The targets under which the two pages log; the log checks compare against them, so they must
// change together with the pages.
constexpr const char* reader_target = "peltagui::tools::can::eds_reader";
constexpr const char* select_target = "peltagui::tools::can::eds_file_select";
const logging::BuildInfo build{"0", "0", "0"};

// Answers each pick with the path the test chose (nothing: cancelled), at once or when released.
struct ChosenFileDialog final : peltagui::FileDialog {
  // Sent as it stands for each pick while hold is false, so one setting serves several picks.
  peltagui::FilePickResult answer;
  bool hold = false;
  std::vector<peltagui::FilePickRequest> requests;
  // Reply end of the last pick made while hold is set; the test answers through it. A further held
  // pick would replace it.
  std::optional<common::Sender<peltagui::FilePickResult>> held;

  peltagui::FilePick pick_file(peltagui::FilePickRequest request) override {
    requests.push_back(std::move(request));
    auto [reply, pick] = common::channel<peltagui::FilePickResult>();
    if (hold) {
      // Keeping the sender alive leaves the pick pending. If it were dropped here, the page would
      // see a closed channel instead of an open dialog.
      held = std::move(reply);
    } else {
      (void)reply.send(answer);
    }
    // pick names a part of the channel pair and not a local variable, so a plain return would try
    // to copy it; the move has to be written out.
    return std::move(pick);
  }
};

// A simulated node whose dictionary is built from an EDS: every entry with its type and access.
sim::DataType sim_type(eds::DataType type) {
  using K = eds::DataType::Kind;
  // Both string kinds become VisibleString, and a kind without a case of its own is held as raw
  // octets.
  switch (type.kind()) {
    case K::Boolean: return sim::DataType::Boolean;
    case K::Integer8: return sim::DataType::I8;
    case K::Integer16: return sim::DataType::I16;
    case K::Integer32: return sim::DataType::I32;
    case K::Integer64: return sim::DataType::I64;
    case K::Unsigned8: return sim::DataType::U8;
    case K::Unsigned16: return sim::DataType::U16;
    case K::Unsigned32: return sim::DataType::U32;
    case K::Unsigned64: return sim::DataType::U64;
    case K::Real32: return sim::DataType::F32;
    case K::Real64: return sim::DataType::F64;
    case K::VisibleString:
    case K::UnicodeString: return sim::DataType::VisibleString;
    default: return sim::DataType::OctetString;
  }
}

sim::Access sim_access(eds::AccessType access) {
  switch (access) {
    case eds::AccessType::Const: return sim::Access::Const;
    case eds::AccessType::ReadOnly: return sim::Access::ReadOnly;
    case eds::AccessType::WriteOnly: return sim::Access::WriteOnly;
    case eds::AccessType::ReadWrite: return sim::Access::ReadWrite;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // still warn when a new access type has no case.
  return sim::Access::ReadOnly;
}

// One virtual bus with the simulated node on one side and the client's Bus on the other, so a test
// can prepare or inspect the node directly and reach it through the client as well.
struct SimulatedDevice {
  static constexpr std::uint8_t node_id = 5;
  // Must stay the first of the three instance members: the node and the bus driver are both
  // initialised from it.
  std::shared_ptr<sim::VirtualBus> wire = std::make_shared<sim::VirtualBus>();
  sim::CanOpenNode node{wire, sim::NodeConfig{.node_id = node_id}};
  std::shared_ptr<canopen_client::Bus> bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(wire));

  // Uses EXPECT and a plain return because a fatal assertion cannot be used in a constructor. The
  // streamed file.error() is evaluated only when the check fails, so it is not touched after a
  // good load.
  explicit SimulatedDevice(const std::filesystem::path& path) {
    const auto file = eds::load(path);
    EXPECT_TRUE(file) << fmt::format("{}", file.error());
    if (!file) return;
    // Goes through the lists as mandatory, optional, manufacturer. An object listed twice is added
    // twice, and an object without entries adds nothing to the dictionary.
    for (const auto* list : {&file->mandatory_objects, &file->optional_objects, &file->manufacturer_objects})
      for (const auto& [index, object] : *list)
        for (const auto& [subindex, entry] : object.entries)
          node.dictionary().add(index, subindex, sim_type(entry.data_type), sim_access(entry.access));
  }
};

// Draws one page in a window filling the display, keeping its last answer.
struct PageDriver {
  // Has to be declared before context, which is initialised from it.
  peltagui::Services services;
  peltagui::UiContext context{services, build};
  peltagui::testing::ImGuiHarness ui;
  // Replaced only by an answer other than Stay and not reset between frames: finding Stay means no
  // frame so far has left the page, and a Push survives the frames drawn after it.
  Navigation answer = peltagui::nav::Stay{};

  std::function<void()> draw_of(peltagui::Page& page) {
    // Captures the driver and the page by reference, so neither may be moved or destroyed while
    // the returned function is still being called.
    return [this, &page] {
      // Position and size apply to the next Begin only and are therefore set in each frame.
      // Without the title bar the window's own name is not drawn as one more text, and
      // NoSavedSettings keeps an ini file from influencing the layout.
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
      Navigation now = page.show(context);
      if (!std::holds_alternative<peltagui::nav::Stay>(now)) answer = std::move(now);  // kept for the test
      ImGui::End();
    };
  }

  // The text on the same line as `row` (the row's label) and right of it.
  std::optional<peltagui::testing::DrawnText> in_row(std::string_view row, std::string_view text) const {
    const auto label = ui.find(row);
    if (!label) return std::nullopt;
    // Same line means vertical centres less than 4 pixels apart, which tolerates texts of unequal
    // height. The left edge must lie beyond the label's right edge: with a label ending at x =
    // 200, a button at x = 500 matches and the label itself cannot.
    for (const auto& t : ui.texts())
      if (t.text == text && t.min.x > label->max.x && std::abs(t.center().y - label->center().y) < 4.0f) return t;
    return std::nullopt;
  }
  // Searches the texts already gathered, so a frame must have been drawn since the row last
  // changed. Returns false without clicking when the row or the button is not there.
  bool click_in_row(std::string_view row, std::string_view button, const std::function<void()>& draw) {
    const auto target = in_row(row, button);
    if (!target) return false;
    ui.click_at(target->center(), draw);
    return true;
  }
  // Clicks into the row's value cell (the text field of a writable row) and types.
  void type_in_row(std::string_view row, std::string_view text, const std::function<void()>& draw) {
    const auto label = ui.find(row);
    // A failed ASSERT leaves only this helper; the calling test carries on with nothing typed.
    ASSERT_TRUE(label) << row << "\n" << ui.dump();
    // 400 pixels right of the label's left edge falls in the value column, so the offset depends
    // on the page's column widths. In a row without a field the click hits nothing and the typed
    // text goes nowhere, which the layout test relies on.
    ui.click_at(ImVec2(label->min.x + 400.0f, label->center().y), draw);
    ui.type(text, draw);
  }
  // The limit matters only on failure, since success returns after the first frame that satisfies
  // done. The generous default therefore costs nothing in a passing run.
  template <typename Pred>
  bool frames_until(Pred done, const std::function<void()>& draw, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The frame comes before the check because the page takes in worker outcomes while drawing;
      // without it done() could wait for a change that never reaches the page.
      ui.frame(draw);
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// Installs a capturing logger for the lifetime of the object. capture must come before scoped,
// which is built from it and is destroyed first.
struct Captured {
  std::shared_ptr<logging::CaptureLogger> capture = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scoped{capture};
};

// ---------------------------------------------------------------------------------------------
// The first page: file, node id, "Cargar".

TEST(EdsSelectPage, LoadIsOfferedOnlyOnceAFileIsChosen) {
  auto dialog = std::make_shared<ChosenFileDialog>();
  // A null bus is enough here because the test stops short of clicking "Cargar".
  EdsSelectPage page(nullptr, dialog);
  PageDriver d;
  const auto draw = d.draw_of(page);
  // Texts can be looked up only once something has been drawn, and ImGui settles some sizes only
  // in the second frame.
  d.ui.frames(2, draw);
  EXPECT_TRUE(d.ui.shows("Seleccionar archivo")) << d.ui.dump();
  EXPECT_TRUE(d.ui.shows("Node"));
  EXPECT_FALSE(d.ui.shows("Cargar"));

  // A cancelled dialog changes nothing.
  ASSERT_TRUE(d.ui.click("Seleccionar archivo", draw));
  // The dialog has already replied from inside pick_file; this frame gives the page a chance to
  // take the reply before the checks.
  d.ui.frame(draw);
  ASSERT_EQ(dialog->requests.size(), 1u);
  ASSERT_FALSE(dialog->requests[0].filters.empty());
  EXPECT_EQ(dialog->requests[0].filters[0].patterns.front(), "*.eds");
  EXPECT_FALSE(page.path_text());
  EXPECT_FALSE(d.ui.shows("Cargar"));

  // While the dialog is open the window keeps drawing and a second dialog is not opened.
  dialog->hold = true;
  ASSERT_TRUE(d.ui.click("Seleccionar archivo", draw));
  ASSERT_TRUE(d.ui.click("Seleccionar archivo", draw));
  // The count is the cancelled pick plus the held one. A third request would mean that the second
  // click had opened another dialog.
  EXPECT_EQ(dialog->requests.size(), 2u);
  EXPECT_FALSE(d.ui.shows("Cargar"));
  (void)dialog->held->send(fixture);
  d.ui.frames(2, draw);
  EXPECT_EQ(page.path_text(), fixture.string());
  EXPECT_TRUE(d.ui.find_containing(fixture.string())) << d.ui.dump();
  EXPECT_TRUE(d.ui.shows("Cargar"));
}

TEST(EdsSelectPage, NodeIdDragsWithinZeroTo255) {
  EdsSelectPage page(nullptr, nullptr);
  PageDriver d;
  const auto draw = d.draw_of(page);
  d.ui.frames(2, draw);
  EXPECT_EQ(page.node_id(), 1);
  // Looked up while the id is still 1; the drags below start from this position even after the
  // number has changed.
  const auto value = d.ui.find("1");
  ASSERT_TRUE(value) << d.ui.dump();
  ImGuiIO& io = ImGui::GetIO();
  const auto drag_to = [&](float dx) {
    d.ui.frames(40, draw);  // no double click: that would start text input
    io.MousePos = value->center();
    d.ui.frame(draw);
    io.MouseDown[0] = true;
    d.ui.frame(draw);
    for (int i = 1; i <= 10; ++i) {
      // Moves in ten equal steps with the button held, one frame each: for dx = 40 the cursor is
      // at +4, +8 and so on up to +40 pixels.
      io.MousePos = ImVec2(value->center().x + dx * static_cast<float>(i) / 10.0f, value->center().y);
      d.ui.frame(draw);
    }
    io.MouseDown[0] = false;
    d.ui.frame(draw);
  };
  drag_to(40.0f);  // 0.25 per pixel: about ten more
  // From 1, 40 pixels at 0.25 each lead to about 11. The band allows for the few pixels ImGui uses
  // up before it counts a movement as a drag.
  EXPECT_GE(page.node_id(), 8);
  EXPECT_LE(page.node_id(), 12);
  // 3000 pixels are worth 750 steps, far beyond the range, so the value has to stop at the end. A
  // value wrapping in eight bits would go from 11 to 761 and come out as 249.
  drag_to(3000.0f);
  EXPECT_EQ(page.node_id(), 255);
  drag_to(-3000.0f);
  EXPECT_EQ(page.node_id(), 0);
}

TEST(EdsSelectPage, NodeIdsOutside1To127AreRefusedWithoutAFrame) {
  Captured log;
  SimulatedDevice device(fixture);
  // Subscribed before the page exists, so a frame sent at any point of the test would be waiting
  // here.
  canopen_client::Listener sent = device.bus->subscribe_sent();
  EdsSelectPage page(device.bus, nullptr);
  page.set_path(fixture);
  PageDriver d;
  const auto draw = d.draw_of(page);
  d.ui.frames(2, draw);
  // The neighbours of the valid range, 0 below 1 and 128 above 127, and the largest value the byte
  // can hold.
  for (const std::uint8_t id : {std::uint8_t{0}, std::uint8_t{128}, std::uint8_t{255}}) {
    page.set_node_id(id);
    ASSERT_TRUE(d.ui.click("Cargar", draw)) << d.ui.dump();
    EXPECT_TRUE(std::holds_alternative<peltagui::nav::Stay>(d.answer)) << "node " << int{id};
    const auto shown = d.ui.find(fmt::format("InvalidNodeId({})", id));
    ASSERT_TRUE(shown) << d.ui.dump();
    EXPECT_EQ(shown->color, yellow);
  }
  // Empty is the answer of an open channel with nothing queued, so this also shows that the
  // listener was still connected.
  EXPECT_EQ(sent.try_recv().error(), common::RecvError::Empty) << "nothing was sent";
  // The highest valid id, tried on the same page, so the refusal left by 255 must be gone after
  // the load.
  page.set_node_id(127);
  ASSERT_TRUE(d.ui.click("Cargar", draw));
  EXPECT_TRUE(std::holds_alternative<peltagui::nav::Push>(d.answer));
  EXPECT_FALSE(page.error_text());
}

TEST(EdsSelectPage, AFileThatDoesNotLoadIsLoggedAndShownAndTheFirstPageStays) {
  Captured log;
  const auto broken = std::filesystem::path(::testing::TempDir()) / "eds_without_mandatory.eds";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // page reads it. The same form further down truncates the file and writes it anew.
  std::ofstream(broken) << "[OptionalObjects]\nSupportedObjects=0\n";
  auto dialog = std::make_shared<ChosenFileDialog>();
  dialog->answer = broken;
  EdsSelectPage page(nullptr, dialog);
  PageDriver d;
  const auto draw = d.draw_of(page);
  d.ui.frames(2, draw);
  ASSERT_TRUE(d.ui.click("Seleccionar archivo", draw));
  d.ui.frame(draw);
  ASSERT_TRUE(d.ui.click("Cargar", draw)) << d.ui.dump();
  EXPECT_TRUE(std::holds_alternative<peltagui::nav::Stay>(d.answer));
  EXPECT_TRUE(log.capture->contains(Level::Error, select_target, "NoMandatoryObjects"));
  const auto shown = d.ui.find("NoMandatoryObjects");
  ASSERT_TRUE(shown) << d.ui.dump();
  EXPECT_EQ(shown->color, yellow);
  EXPECT_TRUE(d.ui.shows("Cargar"));

  // A section listed but missing: the debug form carries the name in quotes.
  std::ofstream(broken) << "[MandatoryObjects]\nSupportedObjects=1\n1=0x1018\n[1018]\nParameterName=Identity\n"
                           "ObjectType=0x9\nSubNumber=2\n[1018sub0]\nParameterName=n\nObjectType=7\nDataType=5\n"
                           "AccessType=ro\n";
  // Empties the log so that the entry checked below can only come from the following load().
  log.capture->clear();
  EXPECT_EQ(page.load(), nullptr);
  // The object 0x1018 announces two subindices through SubNumber=2 but the text holds a section
  // for sub0 alone, so the search for the second one fails with the name "1018sub1".
  EXPECT_TRUE(log.capture->contains(Level::Error, select_target, "SubObjNotFound(\"1018sub1\")"));
  std::filesystem::remove(broken);
}

TEST(EdsSelectPage, LoadPushesTheReaderWithTheFileRows) {
  SimulatedDevice device(fixture);
  auto dialog = std::make_shared<ChosenFileDialog>();
  dialog->answer = fixture;
  EdsSelectPage page(device.bus, dialog);
  PageDriver d;
  const auto draw = d.draw_of(page);
  d.ui.frames(2, draw);
  ASSERT_TRUE(d.ui.click("Seleccionar archivo", draw));
  d.ui.frame(draw);
  ASSERT_TRUE(d.ui.click("Cargar", draw));
  auto* push = std::get_if<peltagui::nav::Push>(&d.answer);
  ASSERT_TRUE(push);
  // The Push inside d.answer owns the page; reader merely points to it and is valid until the
  // answer is replaced.
  auto* reader = dynamic_cast<EdsReaderPage*>(push->page.get());
  ASSERT_TRUE(reader);
  // Counts objects, not entries: 0x1018 is one despite its three entries, and 0x2005 is one
  // although it has none.
  EXPECT_EQ(reader->rows().size(), 9u);
  EXPECT_TRUE(page.path_text());  // the first page keeps its choices
}

// ---------------------------------------------------------------------------------------------
// Files the loading rules refuse: the tolerant reading, offered or chosen.

const std::filesystem::path tolerated = std::filesystem::path(PELTAGUI_SOURCE_DIR) / "libs/eds/tests/fixtures/access_words.eds";

TEST(EdsSelectPage, AStrictRefusalOffersTheTolerantReadingWithItsFindings) {
  Captured log;
  SimulatedDevice device(fixture);
  auto dialog = std::make_shared<ChosenFileDialog>();
  dialog->answer = tolerated;
  EdsSelectPage page(device.bus, dialog);
  PageDriver d;
  const auto draw = d.draw_of(page);
  d.ui.frames(2, draw);
  ASSERT_TRUE(d.ui.click("Seleccionar archivo", draw));
  d.ui.frame(draw);
  EXPECT_FALSE(d.ui.shows("Load tolerantly")) << "nothing offered before a refusal";
  ASSERT_TRUE(d.ui.click("Cargar", draw)) << d.ui.dump();
  d.ui.frame(draw);

  // The strict result first, as before: logged, shown in yellow, no page.
  EXPECT_TRUE(std::holds_alternative<peltagui::nav::Stay>(d.answer));
  EXPECT_TRUE(log.capture->contains(Level::Error, select_target, "InvalidAccess(\"1000\")"));
  const auto error = d.ui.find("InvalidAccess(\"1000\")");
  ASSERT_TRUE(error) << d.ui.dump();
  EXPECT_EQ(error->color, yellow);

  // Then what a tolerant reading accepts, finding by finding.
  const auto expected = eds::load_tolerant(tolerated);
  // The findings to look for come from reading the same file directly, so the test needs no copy
  // of the list and follows changes to the file.
  ASSERT_TRUE(expected);
  ASSERT_FALSE(expected->findings.empty());
  EXPECT_TRUE(d.ui.shows(fmt::format("A tolerant reading loads it with {} findings:", expected->findings.size())))
      << d.ui.dump();
  for (const auto& finding : expected->findings) EXPECT_TRUE(d.ui.shows(fmt::format("{}", finding))) << d.ui.dump();

  ASSERT_TRUE(d.ui.click("Load tolerantly", draw));
  auto* push = std::get_if<peltagui::nav::Push>(&d.answer);
  ASSERT_TRUE(push);
  auto* reader = dynamic_cast<EdsReaderPage*>(push->page.get());
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->findings(), expected->findings);
  // The four objects are 0x1000, 0x2000, 0x2001 and 0x2002.
  EXPECT_EQ(reader->rows().size(), 4u);
  EXPECT_FALSE(page.tolerant()) << "the offer does not tick the box";
}

TEST(EdsSelectPage, ATolerantRefusalIsShownInsteadOfTheOffer) {
  const auto broken = std::filesystem::path(::testing::TempDir()) / "eds_profile_only.eds";
  // Fails both readings for different reasons. The strict one stops at the first line, numbered 0,
  // because the text after the bracket keeps the line from ending in one; the tolerant one gets
  // past that and then finds no mandatory objects.
  std::ofstream(broken) << "[1000] ; no object lists\nParameterName=Device type\n";
  EdsSelectPage page(nullptr, nullptr);
  page.set_path(broken);
  PageDriver d;
  const auto draw = d.draw_of(page);
  d.ui.frames(2, draw);
  ASSERT_TRUE(d.ui.click("Cargar", draw));
  d.ui.frame(draw);
  EXPECT_TRUE(d.ui.shows("Text(\"line 0: Found opening bracket for section name but no closing bracket\")")) << d.ui.dump();
  const auto tolerant = d.ui.find("Tolerant reading: NoMandatoryObjects");
  ASSERT_TRUE(tolerant) << d.ui.dump();
  EXPECT_EQ(tolerant->color, yellow);
  EXPECT_FALSE(d.ui.shows("Load tolerantly"));

  // Choosing another file drops the offer of the last one.
  page.set_path(fixture);
  // The page is drawn again before looking, as the texts held until now still belong to the broken
  // file.
  d.ui.frame(draw);
  EXPECT_FALSE(d.ui.find_containing("Tolerant reading:")) << d.ui.dump();
  std::filesystem::remove(broken);
}

TEST(EdsSelectPage, TheTolerantBoxLoadsTolerantlyAtOnce) {
  SimulatedDevice device(fixture);
  EdsSelectPage page(device.bus, nullptr);
  page.set_path(tolerated);
  PageDriver d;
  const auto draw = d.draw_of(page);
  d.ui.frames(2, draw);
  ASSERT_TRUE(d.ui.click("Tolerant reading", draw)) << d.ui.dump();
  EXPECT_TRUE(page.tolerant());
  ASSERT_TRUE(d.ui.click("Cargar", draw));
  auto* push = std::get_if<peltagui::nav::Push>(&d.answer);
  ASSERT_TRUE(push) << d.ui.dump();
  auto* reader = dynamic_cast<EdsReaderPage*>(push->page.get());
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->findings().empty());
  EXPECT_FALSE(page.error_text());

  // A file that meets the rules reads the same either way, with nothing to mark.
  page.set_path(fixture);
  // Names the reading in each call, since the tolerant box is still ticked from the click above.
  const auto strict_page = page.load(eds::Reading::Strict);
  const auto tolerant_page = page.load(eds::Reading::Tolerant);
  ASSERT_TRUE(strict_page && tolerant_page);
  const auto& strict_rows = dynamic_cast<EdsReaderPage&>(*strict_page).rows();
  const auto& tolerant_rows = dynamic_cast<EdsReaderPage&>(*tolerant_page).rows();
  ASSERT_EQ(strict_rows.size(), tolerant_rows.size());
  for (const auto& [index, object] : tolerant_rows)
    for (const auto& [subindex, row] : object.entries) {
      EXPECT_TRUE(row.tolerances.empty()) << row.name;
      // at() throws for an index or subindex that the strict rows lack, so an entry found by only
      // the tolerant reading fails the test as well.
      EXPECT_EQ(strict_rows.at(index).entries.at(subindex).name, row.name);
    }
  EXPECT_TRUE(dynamic_cast<EdsReaderPage&>(*tolerant_page).findings().empty());
}

TEST(EdsRows, EntriesCarryTheFindingsThatTouchThem) {
  const auto file = eds::load_tolerant(tolerated);
  ASSERT_TRUE(file);
  const auto rows = can::build_rows(file->file, file->findings);
  // The last number is how many findings the entry must carry. The two entries of 0x2000 have one
  // each, which shows that a finding for one subindex does not spill over to its neighbour; 0x2002
  // has none.
  const struct {
    std::uint16_t index;
    std::uint8_t subindex;
    std::size_t tolerances;
  } cases[] = {{0x1000, 0, 1}, {0x2000, 0, 1}, {0x2000, 1, 1}, {0x2001, 0, 1}, {0x2002, 0, 0}};
  for (const auto& c : cases) {
    const auto& row = rows.at(c.index).entries.at(c.subindex);
    ASSERT_EQ(row.tolerances.size(), c.tolerances) << row.name;
    for (const auto& text : row.tolerances) {
      // Leaves the bracket open on purpose: "[2000" matches the section of the object itself and
      // also one such as "[2000sub1]".
      EXPECT_NE(text.find(fmt::format("[{:x}", c.index)), std::string::npos) << text;
    }
  }
  // An object-wide finding marks every entry of the object.
  eds::Finding object_wide{eds::Finding::Kind::SparseSubIndices, 3, "2000", "sparse", std::uint16_t{0x2000}, std::nullopt};
  // The finding has no subindex, which is what makes it apply to the whole object. Passing it
  // alone, without the file's own findings, lets the next line compare the complete list of texts.
  const auto marked = can::build_rows(file->file, {object_wide});
  for (const auto& [subindex, row] : marked.at(0x2000).entries) EXPECT_EQ(row.tolerances, std::vector<std::string>{"line 3 [2000]: sparse"});
  EXPECT_TRUE(marked.at(0x2001).entries.at(0).tolerances.empty());
}

TEST(EdsReaderPage, MarksTheRowsReadThanksToATolerance) {
  const auto file = eds::load_tolerant(tolerated);
  ASSERT_TRUE(file);
  // The test keeps requests.second and results.first until the end, so the page sees a worker that
  // is connected but silent, and no transfer runs.
  auto requests = common::channel<EdsRequest>();
  auto results = common::channel<can::EdsWorker::Outcome>();
  EdsReaderPage page(can::build_rows(file->file, file->findings),
                     std::make_unique<can::EdsWorker>(std::move(requests.first), std::move(results.second)),
                     file->findings);
  PageDriver d;
  const auto draw = d.draw_of(page);
  d.ui.frames(2, draw);
  EXPECT_TRUE(d.ui.shows(fmt::format("Read tolerantly: {} findings", file->findings.size()))) << d.ui.dump();
  for (const auto& finding : file->findings) EXPECT_TRUE(d.ui.shows(fmt::format("{}", finding))) << d.ui.dump();

  const auto marker = d.in_row("0x2001 0x00 Input status", "(!)");
  ASSERT_TRUE(marker) << d.ui.dump();
  EXPECT_FALSE(d.in_row("0x2002 0x00 Command", "(!)")) << "an entry read by the rules is not marked";
  EXPECT_TRUE(d.in_row("0x1000 0x00 Device type", "(!)")) << d.ui.dump();

  // Hovering the mark tells what was accepted.
  const std::string why = fmt::format("line {} [2001]: AccessType \"RwR\" read as \"rw\"", file->findings[3].line);
  // The text looked for assumes that the fourth finding is the one for 0x2001; reordering the
  // lines of the file would break that.
  EXPECT_EQ(d.ui.count(why), 1u) << "listed once, above the table";
  ImGui::GetIO().MousePos = marker->center();
  d.ui.frames(2, draw);
  EXPECT_EQ(d.ui.count(why), 2u) << d.ui.dump();
}

// ---------------------------------------------------------------------------------------------
// Rows.

TEST(EdsRows, LaterListsWinAndEveryEntryGetsAnEmptyRow) {
  eds::EdsFile file;
  const auto object = [](std::string name, eds::AccessType access, int entries) {
    eds::EdsObject o{std::move(name), eds::ObjectType::Record, {}};
    for (int s = 0; s < entries; ++s)
      o.entries[static_cast<std::uint8_t>(s)] = eds::EdsEntry{"e" + std::to_string(s), eds::ObjectType::Var,
                                                               eds::DataType::Unsigned8, access};
    return o;
  };
  // Index 0x1000 is in all three lists with 1, 2 and 3 entries and a different access each time,
  // so name, count and access tell which list won. 0x2000 is in a single list and must survive
  // beside it.
  file.mandatory_objects[0x1000] = object("mandatory", eds::AccessType::ReadOnly, 1);
  file.optional_objects[0x1000] = object("optional", eds::AccessType::ReadWrite, 2);
  file.optional_objects[0x2000] = object("kept", eds::AccessType::Const, 1);
  file.manufacturer_objects[0x1000] = object("manufacturer", eds::AccessType::WriteOnly, 3);
  const auto rows = can::build_rows(file);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at(0x1000).name, "manufacturer");
  ASSERT_EQ(rows.at(0x1000).entries.size(), 3u);
  const auto& row = rows.at(0x1000).entries.at(2);
  EXPECT_EQ(row.access, eds::AccessType::WriteOnly);
  EXPECT_EQ(row.index, 0x1000);
  EXPECT_EQ(row.subindex, 2);
  EXPECT_EQ(row.name, "e2");
  EXPECT_TRUE(row.value_text.empty());
  EXPECT_FALSE(row.error_text);
  EXPECT_EQ(rows.at(0x2000).name, "kept");
}

// The reader page on channels the test holds in place of the worker.
struct ReaderOnChannels : ::testing::Test {
  // First member and so destroyed last, which keeps the capture in place while the page is torn
  // down.
  Captured log;
  std::pair<common::Sender<EdsRequest>, common::Receiver<EdsRequest>> request_channel = common::channel<EdsRequest>();
  std::pair<common::Sender<can::EdsWorker::Outcome>, common::Receiver<can::EdsWorker::Outcome>> result_channel =
      common::channel<can::EdsWorker::Outcome>();
  // These are references into the pairs above and not further channel ends. Moving out of one
  // takes away the fixture's end, which is how a test makes the worker disappear.
  common::Receiver<EdsRequest>& requests = request_channel.second;
  common::Sender<can::EdsWorker::Outcome>& results = result_channel.first;
  std::unique_ptr<EdsReaderPage> page;
  PageDriver d;
  std::function<void()> draw;

  ReaderOnChannels() {
    auto file = eds::load(fixture);
    EXPECT_TRUE(file);
    // The worker receives the sending end for requests and the receiving end for outcomes. The
    // test keeps the two opposite ends and plays the part of the thread between them.
    page = std::make_unique<EdsReaderPage>(
        can::build_rows(*file),
        std::make_unique<can::EdsWorker>(std::move(request_channel.first), std::move(result_channel.second)));
    draw = d.draw_of(*page);
    d.ui.frames(2, draw);
  }

  // Drains the queue, so each call returns just the requests made since the previous call, oldest
  // first.
  std::vector<EdsRequest> sent() {
    std::vector<EdsRequest> out;
    while (auto r = requests.try_recv()) out.push_back(std::move(*r));
    return out;
  }
};

// The labels tell the two forms apart: a row carries index, subindex and name, as in "0x2000 0x00
// Setpoint", while a section header omits the subindex, as in "0x1018 Identity".
TEST_F(ReaderOnChannels, ObjectsWithOneEntryAreRowsAndOthersSections) {
  EXPECT_TRUE(d.ui.shows("0x2000 0x00 Setpoint")) << d.ui.dump();
  EXPECT_FALSE(d.ui.find_containing("0x2000 Setpoint"));
  EXPECT_TRUE(d.ui.shows("0x1018 Identity"));
  EXPECT_FALSE(d.ui.shows("0x1018 0x01 Vendor-ID"));  // closed at first
  EXPECT_TRUE(d.ui.shows("0x2005 Empty record"));
  EXPECT_EQ(d.ui.count("0x2100 0x00 Serial number"), 1u);  // listed twice, shown once

  ASSERT_TRUE(d.ui.click("0x1018 Identity", draw));
  for (const char* row : {"0x1018 0x00 Number of entries", "0x1018 0x01 Vendor-ID", "0x1018 0x02 Product code"})
    EXPECT_TRUE(d.ui.shows(row)) << row << "\n" << d.ui.dump();
  ASSERT_TRUE(d.ui.click("0x2005 Empty record", draw));
  EXPECT_TRUE(d.ui.shows("No entries")) << d.ui.dump();
}

TEST_F(ReaderOnChannels, RowLayoutFollowsTheAccess) {
  // The constant entry in the table lies inside this section and is not drawn until it is opened.
  ASSERT_TRUE(d.ui.click("0x1018 Identity", draw));
  struct Layout {
    const char* row;
    bool read;
    bool write;
    bool field;
  };
  const std::vector<Layout> layouts = {
      {"0x1018 0x00 Number of entries", true, false, false},  // const
      {"0x2003 0x00 Counter", true, false, false},             // ro
      {"0x2002 0x00 Command", false, true, true},              // wo
      {"0x2000 0x00 Setpoint", true, true, true},              // rw
  };
  for (const auto& l : layouts) {
    EXPECT_EQ(d.in_row(l.row, "Read").has_value(), l.read) << l.row << "\n" << d.ui.dump();
    EXPECT_EQ(d.in_row(l.row, "Write").has_value(), l.write) << l.row;
  }
  // Typing reaches a row's text only where the row has a field.
  for (const auto& l : layouts) {
    d.type_in_row(l.row, "42", draw);
    d.ui.frame(draw);
    EdsRequest::Read key{};
    // Finds the key by formatting each entry the way the page labels it, with four hex digits for
    // the index and two for the subindex: 0x2000, 0 and "Setpoint" give "0x2000 0x00 Setpoint".
    for (const auto& [index, object] : page->rows())
      for (const auto& [sub, entry] : object.entries)
        if (fmt::format("0x{:04X} 0x{:02X} {}", index, sub, entry.name) == l.row) key = {index, sub};
    EXPECT_EQ(page->row(key.index, key.subindex)->value_text == "42", l.field) << l.row;
  }
}

TEST_F(ReaderOnChannels, ReadAllQueuesEveryReadableEntryInOrder) {
  ASSERT_TRUE(d.ui.click("Read all", draw));
  const std::vector<std::pair<std::uint16_t, std::uint8_t>> expected = {
      {0x1018, 0}, {0x1018, 1}, {0x1018, 2}, {0x2000, 0}, {0x2001, 0},
      {0x2003, 0}, {0x2004, 0}, {0x2100, 0}, {0x6000, 0}};  // 0x2002 is write-only
  // The section 0x1018 is still closed, so its three reads show that the queue is built from the
  // rows and not from what is visible. 0x2005 has no entries and contributes nothing.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> got;
  for (const auto& r : sent()) {
    const auto* read = std::get_if<EdsRequest::Read>(&r.value);
    ASSERT_TRUE(read);
    got.emplace_back(read->index, read->subindex);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(ReaderOnChannels, TextsThatDoNotParseShowTheirErrorAndSendNothing) {
  struct Case {
    const char* row;
    const char* typed;
    const char* shown;
  };
  for (const Case& c : {Case{"0x2000 0x00 Setpoint", "300", "ParseIntError { kind: PosOverflow }"},
                        Case{"0x2000 0x00 Setpoint", "-1", "ParseIntError { kind: InvalidDigit }"},
                        Case{"0x2001 0x00 Gain", "1,5", "ParseFloatError { kind: Invalid }"}}) {
    // Setpoint takes one unsigned byte: 300 is above 255 and overflows, and the minus sign of -1
    // counts as an invalid digit. Gain expects a decimal point, so the comma makes the text
    // invalid.
    d.type_in_row(c.row, c.typed, draw);
    ASSERT_TRUE(d.click_in_row(c.row, "Write", draw)) << d.ui.dump();
    const auto shown = d.in_row(c.row, c.shown);
    ASSERT_TRUE(shown) << c.typed << "\n" << d.ui.dump();
    EXPECT_EQ(shown->color, yellow);
    EXPECT_TRUE(sent().empty()) << c.typed;
    // Empties both fields and draws once, so that the next case does not start with the text just
    // refused.
    page->row(0x2000, 0)->value_text.clear();
    page->row(0x2001, 0)->value_text.clear();
    d.ui.frame(draw);
  }
  // A text that parses is queued as its bytes and leaves the texts alone.
  d.type_in_row("0x2000 0x00 Setpoint", "255", draw);
  ASSERT_TRUE(d.click_in_row("0x2000 0x00 Setpoint", "Write", draw));
  const auto queued = sent();
  ASSERT_EQ(queued.size(), 1u);
  // The largest value one byte holds: 255 is queued as the single byte FF.
  EXPECT_EQ(queued[0], (EdsRequest{EdsRequest::Write{0x2000, 0, Bytes{0xFF}}}));
  EXPECT_EQ(page->row(0x2000, 0)->value_text, "255");
}

TEST_F(ReaderOnChannels, ResultsApplyInArrivalOrder) {
  (void)results.send(EdsResult{0x2000, 0, Bytes{5}});
  (void)results.send(EdsResult{0x2000, 0, canopen_client::ClientError{canopen_client::ClientError::SdoTimeout{0x2000, 0}}});
  (void)results.send(EdsResult{0x2100, 0, canopen_client::ClientError{canopen_client::ClientError::Timeout{}}});
  (void)results.send(EdsResult{0x2100, 0, EdsResult::Written{}});
  (void)results.send(EdsResult{0x6000, 0, Bytes{1, 0}});
  (void)results.send(EdsResult{0x6000, 0, Bytes{1, 2, 3, 4}});  // too long for an Unsigned16
  (void)results.send(EdsResult{0x2000, 1, Bytes{1}});           // no such row
  // One frame applies all seven outcomes in the order sent. For 0x2000 the value 5 comes first and
  // the time-out second, so the value stays and the error joins it; for 0x2100 the time-out comes
  // first and the Written after it clears the error.
  d.ui.frame(draw);
  EXPECT_EQ(page->row(0x2000, 0)->value_text, "5");
  EXPECT_EQ(page->row(0x2000, 0)->error_text, "No answer in time");
  EXPECT_FALSE(page->row(0x2100, 0)->error_text);
  // The bytes 1, 0 are little-endian for 1. The four-byte outcome after them does not fit the
  // type, so it is logged and the earlier value is kept.
  EXPECT_EQ(page->row(0x6000, 0)->value_text, "1");
  EXPECT_TRUE(log.capture->contains(
      Level::Error, reader_target, "Couldn't process result for (6000, 0) InvalidConversion(\"Invalid SDO u16 conversion\")"));
  EXPECT_TRUE(log.capture->contains(Level::Warn, reader_target, "Can't process (2000, 1)"));
  // A queue that is merely empty must not be taken for a worker that has gone.
  EXPECT_FALSE(log.capture->contains(Level::Error, reader_target, "Worker thread disconnected"));
}

TEST_F(ReaderOnChannels, AGoneWorkerIsLoggedEveryFrameAndRequestsFail) {
  { auto gone = std::move(results); }
  // The sender was moved into an object that died at the end of its block, so the page now finds
  // the outcome channel closed.
  d.ui.frames(2, draw);
  // Counts the entries, as contains() could not tell one message from one per frame.
  std::size_t disconnected = 0;
  for (const auto& e : log.capture->entries())
    if (e.level == Level::Error && e.target == reader_target && e.message == "Worker thread disconnected") ++disconnected;
  EXPECT_GE(disconnected, 2u);

  { auto gone = std::move(requests); }
  // The receiving end for requests has now gone the same way, so the send behind this click has
  // nowhere to go and must be reported, not ignored.
  ASSERT_TRUE(d.click_in_row("0x2000 0x00 Setpoint", "Read", draw));
  EXPECT_TRUE(log.capture->contains(Level::Error, reader_target, "Error sending to worker SendError { .. }"));
}

// ---------------------------------------------------------------------------------------------
// The reader with its worker against a simulated node built from the same EDS.

struct ReaderOnSimulatedNode : ::testing::Test {
  Captured log;
  // Declared before owner: members are destroyed in reverse order, so the page and its worker end
  // while the bus and the node still exist.
  SimulatedDevice device{fixture};
  std::unique_ptr<peltagui::Page> owner;
  EdsReaderPage* page = nullptr;
  PageDriver d;
  std::function<void()> draw;

  ReaderOnSimulatedNode() {
    // Answers get time enough on a loaded machine; the test of a time-out waits this long once.
    EdsSelectPage select(device.bus, nullptr, 2s);
    select.set_path(fixture);
    select.set_node_id(SimulatedDevice::node_id);
    // The selection page is gone when the constructor returns, so the reader must work without it.
    // owner keeps the page alive; page below is the same object seen as its concrete type.
    owner = select.load();
    page = dynamic_cast<EdsReaderPage*>(owner.get());
    if (page) draw = d.draw_of(*page);
  }
  void SetUp() override {
    // The constructor cannot stop a test, so the check is made here: a fatal failure in SetUp
    // skips the test body, which uses page without looking.
    ASSERT_TRUE(page);
    d.ui.frames(2, draw);
  }
  bool row_shows(std::string_view row, std::string_view text) {
    return d.frames_until([&] { return d.in_row(row, text).has_value(); }, draw);
  }
};

TEST_F(ReaderOnSimulatedNode, Real32WritesItsBytesAndReadsBack) {
  d.type_in_row("0x2001 0x00 Gain", "1.5", draw);
  ASSERT_TRUE(d.click_in_row("0x2001 0x00 Gain", "Write", draw)) << d.ui.dump();
  // 1.5 as a 32-bit float is 0x3FC00000, sent with the lowest byte first as 00 00 C0 3F. Waiting
  // for it also ensures that the write is finished before the read is requested.
  ASSERT_TRUE(d.frames_until([&] { return device.node.dictionary().value(0x2001, 0) == Bytes{0x00, 0x00, 0xC0, 0x3F}; },
                             draw));
  // Removes the typed text, so that a "1.5" seen later can only come from the read.
  page->row(0x2001, 0)->value_text.clear();
  d.ui.frame(draw);
  ASSERT_TRUE(d.click_in_row("0x2001 0x00 Gain", "Read", draw));
  EXPECT_TRUE(d.frames_until([&] { return page->row(0x2001, 0)->value_text == "1.5"; }, draw));
  EXPECT_TRUE(row_shows("0x2001 0x00 Gain", "1.5")) << d.ui.dump();
  EXPECT_FALSE(page->row(0x2001, 0)->error_text);
}

TEST_F(ReaderOnSimulatedNode, ATimeOutShowsInYellowUntilALaterReadSucceeds) {
  // Eight bytes FF are -1 in a signed 64-bit entry, the text expected from the second read.
  device.node.dictionary().set(0x2003, 0, Bytes(8, 0xFF));
  // Only the next answer is lost: the first read runs into its time limit and the second one gets
  // through.
  device.node.drop_answers(1);
  ASSERT_TRUE(d.click_in_row("0x2003 0x00 Counter", "Read", draw));
  ASSERT_TRUE(row_shows("0x2003 0x00 Counter", "No answer in time")) << d.ui.dump();
  EXPECT_EQ(d.in_row("0x2003 0x00 Counter", "No answer in time")->color, yellow);

  ASSERT_TRUE(d.click_in_row("0x2003 0x00 Counter", "Read", draw));
  EXPECT_TRUE(row_shows("0x2003 0x00 Counter", "-1")) << d.ui.dump();
  EXPECT_FALSE(d.ui.find_containing("No answer"));
}

// Each row says what its transfer did, next to its buttons: "Reading ..." while under way, then
// "Read" or "Written" for a moment, or the refusal in words; typing a new value takes the
// earlier outcome away.
TEST_F(ReaderOnChannels, EachRowShowsItsTransferUnderWayAndItsOutcome) {
  ASSERT_TRUE(d.click_in_row("0x2000 0x00 Setpoint", "Read", draw));
  // Takes the request off the queue without replying, which leaves the row's transfer under way
  // until the test sends an outcome.
  ASSERT_EQ(sent().size(), 1u);
  d.ui.frame(draw);
  EXPECT_TRUE(d.in_row("0x2000 0x00 Setpoint", "Reading ...")) << d.ui.dump();
  (void)results.send(EdsResult{0x2000, 0, Bytes{9}});
  d.ui.frame(draw);
  EXPECT_TRUE(d.in_row("0x2000 0x00 Setpoint", "Read")) << d.ui.dump();
  EXPECT_FALSE(d.in_row("0x2000 0x00 Setpoint", "Reading ..."));

  d.type_in_row("0x2000 0x00 Setpoint", "7", draw);
  ASSERT_TRUE(d.click_in_row("0x2000 0x00 Setpoint", "Write", draw));
  ASSERT_EQ(sent().size(), 1u);
  d.ui.frame(draw);
  EXPECT_TRUE(d.in_row("0x2000 0x00 Setpoint", "Writing ...")) << d.ui.dump();
  (void)results.send(EdsResult{0x2000, 0,
                               canopen_client::ClientError{canopen_client::ClientError::SdoError{
                                   0x2000, 0, canopen::AbortCode::Kind::ValueTooHigh}}});
  d.ui.frame(draw);
  const auto refused = d.in_row("0x2000 0x00 Setpoint", "Refused: value too high (abort code 06090031)");
  ASSERT_TRUE(refused) << d.ui.dump();
  EXPECT_EQ(refused->color, yellow);

  d.type_in_row("0x2000 0x00 Setpoint", "1", draw);
  EXPECT_FALSE(page->row(0x2000, 0)->error_text) << "a new input clears the refusal of the earlier one";
  EXPECT_FALSE(d.ui.find_containing("Refused")) << d.ui.dump();
}

TEST_F(ReaderOnSimulatedNode, ReadAllFillsTheRowsIncludingTheTimeOfDay) {
  // The time of day is four bytes of milliseconds since midnight followed by two bytes of days
  // since 1 January 1984, lowest byte first. Zero milliseconds and day 1 give midnight on 2
  // January 1984.
  device.node.dictionary().set(0x2004, 0, Bytes{0, 0, 0, 0, 1, 0});
  device.node.dictionary().set(0x2000, 0, Bytes{200});
  // Lowest byte first this is 0x12345678, or 305419896 in decimal.
  device.node.dictionary().set(0x1018, 1, Bytes{0x78, 0x56, 0x34, 0x12});
  ASSERT_TRUE(d.ui.click("Read all", draw));
  // Reads are carried out in queue order, so once 0x2004 shows its time, 0x1018 and 0x2000 before
  // it are in as well and can be checked without another wait.
  ASSERT_TRUE(row_shows("0x2004 0x00 Clock", "1984-01-02 00:00:00.000")) << d.ui.dump();
  EXPECT_TRUE(row_shows("0x2000 0x00 Setpoint", "200"));
  EXPECT_EQ(page->row(0x1018, 1)->value_text, "305419896");
  EXPECT_FALSE(page->row(0x2002, 0)->error_text);  // write-only: not read
}

// The uploads the client started on node 5 (SDO initiate-upload requests), as the bus copied
// them to a sent-frame listener.
std::size_t reads_sent(canopen_client::Listener& sent) {
  // The top three bits of an SDO request's first byte hold the command: 0x40 >> 5 is 2, the start
  // of an upload. Requests to node 5 travel under the id 0x605.
  constexpr std::uint8_t initiate_upload = 2;
  std::size_t count = 0;
  // Empties the listener, so a second call counts only later frames. The length is tested before
  // data[0] is used, which keeps frames without data out.
  while (auto frame = sent.try_recv())
    if (frame->id == 0x600U + SimulatedDevice::node_id && frame->len > 0 && (frame->data[0] >> 5U) == initiate_upload)
      ++count;
  return count;
}

TEST(EdsReaderWorker, GoingBackDropsTheQueuedReads) {
  SimulatedDevice device(fixture);
  canopen_client::Listener sent = device.bus->subscribe_sent();
  auto node = canopen_client::Node::create(device.bus, canopen_client::NodeSelector{canopen_client::NodeSelector::Id{5}});
  ASSERT_TRUE(node);
  auto page = EdsReaderPage::start(can::build_rows(*eds::load(fixture)), *node, 300ms);
  // More than the nine reads that can follow, so no answer slips through during the test.
  device.node.drop_answers(100);  // a node that stopped answering
  // A second listener for the wait below: receiving on sent would take away the very frame that is
  // counted at the end.
  canopen_client::Listener first = device.bus->subscribe_sent();
  page->send(page->read_all_requests());
  // Without this wait the page could be destroyed before its worker had sent anything, and the
  // count would be 0 instead of 1.
  ASSERT_TRUE(first.recv_until(std::chrono::steady_clock::now() + 10s)) << "the first read never left";
  // Comes before the count, so that a queued read sent during the shutdown would be counted too.
  page.reset();
  EXPECT_EQ(reads_sent(sent), 1u) << "only the read under way was sent, not the eight queued behind it";
}

TEST(EdsReaderWorker, CarriesOutRequestsInOrderOverItsNode) {
  SimulatedDevice device(fixture);
  auto node = canopen_client::Node::create(device.bus, canopen_client::NodeSelector{canopen_client::NodeSelector::Id{5}});
  ASSERT_TRUE(node);
  can::EdsWorker worker(reader_target, can::EdsTransfers(*node, 1000ms));
  device.node.dictionary().set(0x6000, 0, Bytes{0x34, 0x12});
  ASSERT_TRUE(worker.post(EdsRequest{EdsRequest::Read{0x6000, 0}}));
  ASSERT_TRUE(worker.post(EdsRequest{EdsRequest::Write{0x2000, 0, Bytes{7}}}));
  ASSERT_TRUE(worker.post(EdsRequest{EdsRequest::Write{0x6000, 0, Bytes{1, 0}}}));  // read-only: refused
  std::vector<EdsResult> got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    if (auto outcome = worker.try_take()) {
      // There are two layers: the optional tells whether an outcome has arrived, and the outcome
      // inside tells whether it carries a result. Hence the double dereference below.
      ASSERT_TRUE(*outcome);
      got.push_back(std::move(**outcome));
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<Bytes>(got[0].outcome), (Bytes{0x34, 0x12}));
  EXPECT_TRUE(std::holds_alternative<EdsResult::Written>(got[1].outcome));
  // The error text prints the index in decimal: 24576 is 0x6000.
  EXPECT_EQ(fmt::format("{}", std::get<canopen_client::ClientError>(got[2].outcome)),
            "SdoError { index: 24576, subindex: 0, reason: AttemptWriteReadOnly }");
  EXPECT_EQ(device.node.dictionary().value(0x2000, 0), Bytes{7});
}

// "Read all" on a node that answers the first three reads and holds the fourth (0x2000) until the
// gate opens. Each transfer may take a minute, so a held answer is late, not lost.
struct ReadAllOnAHeldNode : ::testing::Test {
  Captured log;
  SimulatedDevice device{fixture};
  std::shared_ptr<can::testing::AnswerGate> gate = std::make_shared<can::testing::AnswerGate>();
  canopen_client::Listener sent = device.bus->subscribe_sent();
  std::unique_ptr<EdsReaderPage> page;
  // Works through declaration order. Members are destroyed in reverse, so this must stay below
  // page; placed above it, the page would be destroyed with the gate still shut.
  struct Opener {
    std::shared_ptr<can::testing::AnswerGate> gate;
    ~Opener() { gate->release(); }  // before the page goes, so a held transfer always ends
  } opener{gate};
  PageDriver d;
  std::function<void()> draw;

  ReadAllOnAHeldNode() {
    // Registers the entry again over the one built from the file, now with a callback that blocks
    // on the gate and then answers 7. The lambda owns a share of the gate, so the gate lives as
    // long as the callback does.
    device.node.dictionary().add(0x2000, 0, sim::DataType::U8, sim::Access::ReadWrite, {},
                                 {.on_read = [held = gate]() -> tl::expected<Bytes, canopen::AbortCode> {
                                   held->wait();
                                   return Bytes{7};
                                 }});
    auto node = canopen_client::Node::create(device.bus, canopen_client::NodeSelector{canopen_client::NodeSelector::Id{5}});
    EXPECT_TRUE(node);
    page = EdsReaderPage::start(can::build_rows(*eds::load(fixture)), *node, 60s);
    draw = d.draw_of(*page);
  }
  void read_all_until_held() {
    d.ui.frames(2, draw);
    ASSERT_TRUE(d.ui.click("Read all", draw));
    // The three finished reads are the subindices of 0x1018, and 0x2000 is next. Waiting for
    // exactly 3 cannot miss its moment, because the fourth read is unable to finish while the gate
    // is shut.
    ASSERT_TRUE(d.frames_until([&] { return page->progress().requests_done == 3; }, draw)) << d.ui.dump();
  }
};

TEST_F(ReadAllOnAHeldNode, ShowsItsProgressUntilTheLastReadIsIn) {
  d.ui.frames(2, draw);
  EXPECT_FALSE(d.ui.find_containing(" / 9")) << "no bar before any work";
  read_all_until_held();
  d.ui.frame(draw);
  const auto bar = d.ui.find("3 / 9");
  ASSERT_TRUE(bar) << d.ui.dump();
  EXPECT_GT(bar->min.x, d.ui.find("Read all")->max.x) << "beside the button";
  EXPECT_TRUE(page->busy());
  // The read under way may add a part of its own ninth, so the fraction lies from 3/9, about 0.33,
  // up to but not including 4/9, about 0.44.
  EXPECT_GE(page->progress().fraction(), 3.0f / 9.0f);
  EXPECT_LT(page->progress().fraction(), 4.0f / 9.0f);

  gate->release();
  ASSERT_TRUE(d.frames_until([&] { return !page->busy(); }, draw));
  // The frame in which busy() turned false may have drawn the bar before that, so the texts are
  // gathered once more.
  d.ui.frame(draw);
  EXPECT_FALSE(d.ui.find_containing(" / 9")) << "the bar goes with the work\n" << d.ui.dump();
  EXPECT_EQ(page->row(0x2000, 0)->value_text, "7");
  EXPECT_EQ(reads_sent(sent), 9u);
}

// A node that holds its answer (or never answers) does not hold the page: "Cancel" beside the
// progress ends the read under way and drops the queued ones at once, and the page reads again.
TEST_F(ReadAllOnAHeldNode, CancelEndsReadAllAtOnce) {
  read_all_until_held();
  d.ui.frame(draw);
  EXPECT_TRUE(d.in_row("0x2000 0x00 Setpoint", "Reading ...")) << d.ui.dump();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.ui.click("Cancel", draw)) << d.ui.dump();
  ASSERT_TRUE(d.frames_until([&] { return !page->busy(); }, draw));
  // The gate is still shut and a transfer may last 60 seconds, so ending within 5 can only be the
  // work of the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  d.ui.frame(draw);
  EXPECT_FALSE(d.ui.shows("Cancel")) << "the button goes with the work";
  EXPECT_EQ(page->row(0x2000, 0)->error_text, "Cancelled");
  EXPECT_EQ(page->row(0x2003, 0)->error_text, "Cancelled") << "queued behind it";
  EXPECT_FALSE(page->row(0x1018, 1)->error_text) << "read before the cancel";
  EXPECT_EQ(reads_sent(sent), 4u) << "nothing after the read under way";

  // The node's answer to the cancelled read is still waiting at the gate, which has to open before
  // the node is asked again.
  gate->release();
  device.node.dictionary().set(0x2003, 0, Bytes(8, 0xFF));
  ASSERT_TRUE(d.click_in_row("0x2003 0x00 Counter", "Read", draw));
  EXPECT_TRUE(d.frames_until([&] { return page->row(0x2003, 0)->value_text == "-1"; }, draw));
}

TEST_F(ReadAllOnAHeldNode, GoingBackMidwayReturnsAtOnce) {
  read_all_until_held();
  const auto start = std::chrono::steady_clock::now();
  // The read is still held here, so the destructor has to abandon it and not wait for its end.
  // From now on draw refers to a destroyed page and must not be called.
  page.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(reads_sent(sent), 4u) << "nothing after the read under way";
}

}  // namespace

namespace {

// The GTK dialog runs on its own thread; closing the service while a dialog is open must close the
// dialog and end that thread (run under an X server, for example xvfb-run; skipped without one).
TEST(NativeFileDialog, ClosingTheServiceClosesAnOpenDialog) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: run under xvfb-run to exercise the GTK dialog";
  const auto home = std::filesystem::path(::testing::TempDir()) / "gtk_home";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);  // GTK writes its recent files under HOME
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  // Created after the two variables are set, because GTK takes its directories from the
  // environment. The changed values stay in force for the rest of the test process.
  auto dialog = peltagui::make_native_file_dialog();
  auto pick = dialog->pick_file({"Prueba", {{"EDS (*.eds)", {"*.eds"}}}});
  // A Timeout shows that the pick is still pending; a dialog that had failed to open would have
  // replied or closed the channel by now.
  const auto early = pick.recv_for(500ms);
  ASSERT_FALSE(early.has_value()) << "the dialog stays open";
  EXPECT_EQ(early.error(), common::RecvError::Timeout);
  // Closing waits for GTK's own work under way (starting GTK, building the chooser), which takes
  // about a second here and several times that on a loaded machine; an open dialog that was never
  // closed would hold it for ever.
  const auto start = std::chrono::steady_clock::now();
  dialog.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  const auto answer = pick.recv_for(10s);
  // Accepts either ending: no answer comes through the channel, or an answer comes that holds no
  // file.
  EXPECT_TRUE(!answer || !answer->has_value()) << "a closed dialog chooses nothing";
}

}  // namespace
