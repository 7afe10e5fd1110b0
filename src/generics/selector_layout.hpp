#pragma once

// What the connection selectors share: the centred block their drop-downs and button sit in, and
// the rhythm at which they list the system's ports again.

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include <imgui.h>

namespace peltagui::generics {

inline constexpr float selector_block_width = 300.0f;
inline constexpr float selector_block_height = 200.0f;
inline constexpr float selector_gap = 20.0f;  // between the drop-downs and before the button

// Moves the cursor so that a selector block is centred in what is left of the window.
inline void place_selector_block() {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 origin = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(origin.x + std::max(0.0f, (avail.x - selector_block_width) / 2.0f),
                             origin.y + std::max(0.0f, (avail.y - selector_block_height) / 2.0f)));
}

// Says when a list is due again: only once more than `period` has passed since the last time
// (or since it was made), so a list that is drawn every frame is built at most once per period.
class RefreshTimer {
 public:
  using Clock = std::chrono::steady_clock;

  RefreshTimer(std::function<Clock::time_point()> now, Clock::duration period)
      : now_(std::move(now)), period_(period), last_(now_()) {}

  // True when due; the period then starts again.
  bool due() {
    const auto now = now_();
    if (now - last_ <= period_) return false;
    last_ = now;
    return true;
  }

 private:
  std::function<Clock::time_point()> now_;
  Clock::duration period_;
  Clock::time_point last_;
};

}  // namespace peltagui::generics
