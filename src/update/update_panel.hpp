#pragma once

// The self-update panel at the bottom of the "Versión" menu: search, the version on offer, the
// download with its progress, and "Aplicar".

#include <optional>
#include <string>

#include "self_update/self_update.hpp"

namespace peltagui::update {

// What the panel shows, copied out of the self-update once per frame (each value under its lock).
struct PanelState {
  self_update::SelfUpdateStatus status = self_update::SelfUpdateStatus::Idle;
  float progress = 0.0f;
  std::optional<std::string> available;  // the version of the last release found
  bool apply_blocked = false;              // the last "Aplicar" found the working file in use
};

[[nodiscard]] PanelState panel_state(const self_update::SelfUpdate& update);

// What a click on the panel asks for.
enum class PanelAction { None, Check, Download, Cancel, Apply };

// "Descargando 42.50%": the progress with exactly two decimals.
[[nodiscard]] std::string progress_text(float percent);

// Shown under "Aplicar" when the working file was held by a download.
inline constexpr const char* apply_blocked_text = "No se puede aplicar ahora: una descarga usa el archivo descargado";

// Draws the panel into the current window; returns the click of this frame.
PanelAction draw_update_panel(const PanelState& state);

// Draws the panel for `update` and carries out the click: a check or a download starts on the
// self-update's own threads, "Aplicar" replaces the executable on this thread.
void show_update_panel(self_update::SelfUpdate& update);

}  // namespace peltagui::update
