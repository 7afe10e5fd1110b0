/*
 * Lays out the controls of a device page with Dear ImGui and reports what was clicked, keeping no
 * state between frames. The wrapping helpers compare the right edge of the item just drawn with
 * the window's content edge, so they must be called straight after that item. `pin_grid` first
 * measures its texts, then draws a table of fixed column widths and gives back the click of this
 * frame, if there was one.
 */
#include "tools/device_page/widgets.hpp"

#include <algorithm>

#include "device_common/word_state.hpp"

namespace peltagui::tools::device_page {

bool section(const char* title) { return ImGui::CollapsingHeader(title, ImGuiTreeNodeFlags_DefaultOpen); }

// Both edges are in screen coordinates, which is why the window position is added to the content
// region. With the content edge at 400, the last item ending at 300 and a spacing of 8, a width of
// 90 stays (398) and 95 wraps (403).
void same_line_if_fits(float width) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetItemRectMax().x + spacing + width <= right) ImGui::SameLine();
}

// The `true` leaves out what follows "##" in a label, as the button itself does, so an ID suffix
// adds no width.
float button_width(const char* label) {
  return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

void same_line_after_text() { ImGui::SameLine(0.0f, ImGui::GetFontSize() * 1.5f); }

void same_line_after_text(float width) {
  const float gap = ImGui::GetFontSize() * 1.5f;
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetItemRectMax().x + gap + width <= right) ImGui::SameLine(0.0f, gap);
}

float value_field_width() { return ImGui::GetFontSize() * 6.0f; }

float value_and_set_width() { return value_field_width() + ImGui::GetStyle().ItemSpacing.x + button_width("Set"); }

std::optional<PinClick> pin_grid(std::string_view id, std::span<const PinRow> rows) {
  std::optional<PinClick> clicked;
  // The first row decides for the whole grid whether there is a state column; a later row without
  // a state then gets an empty cell.
  const bool with_state = !rows.empty() && rows.front().state.has_value();
  const int columns = with_state ? 5 : 4;
  ImGui::PushID(id.data(), id.data() + id.size());
  // The table takes its cell padding in BeginTable, so the value is pushed before that call and
  // popped right after it, whether or not the table opens.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(ImGui::GetFontSize() * 0.75f, 2.0f));
  // Fixed widths: whatever state a pin shows, the buttons stay where they are.
  float widest_state = 0;
  for (const auto state : {device_common::PinState::Off, device_common::PinState::On,
                           device_common::PinState::ForcedOff, device_common::PinState::ForcedOn}) {
    const auto name = device_common::pin_name(state);
    widest_state = std::max(widest_state, ImGui::CalcTextSize(name.data(), name.data() + name.size()).x);
  }
  float label_width = 0;
  for (const auto& row : rows) {
    // A label with a stem is measured as the stem plus the widest state, not as the text it shows
    // now.
    const float width = row.stem.empty() ? ImGui::CalcTextSize(row.label.c_str()).x
                                         : ImGui::CalcTextSize(row.stem.c_str()).x + widest_state;
    label_width = std::max(label_width, width);
  }
  // The table is as wide as its columns: in a narrow panel it scrolls rather than cutting buttons.
  const float padding = ImGui::GetFontSize() * 0.75f;
  // Each column is padded on both sides: at a font size of 16 the padding is 12, which makes 120
  // for five columns.
  float total = label_width + (with_state ? widest_state : 0.0f) + 2.0f * padding * static_cast<float>(columns);
  for (const char* label : {"Force ON", "Force OFF", "Remove force"}) total += button_width(label);
  const bool table = ImGui::BeginTable("pins", columns, ImGuiTableFlags_SizingFixedFit, ImVec2(total, 0.0f));
  ImGui::PopStyleVar();
  if (table) {
    ImGui::TableSetupColumn("pin", ImGuiTableColumnFlags_WidthFixed, label_width);
    if (with_state) ImGui::TableSetupColumn("state", ImGuiTableColumnFlags_WidthFixed, widest_state);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The buttons have the same labels in each row, so the row index keeps their IDs apart.
      ImGui::PushID(static_cast<int>(i));
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(rows[i].label.c_str());
      if (with_state) {
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(rows[i].state.value_or("").c_str());
      }
      const std::pair<const char*, PinForce> buttons[] = {
          {"Force ON", PinForce::On}, {"Force OFF", PinForce::Off}, {"Remove force", PinForce::Remove}};
      for (const auto& [label, force] : buttons) {
        ImGui::TableNextColumn();
        if (ImGui::Button(label)) clicked = PinClick{i, force};
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopID();
  return clicked;
}

}  // namespace peltagui::tools::device_page
