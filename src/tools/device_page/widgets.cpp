#include "tools/device_page/widgets.hpp"

namespace peltagui::tools::device_page {

bool section(const char* title) { return ImGui::CollapsingHeader(title, ImGuiTreeNodeFlags_DefaultOpen); }

void same_line_after_text() { ImGui::SameLine(0.0f, ImGui::GetFontSize() * 1.5f); }

std::optional<PinClick> pin_grid(std::string_view id, std::span<const PinRow> rows) {
  std::optional<PinClick> clicked;
  const bool with_state = !rows.empty() && rows.front().state.has_value();
  const int columns = with_state ? 5 : 4;
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(ImGui::GetFontSize() * 0.75f, 2.0f));
  const bool table = ImGui::BeginTable("pins", columns, ImGuiTableFlags_SizingFixedFit);
  ImGui::PopStyleVar();
  if (table) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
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
