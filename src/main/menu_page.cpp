/*
 * Draws the home menu and builds its content from the tool registry. Each registry entry becomes a
 * tile with a factory; a click runs the factory, and the page it gives is returned as a Push for
 * the caller to apply. The factories keep a reference to the services, which must therefore
 * outlive the menu page.
 */
#include "main/menu_page.hpp"

#include <cmath>

#include <imgui.h>

#include "generics/can_selector.hpp"

namespace peltagui {

// Divides by the pitch, so the last tile's gap counts too: 800 gives 5 columns, 785 gives 4. A
// width of 100 would give 0 and is raised to 1, since show takes a remainder by this number.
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
    // Scopes the widget IDs by group, so tiles of the same name in two groups do not clash.
    ImGui::PushID(group.name.c_str());
    // The section header is drawn without the tile style.
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    const bool open = ImGui::CollapsingHeader(group.name.c_str(), ImGuiTreeNodeFlags_DefaultOpen);
    ImGui::PopStyleVar(2);
    if (open) {
      const std::size_t columns = menu_columns(ImGui::GetContentRegionAvail().x);
      for (std::size_t i = 0; i < group.entries.size(); ++i) {
        // Indexes that are multiples of columns start a new row; the others follow on the same
        // line after a gap of 158 - 150 = 8.
        if (i % columns != 0) ImGui::SameLine(0.0f, menu_tile_pitch - menu_tile_width);
        auto& entry = group.entries[i];
        if (ImGui::Button(entry.name.c_str(), ImVec2(menu_tile_width, menu_tile_height)) && entry.factory) {
          // A factory that gives no page leaves the answer at Stay, so the click does nothing.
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

namespace {

std::function<std::unique_ptr<Page>()> tile_factory(const ToolEntry& entry, Services& services) {
  if (const auto* bus = entry.on_bus()) {
    generics::SelectorTool tool{bus->kind, bus->default_bit_rate, {}};
    if (bus->page) {
      tool.page = [page = bus->page, &services](std::shared_ptr<canopen_client::Bus> open) {
        return page(std::move(open), services);
      };
    }
    return [&services, tool = std::move(tool)]() -> std::unique_ptr<Page> {
      // Checked at the click, not when the menu is built, so adapters may be set later.
      if (!services.adapters) return nullptr;
      // The tool is copied into each page, so the tile can be opened again and again.
      return std::make_unique<generics::CanSelectorPage>(tool, services.adapters);
    };
  }
  const auto& direct = std::get<ToolEntry::Direct>(entry.opens);
  // Becomes an empty function, which show tests before calling.
  if (!direct.page) return nullptr;
  return [&services, page = direct.page]() { return page(services); };
}

}  // namespace

std::vector<MenuGroup> build_menu_groups(const ToolRegistry& tools, Services& services) {
  std::vector<MenuGroup> groups;
  for (const ToolGroup group : tool_groups) {
    MenuGroup menu_group{std::string(group_name(group)), {}};
    for (const ToolEntry* entry : tools.group(group))
      menu_group.entries.push_back(MenuEntry{entry->label, tile_factory(*entry, services)});
    if (!menu_group.entries.empty()) groups.push_back(std::move(menu_group));
  }
  return groups;
}

}  // namespace peltagui
