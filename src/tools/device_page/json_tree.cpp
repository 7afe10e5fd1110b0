#include "tools/device_page/json_tree.hpp"

#include <algorithm>
#include <cmath>

#include "tools/device_page/record_editor.hpp"

#include <imgui.h>

namespace peltagui::tools::device_page {

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) {
    // The devices measure in f32: a number that is exactly a float is shown as a float is
    // (0.04, not 0.040000003); "0.0" for whole numbers as before.
    const double number = value.get<double>();
    const auto narrow = static_cast<float>(number);
    if (std::isfinite(number) && static_cast<double>(narrow) == number) {
      std::string text = float_text(narrow);
      if (text.find_first_of(".en") == std::string::npos) text += ".0";
      return text;
    }
  }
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
