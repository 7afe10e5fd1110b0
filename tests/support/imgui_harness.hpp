#pragma once

// Runs ImGui frames without a window and reads back what they drew, so page tests can check the
// texts on screen and click widgets by their labels.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace peltagui::testing {

// One run of glyphs drawn on one line: a label, a button text, a cell.
struct DrawnText {
  std::string text;
  ImVec2 min;
  ImVec2 max;
  ImU32 color = 0;

  [[nodiscard]] ImVec2 center() const { return {(min.x + max.x) / 2.0f, (min.y + max.y) / 2.0f}; }
};

class ImGuiHarness {
 public:
  explicit ImGuiHarness(ImVec2 display_size = ImVec2(1280.0f, 800.0f));
  ~ImGuiHarness();
  ImGuiHarness(const ImGuiHarness&) = delete;
  ImGuiHarness& operator=(const ImGuiHarness&) = delete;

  using DrawFn = std::function<void()>;

  // Runs one frame: NewFrame, draw, Render; then decodes the texts of the frame.
  void frame(const DrawFn& draw);
  void frames(int count, const DrawFn& draw);

  [[nodiscard]] const std::vector<DrawnText>& texts() const noexcept { return texts_; }
  [[nodiscard]] std::optional<DrawnText> find(std::string_view text) const;
  [[nodiscard]] std::optional<DrawnText> find_containing(std::string_view part) const;
  // The nearest `text` below the text `heading` and starting within 40 points of its left edge
  // (the "Set" of a record under its title).
  [[nodiscard]] std::optional<DrawnText> find_below(std::string_view heading, std::string_view text) const;
  // Every text drawn on the same line as `anchor` (a table row), left to right.
  [[nodiscard]] std::vector<std::string> row_of(const DrawnText& anchor) const;
  [[nodiscard]] bool shows(std::string_view text) const { return find(text).has_value(); }
  [[nodiscard]] std::size_t count(std::string_view text) const;
  // Every text of the last frame, one per line (for failure messages).
  [[nodiscard]] std::string dump() const;

  // Clicks the text's centre: move, press, release, then one more frame for popups.
  // False when the text was not on screen in the last frame.
  bool click(std::string_view text, const DrawFn& draw);
  void click_at(ImVec2 position, const DrawFn& draw);
  // Turns the mouse wheel over `position` by `notches` (positive scrolls up) during one frame.
  void wheel_at(ImVec2 position, float notches, const DrawFn& draw);
  // Types UTF-8 text into the focused widget over one frame.
  void type(std::string_view utf8, const DrawFn& draw);
  void set_display_size(ImVec2 size);

 private:
  void decode_texts();

  ImGuiContext* context_ = nullptr;
  std::vector<DrawnText> texts_;
};

}  // namespace peltagui::testing
