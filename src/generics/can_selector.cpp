/*
 * Shows a page for choosing an adapter and a bit rate, then opens a bus with them and hands it to
 * the tool's page builder. Each frame first renews the adapter list if the timer is due, then
 * draws both combos, the button and the last error. A click is only noted while drawing; connect()
 * runs once the layout group is closed and leaves either a page to push or a state that the next
 * frame draws.
 */
#include "generics/can_selector.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "drivers/bit_rate.hpp"
#include "logging/log.hpp"

namespace peltagui::generics {

// Members initialise in declaration order, so tool_ and sources_ must stay declared before
// bit_rate_ and interfaces_, which read them. The sources pointer must not be null.
CanSelectorPage::CanSelectorPage(SelectorTool tool, std::shared_ptr<const connection::Sources> sources,
                                 std::function<Clock::time_point()> now)
    : tool_(std::move(tool)),
      sources_(std::move(sources)),
      bit_rate_(tool_.default_bit_rate),
      interfaces_(connection::build_interface_list(*sources_)),
      refresh_(std::move(now), interface_refresh_period) {}

void CanSelectorPage::refresh_if_due() {
  if (!refresh_.due()) return;
  interfaces_ = connection::build_interface_list(*sources_);  // the selection stays, even when its adapter is gone
}

std::unique_ptr<Page> CanSelectorPage::connect() {
  if (!selection_) {
    error_text_ = "No port selected";
    return nullptr;
  }
  auto bus = connection::open_entry(*selection_, bit_rate_, *sources_);
  if (!bus) {
    const std::string text = fmt::format("{}", bus.error());
    LOG_ERROR(log_target_selector, "{}", text);
    error_text_ = text;
    return nullptr;
  }
  // Calling an empty std::function would throw, so it is tested first. A null result without error
  // text therefore means that the bus did open.
  if (!tool_.page) {
    error_text_.reset();  // no page for this tool yet: the bus goes again
    return nullptr;
  }
  auto page = tool_.page(std::move(*bus));
  if (!page) {
    error_text_ = page.error();  // the bus was dropped with the failed setup
    return nullptr;
  }
  error_text_.reset();
  return std::move(*page);
}

Navigation CanSelectorPage::show(UiContext&) {
  refresh_if_due();

  place_selector_block();
  bool clicked = false;
  ImGui::BeginGroup();
  ImGui::PushItemWidth(selector_block_width);

  ImGui::TextUnformatted("Driver");
  const std::string closed_text = selection_ ? selection_->short_label() : std::string();
  if (ImGui::BeginCombo("##driver", closed_text.c_str())) {
    for (std::size_t i = 0; i < interfaces_.size(); ++i) {
      const auto& entry = interfaces_[i];
      // The index keeps ImGui ids distinct when two adapters have the same label.
      ImGui::PushID(static_cast<int>(i));
      // Compared by value, because each refresh replaces the list's entries.
      const bool selected = selection_ && *selection_ == entry;
      if (ImGui::Selectable(entry.list_label().c_str(), selected)) selection_ = entry;
      if (selected) ImGui::SetItemDefaultFocus();
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::Dummy(ImVec2(0.0f, selector_gap));

  ImGui::TextUnformatted("Baudrate");
  // Made from the number, so a rate that is not in the table still shows.
  const std::string rate_text = std::to_string(bit_rate_);
  if (ImGui::BeginCombo("##baudrate", rate_text.c_str())) {
    for (const auto& rate : drivers::bit_rates) {
      const bool selected = rate.bits_per_second == bit_rate_;
      if (ImGui::Selectable(std::string(rate.label).c_str(), selected)) bit_rate_ = rate.bits_per_second;
      if (selected) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
  }
  ImGui::Dummy(ImVec2(0.0f, selector_gap));

  clicked = ImGui::Button("Conectar");
  if (error_text_) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + selector_block_width);
    ImGui::TextColored(ImVec4(1.0f, 1.0f, 0.0f, 1.0f), "%s", error_text_->c_str());
    ImGui::PopTextWrapPos();
  }
  ImGui::PopItemWidth();
  ImGui::EndGroup();

  // The connection is attempted after drawing; the window waits for it.
  if (clicked) {
    // An error set here appears from the next frame on.
    if (auto page = connect()) return nav::Push{std::move(page)};
  }
  return nav::Stay{};
}

}  // namespace peltagui::generics
