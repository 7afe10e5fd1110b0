#include "tools/device_page/json_tree.hpp"

#include <algorithm>

#include <imgui.h>

namespace peltagui::tools::device_page {

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

void draw_json_tree(const Json& object) {
  if (!object.is_object()) return;
  // The value column starts at the same place in every row of one level, after the longest key.
  float key_width = 0;
  for (const auto& [key, value] : object.items())
    if (!value.is_object()) key_width = std::max(key_width, ImGui::CalcTextSize(("• " + key).c_str()).x);
  const float value_column = ImGui::GetCursorPosX() + key_width + ImGui::GetFontSize() * 1.5f;
  for (const auto& [key, value] : object.items()) {
    if (value.is_object()) {
      if (ImGui::TreeNodeEx(key.c_str(), ImGuiTreeNodeFlags_DefaultOpen)) {
        draw_json_tree(value);
        ImGui::TreePop();
      }
      continue;
    }
    ImGui::Text("• %s", key.c_str());
    ImGui::SameLine(value_column);
    ImGui::TextUnformatted(value_text(value).c_str());
  }
}

}  // namespace peltagui::tools::device_page
