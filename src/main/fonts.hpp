#pragma once

#include <cstdint>
#include <vector>

#include <imgui.h>

namespace peltagui {

inline constexpr float ui_font_size = 15.0f;

// Loads the embedded UI font into the current ImGui context's atlas with every glyph the tool's
// texts use (Spanish accents, "º", "⬅", arrows, check marks). Returns the font.
ImFont* load_ui_font(float size = ui_font_size);

// Decoded RGBA pixels of the window icon carried inside the executable.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};
[[nodiscard]] Icon decode_window_icon();

}  // namespace peltagui
