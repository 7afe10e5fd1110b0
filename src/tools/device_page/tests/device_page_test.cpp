/*
 * Checks the parts a device page is built from: the text of record words and limits, the record
 * editor's copy, panel widths, the JSON tree and the pin grid. Pure functions are run over tables
 * of cases. Drawn widgets go through `ImGuiHarness`: a `draw` lambda fills the display with one
 * window, the harness runs it for some frames, and the test then looks up the drawn text or clicks
 * on it. Results of a click are kept in a variable outside the lambda, since the lambda runs again
 * on other frames.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "imgui_harness.hpp"
#include "tools/device_page/json_tree.hpp"
#include "tools/device_page/panels.hpp"
#include "tools/device_page/record_editor.hpp"
#include "tools/device_page/widgets.hpp"

namespace {

namespace dp = peltagui::tools::device_page;
using device_common::ConfigEntry;
using device_common::Json;
using device_common::Variable;
using device_common::WordType;

// Records hold floats as raw 32-bit words, so expected values are built from the same bits.
std::uint32_t f32(float value) { return std::bit_cast<std::uint32_t>(value); }

// The same word reads differently by type: 0xFFFFFFFF is 4294967295 as U32 and -1 as I32.
TEST(RecordValues, WordsAreShownAsTheirVariableType) {
  struct Case {
    std::uint32_t word;
    WordType type;
    const char* text;
  };
  const Case cases[] = {
      {f32(48.0f), WordType::F32, "48"},          {f32(0.25f), WordType::F32, "0.25"},
      {f32(0.1f), WordType::F32, "0.1"},          {f32(-1.5e-7f), WordType::F32, "-1.5e-07"},
      {0xFFFFFFFF, WordType::U32, "4294967295"},  {0xFFFFFFFF, WordType::I32, "-1"},
      {0x80000000, WordType::I32, "-2147483648"}, {7, WordType::Bits, "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(dp::word_text(c.word, c.type), c.text) << c.text;
}

// An entry is value, default, min, max. The value is 0 in these cases and does not appear in the
// tooltip; a limit that is absent gives no line. The default is formatted by type, so 0xFFFFFF9C
// shows as -100 for I32.
TEST(RecordValues, TooltipListsTheLimitsTheDeviceGives) {
  struct Case {
    ConfigEntry entry;
    WordType type;
    const char* text;
  };
  const Case cases[] = {
      {{0, f32(54.0f), f32(40.0f), f32(60.0f)}, WordType::F32, "default: 54\nmin: 40\nmax: 60"},
      {{0, 125, std::nullopt, 1000}, WordType::U32, "default: 125\nmax: 1000"},
      {{0, 125, 10, std::nullopt}, WordType::U32, "default: 125\nmin: 10"},
      {{0, 0xFFFFFF9C, std::nullopt, std::nullopt}, WordType::I32, "default: -100"},
  };
  for (const auto& c : cases) EXPECT_EQ(dp::limits_tooltip(c.entry, c.type), c.text);
}

TEST(RecordValues, BitsOfAWord) {
  EXPECT_EQ(dp::with_bit(0, 0, true), 1u);
  EXPECT_EQ(dp::with_bit(dp::with_bit(dp::with_bit(0, 0, true), 1, true), 2, true), 7u);
  // 7 is 0b111; clearing bit 1 leaves 0b101, which is 5.
  EXPECT_EQ(dp::with_bit(7, 1, false), 5u);
  EXPECT_EQ(dp::with_bit(0x80000000, 31, false), 0u);
  // Shifting a 32-bit word by 32 or more is undefined in C++, so an index past 31 has to be caught
  // before the shift; here and for bit 40 below.
  EXPECT_EQ(dp::with_bit(5, 32, true), 5u) << "a bit beyond the word changes nothing";
  EXPECT_TRUE(dp::bit_of(5, 2));
  EXPECT_FALSE(dp::bit_of(5, 1));
  EXPECT_FALSE(dp::bit_of(0xFFFFFFFF, 40));
}

// `RecordLayout` keeps only a span of this table, so it must outlive the editors; a variable's
// index is its address in the rows.
constexpr Variable variables[] = {{"a", WordType::F32}, {"b", WordType::U32}, {"flags", WordType::Bits}};

// A record as the device object caches it; `read`: its values came from the device.
device_common::EntryRecord<3> record(std::uint32_t a, std::uint32_t b, std::uint32_t flags, bool read = true) {
  device_common::EntryRecord<3> out;
  // Defaults are 0 and no limits are given, so only the values and `values_read` matter to these
  // tests.
  out.entries = {{{a, 0, {}, {}}, {b, 0, {}, {}}, {flags, 0, {}, {}}}};
  out.values_read = read;
  return out;
}

// What the user edited stays; everything else follows the device, down to single bits.
TEST(RecordEditor, CopyKeepsTheUsersEditsAndFollowsTheDeviceElsewhere) {
  // F0 and F1 are two bits of the one word at address 2, which lets the test edit one flag while
  // the other bits follow the device.
  dp::RecordEditor editor({variables, {{"", {{"A", 0}, {"B", 1}, {"F0", 2, 0}, {"F1", 2, 1}}}}});
  EXPECT_FALSE(editor.copy());
  EXPECT_FALSE(editor.set_word(0, 1)) << "nothing to edit before the device's values came";
  editor.follow(device_common::EntryRecord<3>{});  // the cache before any read: zeros
  EXPECT_FALSE(editor.copy()) << "values the device never returned fill nothing";
  EXPECT_FALSE(editor.values<3>());

  // The first record that was really read fills the whole copy.
  editor.follow(record(f32(1.0f), 10, 0));
  ASSERT_TRUE(editor.copy());
  EXPECT_EQ(*editor.copy(), (std::vector<std::uint32_t>{f32(1.0f), 10, 0}));

  EXPECT_TRUE(editor.set_word(1, 99));
  EXPECT_TRUE(editor.set_bit(2, 1, true));
  EXPECT_FALSE(editor.set_word(3, 1)) << "outside the record";
  // For the flags the edited mask is 0b10 and the device now has 0b100, so the copy becomes 0b110,
  // which is 6.
  editor.follow(record(f32(2.0f), 20, 4));  // a later read of the device
  EXPECT_EQ(*editor.copy(), (std::vector<std::uint32_t>{f32(2.0f), 99, 6}))
      << "A and flag 2 follow the device; B and flag 1 stay as edited";

  // Written: the edits are the device's now and follow it again, but an edit made while the
  // write was under way stays.
  const std::vector<std::uint32_t> sent{f32(2.0f), 99, 6};
  // Differs from the 2.0 in `sent`, so `written` must not take this word as settled.
  EXPECT_TRUE(editor.set_word(0, f32(3.0f)));
  editor.written(sent);
  // The device returns 7 and 0 rather than the 99 and 6 just sent, which shows that those words
  // follow it again; the 3.0 edit holds against its 2.0.
  editor.follow(record(f32(2.0f), 7, 0));
  EXPECT_EQ(*editor.copy(), (std::vector<std::uint32_t>{f32(3.0f), 7, 0}));
}

TEST(RecordEditor, DrawsRowsWithCurrentValuesAndSetReportsTheClick) {
  peltagui::testing::ImGuiHarness ui;
  dp::RecordEditor editor({variables, {{"Section", {{"A", 0}, {"B", 1}, {"F0", 2, 0}, {"F1", 2, 1}}}}});
  const auto device = record(f32(2.5f), 42, 1);
  editor.follow(device);
  // Latches the click, because `editor.draw` returns true only in the frame of the click and the
  // lambda may run in more frames than that.
  bool set = false;
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("editor", nullptr, ImGuiWindowFlags_NoDecoration);
    // `editor.draw` stands first in the `||`; the other way round, the editor would no longer be
    // drawn once `set` is true.
    set = editor.draw("record", device.entries) || set;
    ImGui::End();
  };
  ui.frames(2, draw);
  // The device's flags word is 1, so F0 shows "true" and F1 "false".
  for (const char* text : {"Section", "• A", "• B", "• F0", "• F1", "2.5", "42", "true", "false"})
    EXPECT_TRUE(ui.shows(text)) << text << "\n" << ui.dump();
  EXPECT_FALSE(ui.shows(dp::not_read_text));
  EXPECT_FALSE(set);
  ASSERT_TRUE(ui.click("Set", draw));
  EXPECT_TRUE(set);
}

TEST(RecordEditor, UnreadRecordDisablesSetAndSaysWhy) {
  peltagui::testing::ImGuiHarness ui;
  dp::RecordEditor editor({variables, {{"Section", {{"A", 0}, {"B", 1}}}}});
  auto device = record(0, 0, 0, false);  // the first read failed
  bool set = false;
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("editor", nullptr, ImGuiWindowFlags_NoDecoration);
    // Followed inside the frame, as `show` does, so that replacing `device` further down reaches
    // the editor at the next draw.
    editor.follow(device);
    set = editor.draw("record", device.entries) || set;
    ImGui::End();
  };
  ui.frames(2, draw);
  EXPECT_TRUE(ui.shows(dp::not_read_text)) << ui.dump();
  EXPECT_FALSE(ui.shows("• A")) << "no rows of zeros to edit";
  // The click must find the button for the next check to mean anything: "Set" is still drawn while
  // disabled.
  ASSERT_TRUE(ui.click("Set", draw));
  EXPECT_FALSE(set) << "a disabled Set reports no click";
  ui.frame(draw);  // the mouse rests on the button
  EXPECT_TRUE(ui.find_containing("has not returned these values")) << ui.dump();

  // The same editor recovers without being rebuilt: its first filled copy comes from this record.
  device = record(f32(1.0f), 5, 0);  // read at last
  ui.frames(2, draw);
  EXPECT_FALSE(ui.shows(dp::not_read_text));
  ASSERT_TRUE(ui.click("Set", draw));
  EXPECT_TRUE(set);
  EXPECT_EQ(*editor.copy(), (std::vector<std::uint32_t>{f32(1.0f), 5, 0}));
}

TEST(Panels, WidthsFollowTheirFractionsWithinTheirRanges) {
  // Each triple is the default, lowest and highest fraction. `side` is a fraction of the whole
  // width unless `side_of_rest` is set, when it is one of what the left panel leaves.
  const dp::PanelSpec beside{.left = {0.3f, 0.2f, 0.4f}, .side = {0.35f, 0.35f, 0.8f}};
  const dp::PanelSpec of_rest{.left = {0.3f, 0.2f, 0.4f}, .side = {0.35f, 0.35f, 0.8f}, .side_of_rest = true};
  struct Case {
    const dp::PanelSpec* spec;
    float left;
    float side;
    dp::PanelWidths expected;
  };
  // With a total of 1000, the third case limits 0.5 to 0.4, giving 400, and 0.9 to 0.8, giving
  // 800, of which only 600 are left, so the central panel gets 0. In the last, 0.8 of the
  // remaining 600 is 480, leaving 120.
  const Case cases[] = {
      {&beside, 0.3f, 0.35f, {300, 350, 350}},
      {&beside, 0.1f, 0.1f, {200, 350, 450}},   // below the ranges
      {&beside, 0.5f, 0.9f, {400, 600, 0}},     // above: the side panel takes what is left
      {&of_rest, 0.3f, 0.35f, {300, 245, 455}},  // 0.35 of the 700 left
      {&of_rest, 0.4f, 0.8f, {400, 480, 120}},
  };
  for (const auto& c : cases) {
    const auto w = dp::panel_widths(*c.spec, c.left, c.side, 1000.0f);
    EXPECT_NEAR(w.left, c.expected.left, 0.01f);
    EXPECT_NEAR(w.side, c.expected.side, 0.01f);
    EXPECT_NEAR(w.central, c.expected.central, 0.01f);
  }
  // A negative total, as a very small window could give, must not produce widths that add up to
  // anything but zero.
  const auto none = dp::panel_widths(beside, 0.3f, 0.35f, -5.0f);
  EXPECT_EQ(none.left + none.side + none.central, 0.0f);
}

TEST(Panels, DrawnAtTheirDefaultWidthsAndDraggedOnlyWithinRange) {
  peltagui::testing::ImGuiHarness ui;
  dp::ThreePanels panels({.left = {0.3f, 0.2f, 0.4f}, .side = {0.35f, 0.35f, 0.8f}});
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("panels", nullptr, ImGuiWindowFlags_NoDecoration);
    panels.draw([] { ImGui::TextUnformatted("left side"); }, [] { ImGui::TextUnformatted("middle side"); },
                [] { ImGui::TextUnformatted("central side"); });
    ImGui::End();
  };
  ui.frames(2, draw);
  const auto left = ui.find("left side");
  const auto middle = ui.find("middle side");
  const auto central = ui.find("central side");
  ASSERT_TRUE(left && middle && central) << ui.dump();
  EXPECT_LT(left->min.x, middle->min.x);
  EXPECT_LT(middle->min.x, central->min.x);
  const auto& w = panels.widths();
  // The three widths leave out the splitters, so the fraction is taken of their sum and not of the
  // window.
  EXPECT_NEAR(w.left / (w.left + w.side + w.central), 0.3f, 0.001f);
  EXPECT_GE(middle->min.x - left->min.x, w.left) << "the middle panel starts after the left one";
  EXPECT_LT(middle->min.x - left->min.x, w.left + 40.0f) << "with only a splitter between them";

  // Both values are out of range and stop at the nearest end: 0.9 at the left's 0.4, 0.0 at the
  // side's 0.35.
  panels.set_fractions(0.9f, 0.0f);
  EXPECT_FLOAT_EQ(panels.left_fraction(), 0.4f);
  EXPECT_FLOAT_EQ(panels.side_fraction(), 0.35f);
}

TEST(JsonTree, ValuesAsTheRowsShowThem) {
  EXPECT_EQ(dp::value_text(Json("ForcedOn")), "ForcedOn");
  EXPECT_EQ(dp::value_text(Json(true)), "true");
  EXPECT_EQ(dp::value_text(Json(99)), "99");
  EXPECT_EQ(dp::value_text(Json(-3)), "-3");
  EXPECT_EQ(dp::value_text(Json(nullptr)), "null");
  // 0.1f widened to a double is about 0.10000000149; the row must still show the short form.
  EXPECT_EQ(dp::value_text(device_common::json_number(0.1f)), "0.1");
}

TEST(JsonTree, ObjectsAreNodesAndOtherMembersRowsInKeyOrder) {
  peltagui::testing::ImGuiHarness ui;
  Json tree = Json::object();
  tree["meas"]["v_output"] = device_common::json_number(48.5f);
  tree["meas"]["state_converter"]["Unknown"] = 99;
  tree["meas"]["led"] = "ForcedOn";
  // Inserted before "alpha" on purpose, so a tree that sorted its keys would fail the order check
  // below.
  tree["zeta"] = 1;
  tree["alpha"] = 2;
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("tree", nullptr, ImGuiWindowFlags_NoDecoration);
    dp::draw_json_tree(tree);
    ImGui::End();
  };
  ui.frames(2, draw);
  // "• Unknown" lies two levels down and no node has been clicked, so nodes must start open.
  // Objects are found without the bullet that rows carry.
  for (const char* text : {"meas", "• v_output", "48.5", "state_converter", "• Unknown", "99", "• led", "ForcedOn"})
    EXPECT_TRUE(ui.shows(text)) << text << "\n" << ui.dump();
  // Rows in the object's order, not sorted: "zeta" before "alpha".
  EXPECT_LT(ui.find("• zeta")->min.y, ui.find("• alpha")->min.y);
  // A node can be closed: its rows go.
  ASSERT_TRUE(ui.click("state_converter", draw));
  EXPECT_FALSE(ui.shows("• Unknown")) << ui.dump();
  // Only the closed node's rows go; "led" belongs to its parent, "meas", which stays open.
  EXPECT_TRUE(ui.shows("• led"));
}

TEST(PinGrid, ClickNamesTheRowAndTheForce) {
  peltagui::testing::ImGuiHarness ui;
  const std::vector<dp::PinRow> rows{{"• Pin A", "Off"}, {"• Pin B", "ForcedOn"}};
  std::optional<dp::PinClick> clicked;
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("pins", nullptr, ImGuiWindowFlags_NoDecoration);
    // Assigned only when there is a click, so a later frame without one does not erase it.
    if (auto c = dp::pin_grid("pins", rows)) clicked = c;
    ImGui::End();
  };
  ui.frames(2, draw);
  const auto row_b = ui.find("• Pin B");
  ASSERT_TRUE(row_b) << ui.dump();
  EXPECT_TRUE(ui.shows("ForcedOn"));
  for (const auto& [label, force] : {std::pair{"Force OFF", dp::PinForce::Off}, std::pair{"Remove force", dp::PinForce::Remove}}) {
    // Cleared for each label, so the second check cannot pass on the first one's click.
    clicked.reset();
    std::optional<peltagui::testing::DrawnText> button;
    // The rows repeat the same button labels, so the right button is the one whose centre is
    // within 4 pixels of row B's height.
    for (const auto& t : ui.texts())
      if (t.text == label && std::abs(t.center().y - row_b->center().y) < 4.0f) button = t;
    ASSERT_TRUE(button) << label;
    ui.click_at(button->center(), draw);
    // Rows count from 0, so "• Pin B" is row 1.
    EXPECT_EQ(clicked, (dp::PinClick{1, force})) << label;
  }
}

}  // namespace
