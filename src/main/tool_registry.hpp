#pragma once

// The one list of the tools the home menu offers. Each feature adds its own entry from a
// registration function of its own (named in its build fragment with `peltagui_register_tools`);
// the menu and the connection selector read the entries and never name a tool.
//
//   namespace peltagui {
//   void register_sniffer_tool(ToolRegistry& tools) {
//     tools.add({ToolGroup::Tooling, 30, "CANOpen sniffer",
//                ToolEntry::OnBus{ToolKind::Sniffer, 250000, [](auto bus, Services&) -> ToolPageResult {
//                  return tools::can::make_sniffer_page(std::move(bus));
//                }}});
//   }
//   }

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "canopen_client/bus.hpp"
#include "main/page.hpp"

namespace peltagui {

struct Services;

// A CAN tool's stable number. The enumerators name the tools made so far; a new tool takes the
// next free number in its own entry (`ToolKind{6}`), the registry refuses a number used twice.
enum class ToolKind : std::uint8_t { DiagTool = 0, Qdr450 = 1, QdrRack = 2, EdsReader = 3, Sniffer = 4, Tellurix = 5 };

// The sections of the home menu, in the order they are shown.
enum class ToolGroup : std::uint8_t { Tooling, CanDevices };
inline constexpr ToolGroup tool_groups[] = {ToolGroup::Tooling, ToolGroup::CanDevices};
[[nodiscard]] std::string_view group_name(ToolGroup group) noexcept;

// A tool page built on a freshly opened bus, or the message of a set-up that failed ("Can't find
// node", ...); the bus is dropped with a failed set-up.
using ToolPageResult = tl::expected<std::unique_ptr<Page>, std::string>;
using BusPageFactory = std::function<ToolPageResult(std::shared_ptr<canopen_client::Bus>, Services&)>;
using PageFactory = std::function<std::unique_ptr<Page>(Services&)>;

struct ToolEntry {
  // Opened through the connection selector, which starts at `default_bit_rate`; `page` builds
  // the tool page on the open bus. Without a page, connecting only proves the adapter.
  struct OnBus {
    ToolKind kind = ToolKind::DiagTool;
    std::uint32_t default_bit_rate = 250000;
    BusPageFactory page;
  };
  // Opened directly (tools that are not on the CAN bus). Without a page the tile does nothing.
  struct Direct {
    PageFactory page;
  };

  ToolGroup group = ToolGroup::Tooling;
  int position = 0;   // place within the group, lower first
  std::string label;  // the tile's text
  std::variant<OnBus, Direct> opens;

  [[nodiscard]] bool has_page() const noexcept;
  [[nodiscard]] const OnBus* on_bus() const noexcept { return std::get_if<OnBus>(&opens); }
};

class ToolRegistry {
 public:
  // Adds an entry. An entry without a page gives way to one with a page under the same label, in
  // either order, so a planned tile is taken over by its feature. Any other clash (a label or a
  // kind already used) keeps the first entry, logs an error and gives false.
  bool add(ToolEntry entry);

  [[nodiscard]] const std::vector<ToolEntry>& entries() const noexcept { return entries_; }
  // The entries of one group by position (equal positions keep their order of registration).
  [[nodiscard]] std::vector<const ToolEntry*> group(ToolGroup group) const;
  [[nodiscard]] const ToolEntry* find(std::string_view label) const;
  [[nodiscard]] const ToolEntry* find(ToolKind kind) const;

 private:
  std::vector<ToolEntry> entries_;
};

// Runs every registration function of this build, in the order the build lists them. The list is
// generated from the features' build fragments.
void register_builtin_tools(ToolRegistry& tools);

// The tools of this build, registered once on first use.
[[nodiscard]] const ToolRegistry& builtin_tools();

inline constexpr const char* log_target_tool_registry = "peltagui::main::tool_registry";

}  // namespace peltagui
