#pragma once

// Shows a page for one frame the way the application's central panel does: in a window over the
// whole display. For page tests that link the pages (peltagui_ui).

#include <imgui.h>

#include "main/page.hpp"
#include "main/ui_context.hpp"

namespace peltagui::testing {

inline Navigation show_in_window(Page& page, UiContext& context) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
  auto answer = page.show(context);
  ImGui::End();
  return answer;
}

}  // namespace peltagui::testing
