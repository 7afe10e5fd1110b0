#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/connection.hpp"
#include "generics/selector_layout.hpp"
#include "main/page.hpp"
#include "main/tool_registry.hpp"

namespace peltagui {
struct UiContext;
}

namespace peltagui::generics {

using connection::InterfaceEntry;

using peltagui::ToolKind;
using peltagui::ToolPageResult;

// What the selector needs of the tool it was made for (taken from the tool's registry entry).
struct SelectorTool {
  ToolKind kind = ToolKind::DiagTool;
  std::uint32_t default_bit_rate = 250000;
  // Builds the tool page on the freshly opened bus; empty while the tool has no page in this
  // build (connecting then only proves the adapter).
  std::function<ToolPageResult(std::shared_ptr<canopen_client::Bus>)> page;
};

inline constexpr auto interface_refresh_period = std::chrono::seconds(1);
inline constexpr const char* log_target_selector = "peltagui::generics::can_selector";

// Chooses an adapter and a bit rate; "Conectar" opens the bus and pushes the tool page.
class CanSelectorPage final : public Page {
 public:
  using Clock = std::chrono::steady_clock;

  CanSelectorPage(SelectorTool tool, std::shared_ptr<const connection::Sources> sources,
                  std::function<Clock::time_point()> now = Clock::now);

  Navigation show(UiContext& context) override;

  // What "Conectar" does, without the drawing: opens the bus and builds the tool page, or sets
  // the error text. Gives the page to push, or none.
  std::unique_ptr<Page> connect();

  [[nodiscard]] ToolKind tool() const noexcept { return tool_.kind; }
  [[nodiscard]] std::uint32_t bit_rate() const noexcept { return bit_rate_; }
  void set_bit_rate(std::uint32_t bits_per_second) noexcept { bit_rate_ = bits_per_second; }
  [[nodiscard]] const std::optional<InterfaceEntry>& selection() const noexcept { return selection_; }
  void select(std::optional<InterfaceEntry> entry) { selection_ = std::move(entry); }
  [[nodiscard]] const std::vector<InterfaceEntry>& interfaces() const noexcept { return interfaces_; }
  [[nodiscard]] const std::optional<std::string>& error_text() const noexcept { return error_text_; }

 private:
  void refresh_if_due();

  SelectorTool tool_;
  std::shared_ptr<const connection::Sources> sources_;
  std::uint32_t bit_rate_;
  std::optional<InterfaceEntry> selection_;
  std::vector<InterfaceEntry> interfaces_;
  RefreshTimer refresh_;
  std::optional<std::string> error_text_;
};

}  // namespace peltagui::generics
