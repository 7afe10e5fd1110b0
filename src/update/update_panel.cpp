/*
 * Draws the self-update controls and turns a click into a call on the updater. Each frame takes a
 * snapshot of the updater, draws from that copy alone and carries out the returned action
 * afterwards. Drawing therefore has no side effects on the updater, and can be run on states made
 * by hand.
 */
#include "update/update_panel.hpp"

#include <cfloat>

#include <fmt/format.h>
#include <imgui.h>

namespace peltagui::update {

using self_update::SelfUpdateStatus;

namespace {
const ImVec4 yellow(1.0f, 1.0f, 0.0f, 1.0f);
}  // namespace

PanelState panel_state(const self_update::SelfUpdate& update) {
  // Status, progress and the blocked flag come from one call and so belong together; the version
  // is fetched separately and may be slightly newer.
  const auto state = update.state();
  const auto latest = update.latest();
  return PanelState{state.status, state.progress, latest ? std::optional<std::string>(latest->version) : std::nullopt,
                    state.apply_blocked};
}

std::string progress_text(float percent) { return fmt::format("Descargando {:.2f}%", percent); }

PanelAction draw_update_panel(const PanelState& state) {
  PanelAction action = PanelAction::None;
  if (state.status == SelfUpdateStatus::Searching)
    ImGui::TextUnformatted("Buscando actualizationes...");
  else if (ImGui::Button("Buscar actualización"))
    action = PanelAction::Check;

  // Everything below concerns a known release, so without one the search is all there is.
  if (!state.available) return action;
  ImGui::PushStyleColor(ImGuiCol_Text, yellow);
  ImGui::TextWrapped("Versión disponible: %s", state.available->c_str());
  ImGui::PopStyleColor();
  switch (state.status) {
    case SelfUpdateStatus::Downloading: {
      const std::string text = progress_text(state.progress);
      ImGui::TextUnformatted(text.c_str());
      // The bar takes a fraction, so 42.5 becomes 0.425. The tiny negative width stretches it to
      // the right edge, and the empty text suppresses ImGui's own percentage.
      ImGui::ProgressBar(state.progress / 100.0f, ImVec2(-FLT_MIN, 0.0f), "");
      if (ImGui::Button("Cancelar")) action = PanelAction::Cancel;
      break;
    }
    case SelfUpdateStatus::Downloaded:
      if (ImGui::Button("Aplicar")) action = PanelAction::Apply;
      if (state.apply_blocked) ImGui::TextWrapped("%s", apply_blocked_text);
      break;
    case SelfUpdateStatus::Applied:
      ImGui::TextWrapped("La actualización se aplica en el siguiente arranque");
      break;
    case SelfUpdateStatus::UpToDate:
      ImGui::TextWrapped("Ya es la última versión");
      break;
    case SelfUpdateStatus::Idle:
    case SelfUpdateStatus::Searching:
    case SelfUpdateStatus::SearchFailed:
    case SelfUpdateStatus::NewerAvailable:
    case SelfUpdateStatus::DownloadFailed:
      if (ImGui::Button("Descargar")) action = PanelAction::Download;
      break;
  }
  return action;
}

void show_update_panel(self_update::SelfUpdate& update) {
  switch (draw_update_panel(panel_state(update))) {
    case PanelAction::Check: update.start_check(); break;
    case PanelAction::Download: update.start_download(); break;
    case PanelAction::Cancel: update.cancel_download(); break;
    case PanelAction::Apply: (void)update.apply(); break;
    case PanelAction::None: break;
  }
}

}  // namespace peltagui::update
