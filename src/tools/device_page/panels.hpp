#pragma once

// The three panels of a device page: a resizable panel at the left edge, a second resizable side
// panel (beside the first, or at the right edge), and the central panel with the rest. Each side
// panel has a default width and the range the user may drag it in, as fractions of the width.

#include <functional>

namespace peltagui::tools::device_page {

struct PanelSize {
  float default_fraction = 0.3f;
  float min_fraction = 0.2f;
  float max_fraction = 0.4f;
};

struct PanelSpec {
  PanelSize left;
  PanelSize side;
  bool side_of_rest = false;   // the side panel's fractions are of the width the left one leaves
  bool side_on_right = false;  // the side panel sits at the right edge, after the central one
};

struct PanelWidths {
  float left = 0;
  float side = 0;
  float central = 0;
};

[[nodiscard]] float clamp_fraction(const PanelSize& size, float fraction) noexcept;
// The widths for `available` points (splitters already taken off); fractions outside their
// ranges are clamped.
[[nodiscard]] PanelWidths panel_widths(const PanelSpec& spec, float left_fraction, float side_fraction,
                                       float available) noexcept;

class ThreePanels {
 public:
  explicit ThreePanels(PanelSpec spec);

  using Draw = std::function<void()>;
  // Each panel is a scroll area of its own; the splitters between them drag the side panels.
  void draw(const Draw& left, const Draw& side, const Draw& central);

  [[nodiscard]] float left_fraction() const noexcept { return left_; }
  [[nodiscard]] float side_fraction() const noexcept { return side_; }
  void set_fractions(float left, float side) noexcept;
  // The widths of the last frame drawn.
  [[nodiscard]] const PanelWidths& widths() const noexcept { return widths_; }

 private:
  PanelSpec spec_;
  float left_;
  float side_;
  PanelWidths widths_;
};

}  // namespace peltagui::tools::device_page
