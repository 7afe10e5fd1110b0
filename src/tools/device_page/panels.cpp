/*
 * Lays out three child windows and two draggable splitters in one row. Each frame turns the stored
 * fractions into widths, draws the panels from left to right, and lets a dragged splitter change
 * its fraction, which shows in the widths from the next frame.
 */
#include "tools/device_page/panels.hpp"

#include <algorithm>

#include <imgui.h>

namespace peltagui::tools::device_page {

namespace {
constexpr float splitter_width = 6.0f;
}

float clamp_fraction(const PanelSize& size, float fraction) noexcept {
  return std::clamp(fraction, size.min_fraction, size.max_fraction);
}

// With 1000 points and both fractions at 0.3, left and side get 300 each and central 400. With
// side_of_rest the side gets 0.3 of the remaining 700, which is 210, and central 490.
PanelWidths panel_widths(const PanelSpec& spec, float left_fraction, float side_fraction, float available) noexcept {
  PanelWidths w;
  if (available <= 0) return w;
  w.left = available * clamp_fraction(spec.left, left_fraction);
  const float base = spec.side_of_rest ? available - w.left : available;
  // Both ranges together may exceed the whole: fractions of 0.6 and 0.6 of 1000 points leave the
  // side 400, not 600, and central 0.
  w.side = std::min(base * clamp_fraction(spec.side, side_fraction), available - w.left);
  w.central = std::max(0.0f, available - w.left - w.side);
  return w;
}

ThreePanels::ThreePanels(PanelSpec spec)
    : spec_(spec), left_(spec.left.default_fraction), side_(spec.side.default_fraction) {}

void ThreePanels::set_fractions(float left, float side) noexcept {
  left_ = clamp_fraction(spec_.left, left);
  side_ = clamp_fraction(spec_.side, side);
}

void ThreePanels::draw(const Draw& left, const Draw& side, const Draw& central) {
  const ImVec2 region = ImGui::GetContentRegionAvail();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Three panels and two splitters, with the item spacing between each of them.
  const float available = region.x - 2.0f * splitter_width - 4.0f * spacing;
  widths_ = panel_widths(spec_, left_, side_, available);
  const float height = region.y;

  const auto panel = [&](const char* id, float width, const Draw& body, bool last = false) {
    // What does not fit the panel's width scrolls into view rather than being cut off.
    ImGui::BeginChild(id, ImVec2(width, height), true, ImGuiWindowFlags_HorizontalScrollbar);
    if (body) body();
    ImGui::EndChild();
    if (!last) ImGui::SameLine();
  };
  // Dragging a splitter moves the edge it stands for; `sign` says which way widens the panel.
  const auto splitter = [&](const char* id, float& fraction, const PanelSize& size, float base, float sign) {
    ImGui::InvisibleButton(id, ImVec2(splitter_width, height));
    // The active test keeps the highlight and cursor during a drag, even when the mouse runs ahead
    // of the narrow button.
    const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
    if (hot) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    // A grip that can be seen: a line down the middle, brighter under the mouse, and three dots.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    const float x = (min.x + max.x) * 0.5f;
    const ImU32 colour = ImGui::GetColorU32(hot ? ImGuiCol_SeparatorHovered : ImGuiCol_Separator);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddLine(ImVec2(x, min.y), ImVec2(x, max.y), colour, hot ? 2.0f : 1.0f);
    const float middle = (min.y + max.y) * 0.5f;
    for (int dot = -1; dot <= 1; ++dot) draw->AddCircleFilled(ImVec2(x, middle + static_cast<float>(dot) * 6.0f), 2.0f, colour);
    // Dividing by the base turns mouse points into a fraction: 10 points over a base of 1000 move
    // it by 0.01. The base must be positive to divide by it.
    if (ImGui::IsItemActive() && base > 0)
      fraction = clamp_fraction(size, fraction + sign * ImGui::GetIO().MouseDelta.x / base);
    ImGui::SameLine();
  };
  // This must be the same base that panel_widths uses for the side panel, or the edge would not
  // keep pace with the mouse.
  const float side_base = spec_.side_of_rest ? available - widths_.left : available;

  panel("##left_panel", widths_.left, left);
  splitter("##left_splitter", left_, spec_.left, available, 1.0f);
  if (spec_.side_on_right) {
    panel("##central_panel", widths_.central, central);
    // The side panel lies to the right of this splitter, so dragging right narrows it; hence the
    // negative sign.
    splitter("##side_splitter", side_, spec_.side, side_base, -1.0f);
    panel("##side_panel", widths_.side, side, true);
  } else {
    panel("##side_panel", widths_.side, side);
    splitter("##side_splitter", side_, spec_.side, side_base, 1.0f);
    panel("##central_panel", widths_.central, central, true);
  }
}

}  // namespace peltagui::tools::device_page
