#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "connection/connection.hpp"
#include "main/page.hpp"

namespace peltagui {
struct UiContext;
}

namespace peltagui::generics {

using connection::InterfaceEntry;

// The tool a selector was made for; the numbers are stable.
enum class ToolKind : std::uint8_t { DiagTool = 0, Qdr450 = 1, QdrRack = 2, EdsReader = 3, Sniffer = 4, Tellurix = 5 };

[[nodiscard]] std::uint32_t default_bit_rate(ToolKind kind) noexcept;

// Builds the tool page on a freshly opened bus. A device page whose setup fails gives its message
// ("Can't find node", ...); a kind without a page in this build gives no page and no error.
using ToolPageResult = tl::expected<std::unique_ptr<Page>, std::string>;
using ToolPageFactory = std::function<ToolPageResult(ToolKind, std::shared_ptr<canopen_client::Bus>)>;

inline constexpr auto interface_refresh_period = std::chrono::seconds(1);
inline constexpr const char* log_target_selector = "peltagui::generics::can_selector";

// Chooses an adapter and a bit rate; "Conectar" opens the bus and pushes the tool page.
class CanSelectorPage final : public Page {
 public:
  using Clock = std::chrono::steady_clock;

  CanSelectorPage(ToolKind tool, std::shared_ptr<const connection::Sources> sources, ToolPageFactory tool_pages,
                  std::function<Clock::time_point()> now = Clock::now);

  Navigation show(UiContext& context) override;

  // What "Conectar" does, without the drawing: opens the bus and builds the tool page, or sets
  // the error text. Gives the page to push, or none.
  std::unique_ptr<Page> connect();

  [[nodiscard]] ToolKind tool() const noexcept { return tool_; }
  [[nodiscard]] std::uint32_t bit_rate() const noexcept { return bit_rate_; }
  void set_bit_rate(std::uint32_t bits_per_second) noexcept { bit_rate_ = bits_per_second; }
  [[nodiscard]] const std::optional<InterfaceEntry>& selection() const noexcept { return selection_; }
  void select(std::optional<InterfaceEntry> entry) { selection_ = std::move(entry); }
  [[nodiscard]] const std::vector<InterfaceEntry>& interfaces() const noexcept { return interfaces_; }
  [[nodiscard]] const std::optional<std::string>& error_text() const noexcept { return error_text_; }

 private:
  void refresh_if_due();

  ToolKind tool_;
  std::shared_ptr<const connection::Sources> sources_;
  ToolPageFactory tool_pages_;
  std::function<Clock::time_point()> now_;
  std::uint32_t bit_rate_;
  std::optional<InterfaceEntry> selection_;
  std::vector<InterfaceEntry> interfaces_;
  Clock::time_point last_refresh_;
  std::optional<std::string> error_text_;
};

}  // namespace peltagui::generics
