#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/page.hpp"
#include "main/tool_registry.hpp"
#include "main/ui_context.hpp"

namespace peltagui {

struct MenuEntry {
  std::string name;
  std::function<std::unique_ptr<Page>()> factory;  // builds a fresh page; may give none yet
};

struct MenuGroup {
  std::string name;
  std::vector<MenuEntry> entries;
};

// Tiles are 150 points wide with 8 points between them.
inline constexpr float menu_tile_width = 150.0f;
inline constexpr float menu_tile_height = 120.0f;
inline constexpr float menu_tile_pitch = 158.0f;

// Tiles per row for the width available inside a section (at least one).
[[nodiscard]] std::size_t menu_columns(float available_width) noexcept;

// The home page: one open collapsible section per group with a grid of tiles.
class MenuPage final : public Page {
 public:
  explicit MenuPage(std::vector<MenuGroup> groups);
  Navigation show(UiContext& context) override;
  [[nodiscard]] const std::vector<MenuGroup>& groups() const noexcept { return groups_; }

 private:
  std::vector<MenuGroup> groups_;
};

// The groups of the home menu, in order, with the tiles of `tools`: a tool on the bus opens the
// connection selector made for it, a direct tool its own page. Groups without tools are left out.
[[nodiscard]] std::vector<MenuGroup> build_menu_groups(const ToolRegistry& tools, Services& services);

}  // namespace peltagui
