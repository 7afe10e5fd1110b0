#pragma once

#include <memory>

#include "logging/log_buffer.hpp"
#include "main/menu_page.hpp"
#include "main/page.hpp"
#include "main/ui_context.hpp"

namespace peltagui {

inline constexpr float version_menu_width = 250.0f;

// The application state: the page stack, the top bar, the log view. One per window.
class App {
 public:
  App(std::shared_ptr<logging::LogBuffer> logs, Services& services);

  // One frame: top bar, log view, top page; then the page's answer is carried out.
  void update(UiContext& context);

  [[nodiscard]] PageStack& pages() noexcept { return pages_; }

 private:
  void draw_top_bar(UiContext& context);
  void draw_version_menu(UiContext& context);
  void draw_log_view();

  std::shared_ptr<logging::LogBuffer> logs_;
  PageStack pages_;
  float top_bar_height_ = 0.0f;
  float log_panel_height_ = 0.0f;
};

}  // namespace peltagui
