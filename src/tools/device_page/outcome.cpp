/*
 * Builds outcomes and keeps, for each control name, the latest one and a count of requests still
 * unanswered. A request goes through asked and later answered under the same name, and
 * show_outcome reads both maps on each frame. The count takes precedence over a stored outcome.
 */
#include "tools/device_page/outcome.hpp"

#include <imgui.h>

#include "tools/device_page/widgets.hpp"

namespace peltagui::tools::device_page {

Outcome done_outcome() { return {.kind = Outcome::Kind::Done, .text = "Done"}; }

Outcome refused_outcome(std::vector<std::string> names) {
  std::string text = "The device refused:";
  // Names "a" and "b" give "The device refused: a, b"; the text is built before the names are
  // moved into the outcome.
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? " " : ", ") + names[i];
  return {.kind = Outcome::Kind::Refused, .text = std::move(text), .refused = std::move(names)};
}

Outcome failed_outcome(std::string text) { return {.kind = Outcome::Kind::Failed, .text = std::move(text)}; }

void Outcomes::asked(std::string_view control) {
  if (auto it = last_.find(control); it != last_.end()) last_.erase(it);
  ++pending_[std::string(control)];
}

void Outcomes::answered(std::string_view control, Outcome outcome) {
  // Two requests need two answers: the first lowers the count to 1 and the control still shows as
  // under way. An answer that was never asked for is simply stored.
  if (auto it = pending_.find(control); it != pending_.end() && --it->second == 0) pending_.erase(it);
  last_.insert_or_assign(std::string(control), std::move(outcome));
}

// The pointer leads into the map, so the next asked for the same control invalidates it.
const Outcome* Outcomes::last(std::string_view control) const {
  const auto it = last_.find(control);
  return it == last_.end() ? nullptr : &it->second;
}

bool Outcomes::pending(std::string_view control) const { return pending_.contains(control); }

void show_outcome(const Outcomes& outcomes, std::string_view control, std::chrono::steady_clock::time_point now) {
  if (outcomes.pending(control)) {
    same_line_after_text();
    ImGui::TextDisabled("...");
    return;
  }
  const Outcome* outcome = outcomes.last(control);
  if (outcome == nullptr || (outcome->done() && now - outcome->at > done_shown_for)) return;
  const ImVec4 colour = outcome->done() ? ImVec4(0.45f, 0.85f, 0.45f, 1.0f) : ImVec4(1.0f, 0.45f, 0.4f, 1.0f);
  // Beside the control when it fits there whole; else on the next line, wrapped at the panel's
  // edge (wrapped beside a control near the edge it would become a tall narrow column).
  same_line_after_text(ImGui::CalcTextSize(outcome->text.c_str()).x);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(outcome->text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

}  // namespace peltagui::tools::device_page
