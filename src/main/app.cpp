#include "main/app.hpp"

#include <imgui.h>

#include "update/update_panel.hpp"

namespace peltagui {

namespace {
constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
constexpr float log_scroll_height = 180.0f;
}  // namespace

App::App(std::shared_ptr<logging::LogBuffer> logs, Services& services)
    : logs_(std::move(logs)),
      pages_(std::make_unique<MenuPage>(build_menu_groups(services.tools ? *services.tools : builtin_tools(), services))) {}

void App::update(UiContext& context) {
  draw_top_bar(context);
  draw_log_view();

  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0.0f, top_bar_height_));
  const float central_height = display.y - top_bar_height_ - log_panel_height_;
  ImGui::SetNextWindowSize(ImVec2(display.x, central_height > 0.0f ? central_height : 0.0f));
  ImGui::Begin("##central", nullptr, panel_flags);
  // The answer is applied after the page has drawn, so no page is destroyed while drawing.
  // Each page scrolls on its own: a page left for another is found again where it was.
  Page& page = pages_.top();
  ImGui::BeginChild(ImGui::GetID(&page), ImVec2(0.0f, 0.0f), false);
  Navigation answer = page.show(context);
  ImGui::EndChild();
  ImGui::End();
  pages_.apply(std::move(answer));
}

void App::draw_top_bar(UiContext& context) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(display.x, 0.0f));
  ImGui::Begin("##top_bar", nullptr, panel_flags | ImGuiWindowFlags_AlwaysAutoResize);
  bool back_clicked = false;
  if (pages_.size() > 1) {
    back_clicked = ImGui::Button("\u2B05 Volver");
    ImGui::SameLine();
  }
  // "Versión" sits at the right end of the row.
  const char* version_label = "Versión";
  const float button_width = ImGui::CalcTextSize(version_label).x + ImGui::GetStyle().FramePadding.x * 2.0f;
  const float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SetCursorPosX(right - button_width);
  if (ImGui::Button(version_label)) ImGui::OpenPopup("version_menu");
  const ImVec2 button_max = ImGui::GetItemRectMax();
  ImGui::SetNextWindowPos(ImVec2(button_max.x, button_max.y), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(version_menu_width, 0.0f));
  if (ImGui::BeginPopup("version_menu")) {
    draw_version_menu(context);
    ImGui::EndPopup();
  }
  top_bar_height_ = ImGui::GetWindowHeight();
  ImGui::End();
  // The back button removes the top page at once, without on_return.
  if (back_clicked) pages_.pop_top();
}

void App::draw_version_menu(UiContext& context) {
  ImGui::TextWrapped("Versión: %.*s", static_cast<int>(context.build.version.size()), context.build.version.data());
  ImGui::TextWrapped("Hash: %.*s", static_cast<int>(context.build.git_hash.size()), context.build.git_hash.data());
  ImGui::TextWrapped("Fecha: %.*s", static_cast<int>(context.build.build_date.size()),
                     context.build.build_date.data());
  ImGui::Dummy(ImVec2(0.0f, 3.0f));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0.0f, 3.0f));
  if (context.services.update) update::show_update_panel(*context.services.update);
}

void App::draw_log_view() {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0.0f, display.y), ImGuiCond_Always, ImVec2(0.0f, 1.0f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(display.x, 0.0f), ImVec2(display.x, display.y));
  ImGui::Begin("##log_panel", nullptr, panel_flags | ImGuiWindowFlags_AlwaysAutoResize);
  if (ImGui::CollapsingHeader("Logs")) {
    // Copy under the buffer's shared lock, draw after it is released.
    const std::vector<std::string> lines = logs_->lines();
    ImGui::BeginChild("##log_lines", ImVec2(display.x - ImGui::GetStyle().WindowPadding.x * 2.0f, log_scroll_height));
    for (const auto& line : lines) ImGui::TextUnformatted(line.c_str(), line.c_str() + line.size());
    // Follow the newest line while the view is at its end (as it is when opened); after the user
    // scrolls up it stays where they put it until they scroll back down.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
  }
  log_panel_height_ = ImGui::GetWindowHeight();
  ImGui::End();
}

}  // namespace peltagui
