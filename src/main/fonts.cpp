/*
 * Turns the font and icon bytes embedded in the executable into an ImGui font and a block of RGBA
 * pixels. Loading the font needs a current ImGui context, while decoding the icon needs none and
 * can run before there is a window.
 */
#include "main/fonts.hpp"

#include <span>

#include <stb_image.h>

namespace peltagui::embedded {
extern const std::span<const unsigned char> ui_font_ttf;
extern const std::span<const unsigned char> window_icon_png;
}  // namespace peltagui::embedded

namespace peltagui {

ImFont* load_ui_font(float size) {
  ImGuiIO& io = ImGui::GetIO();
  // Static because the atlas keeps only the pointer to these ranges and reads it when it is built,
  // after this function has returned.
  static ImVector<ImWchar> ranges = [] {
    ImFontGlyphRangesBuilder builder;
    static const ImWchar extra[] = {
        0x0020, 0x00FF,  // Basic Latin + Latin-1 (accents, º, ñ, ¿, °)
        0x0100, 0x017F,  // Latin Extended-A
        0x2000, 0x206F,  // General Punctuation
        0x2190, 0x21FF,  // Arrows
        0x2500, 0x257F,  // Box drawing
        0x25A0, 0x25FF,  // Geometric shapes
        0x2700, 0x27BF,  // Dingbats (check marks)
        0x2B00, 0x2B2F,  // Miscellaneous symbols and arrows (⬅)
        0,
    };
    builder.AddRanges(extra);
    ImVector<ImWchar> out;
    builder.BuildRanges(&out);
    return out;
  }();
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the executable
  config.OversampleH = 2;
  return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(embedded::ui_font_ttf.data()),
                                        static_cast<int>(embedded::ui_font_ttf.size()), size, &config, ranges.Data);
}

Icon decode_window_icon() {
  Icon icon;
  int channels = 0;
  // The final 4 forces four bytes per pixel whatever the PNG holds; channels only receives the
  // file's own count.
  unsigned char* pixels =
      stbi_load_from_memory(embedded::window_icon_png.data(), static_cast<int>(embedded::window_icon_png.size()),
                            &icon.width, &icon.height, &channels, 4);
  // On failure rgba stays empty, which callers test before using the icon.
  if (pixels != nullptr) {
    icon.rgba.assign(pixels, pixels + static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4);
    stbi_image_free(pixels);
  }
  return icon;
}

}  // namespace peltagui
