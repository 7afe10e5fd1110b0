#include "main/menu_page.hpp"

#include <cmath>

#include <imgui.h>

namespace peltagui {

std::size_t menu_columns(float available_width) noexcept {
  const float columns = std::floor(available_width / menu_tile_pitch);
  return columns < 1.0f ? 1 : static_cast<std::size_t>(columns);
}

MenuPage::MenuPage(std::vector<MenuGroup> groups) : groups_(std::move(groups)) {}

Navigation MenuPage::show(UiContext&) {
  Navigation answer = nav::Stay{};
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(160, 160, 160, 255));
  for (auto& group : groups_) {
    ImGui::PushID(group.name.c_str());
    // The section header is drawn without the tile style.
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    const bool open = ImGui::CollapsingHeader(group.name.c_str(), ImGuiTreeNodeFlags_DefaultOpen);
    ImGui::PopStyleVar(2);
    if (open) {
      const std::size_t columns = menu_columns(ImGui::GetContentRegionAvail().x);
      for (std::size_t i = 0; i < group.entries.size(); ++i) {
        if (i % columns != 0) ImGui::SameLine(0.0f, menu_tile_pitch - menu_tile_width);
        auto& entry = group.entries[i];
        if (ImGui::Button(entry.name.c_str(), ImVec2(menu_tile_width, menu_tile_height)) && entry.factory) {
          if (auto page = entry.factory()) answer = nav::Push{std::move(page)};
        }
      }
    }
    ImGui::PopID();
  }
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  return answer;
}

std::vector<MenuGroup> build_menu_groups(Services& services) {
  using generics::ToolKind;
  // Every CAN entry starts at the connection selector made for its tool.
  auto selector = [&services](ToolKind kind) -> std::function<std::unique_ptr<Page>()> {
    return [&services, kind]() -> std::unique_ptr<Page> {
      if (!services.adapters) return nullptr;
      return std::make_unique<generics::CanSelectorPage>(kind, services.adapters, services.tool_pages);
    };
  };
  return {
      MenuGroup{"Tooling",
                {
                    {"CANOpen Diag Tool", selector(ToolKind::DiagTool)},
                    {"CANOpen EDS reader", selector(ToolKind::EdsReader)},
                    {"CANOpen sniffer", selector(ToolKind::Sniffer)},
                    {"Serial Terminal", nullptr},
                }},
      MenuGroup{"CAN devices",
                {
                    {"Qdr450", selector(ToolKind::Qdr450)},
                    {"QdrRack", selector(ToolKind::QdrRack)},
                    {"Tellurix", selector(ToolKind::Tellurix)},
                }},
  };
}

}  // namespace peltagui
