/*
 * Draws a JSON object by recursion: nested objects become tree nodes and the remaining members
 * become rows. The joined key path goes down with each level and names a row to the caller's
 * RowChoice, which holds the selection; nothing is kept here between frames. The wrapper for the
 * page decides whether there is a tree to draw and whether it can be clicked.
 */
#include "tools/device_page/json_tree.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tools/device_page/record_editor.hpp"
#include "tools/device_page/widgets.hpp"

#include <imgui.h>

namespace peltagui::tools::device_page {

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) {
    // The devices measure in f32, which the tree holds as the float's shortest decimal: such a
    // number is shown as a float is (0.04, not 0.040000003); "0.0" for whole numbers as before.
    const double number = value.get<double>();
    // A number whose double form needs more digits than its float form, such as 0.123456789012,
    // fails this comparison and is printed by dump instead.
    const auto narrow = static_cast<float>(number);
    if (std::isfinite(number) && fmt::format("{}", narrow) == fmt::format("{}", number)) {
      std::string text = float_text(narrow);
      // 25 becomes "25.0", while "0.04" and "1e+20" already read as floating-point numbers and
      // stay as they are.
      if (text.find_first_of(".en") == std::string::npos) text += ".0";
      return text;
    }
  }
  return value.dump();
}

void draw_json_tree(const Json& object, const RowChoice* choice, const std::string& path) {
  if (!object.is_object()) return;
  // The value column starts at the same place in every row of one level, after the longest key.
  float key_width = 0;
  for (const auto& [key, value] : object.items())
    if (!value.is_object()) key_width = std::max(key_width, ImGui::CalcTextSize(("• " + key).c_str()).x);
  const float value_column = ImGui::GetCursorPosX() + key_width + ImGui::GetFontSize() * 1.5f;
  for (const auto& [key, value] : object.items()) {
    if (value.is_object()) {
      if (ImGui::TreeNodeEx(key.c_str(), ImGuiTreeNodeFlags_DefaultOpen)) {
        draw_json_tree(value, choice, path.empty() ? key : path + "/" + key);
        ImGui::TreePop();
      }
      continue;
    }
    if (choice && value.is_number()) {
      const std::string row = path.empty() ? key : path + "/" + key;
      // ImGui draws only what precedes "##" but takes the whole label as the widget's identity.
      const std::string label = "• " + key + "##" + row;
      // The selectable ends where the value column begins, so the value can be drawn beside it on
      // the same line.
      if (ImGui::Selectable(label.c_str(), choice->chosen(row), ImGuiSelectableFlags_None,
                            ImVec2(value_column - ImGui::GetCursorPosX(), 0)))
        choice->toggle(row);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Clic: añadir a Trends o quitar");
    } else {
      ImGui::Text("• %s", key.c_str());
    }
    ImGui::SameLine(value_column);
    ImGui::TextUnformatted(value_text(value).c_str());
  }
}

void draw_measures(const std::optional<Json>& tree, bool stale, const RowChoice* choice) {
  if (!tree) {
    ImGui::TextUnformatted("Processing");
    return;
  }
  if (!section("Measures")) return;
  if (!stale) return draw_json_tree(*tree, choice);
  ImGui::TextColored(ImVec4(1.0f, 0.45f, 0.4f, 1.0f), "Last values read: the device does not answer");
  // Disabling greys the rows and also blocks clicks, so no row can be toggled while the values are
  // old.
  ImGui::BeginDisabled();
  draw_json_tree(*tree, choice);
  ImGui::EndDisabled();
}

}  // namespace peltagui::tools::device_page
