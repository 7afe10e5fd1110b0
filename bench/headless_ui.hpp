#pragma once

// A Dear ImGui context without a window, with the tool's font, for benchmarks that draw. `frame`
// runs one whole frame whose content fills the display in a window without decoration:
//
//   peltagui::bench::HeadlessUi ui(ImVec2(1920.0f, 400.0f));
//   for (auto _ : state) ui.frame("plot", [&] { draw_plot(...); });

#include <imgui.h>

#include "main/fonts.hpp"

namespace peltagui::bench {

class HeadlessUi {
 public:
  explicit HeadlessUi(ImVec2 size = ImVec2(1280.0f, 800.0f)) : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = size;
    io.DeltaTime = 1.0f / 60.0f;
    peltagui::load_ui_font();
    // The font atlas is built once here, not in the first measured frame.
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~HeadlessUi() { ImGui::DestroyContext(context_); }
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  template <typename Draw>
  void frame(const char* window, Draw&& draw) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin(window, nullptr, ImGuiWindowFlags_NoDecoration);
    draw();
    ImGui::End();
    ImGui::Render();
  }

 private:
  ImGuiContext* context_;
};

}  // namespace peltagui::bench
