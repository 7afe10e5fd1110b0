/*
 * Keeps the menu's tools in one vector in order of registration and answers lookups by label,
 * number or group with linear scans. add() is the gate: it settles a repeated label first and only
 * then checks the number of a CAN tool. Lookups hand out pointers into that vector, so they should
 * be made after registration is finished. builtin_tools() fills one shared registry on first use.
 */
#include "main/tool_registry.hpp"

#include <algorithm>

#include "logging/log.hpp"

namespace peltagui {

std::string_view group_name(ToolGroup group) noexcept {
  switch (group) {
    case ToolGroup::Tooling: return "Tooling";
    case ToolGroup::CanDevices: return "CAN devices";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Tooling";
}

// An entry counts as planned when its function is empty, whichever of the two alternatives it
// holds.
bool ToolEntry::has_page() const noexcept {
  if (const auto* bus = std::get_if<OnBus>(&opens)) return static_cast<bool>(bus->page);
  return static_cast<bool>(std::get<Direct>(opens).page);
}

bool ToolRegistry::add(ToolEntry entry) {
  const auto same_label = std::find_if(entries_.begin(), entries_.end(),
                                       [&](const ToolEntry& e) { return e.label == entry.label; });
  if (same_label != entries_.end()) {
    // The whole entry is replaced, position and bit rate included, but its index stays, so the
    // order of registration is kept.
    if (!same_label->has_page() && entry.has_page()) {
      *same_label = std::move(entry);  // the feature takes over its planned tile, in place
      return true;
    }
    if (same_label->has_page() && !entry.has_page()) return true;  // the planned tile is already taken over
    LOG_ERROR(log_target_tool_registry, "Tool \"{}\" is registered twice; the first entry stays", entry.label);
    return false;
  }
  // Direct tools have no number and skip this check.
  if (const auto* bus = entry.on_bus(); bus != nullptr && find(bus->kind) != nullptr) {
    LOG_ERROR(log_target_tool_registry, "Tool \"{}\" uses the number {} of \"{}\"; it is left out", entry.label,
              static_cast<unsigned>(bus->kind), find(bus->kind)->label);
    return false;
  }
  // Growing the vector may move the entries, which invalidates pointers given out earlier by
  // find() or group().
  entries_.push_back(std::move(entry));
  return true;
}

std::vector<const ToolEntry*> ToolRegistry::group(ToolGroup wanted) const {
  std::vector<const ToolEntry*> out;
  for (const auto& entry : entries_)
    if (entry.group == wanted) out.push_back(&entry);
  // Stable, so positions 30, 10, 10 come out as the two tens in order of registration, then 30.
  std::stable_sort(out.begin(), out.end(), [](const ToolEntry* a, const ToolEntry* b) { return a->position < b->position; });
  return out;
}

const ToolEntry* ToolRegistry::find(std::string_view label) const {
  for (const auto& entry : entries_)
    if (entry.label == label) return &entry;
  return nullptr;
}

const ToolEntry* ToolRegistry::find(ToolKind kind) const {
  for (const auto& entry : entries_)
    if (const auto* bus = entry.on_bus(); bus != nullptr && bus->kind == kind) return &entry;
  return nullptr;
}

const ToolRegistry& builtin_tools() {
  // A local static is initialised once even when several threads call at the same time, and the
  // reference stays good until the program exits.
  static const ToolRegistry tools = [] {
    ToolRegistry registry;
    register_builtin_tools(registry);
    return registry;
  }();
  return tools;
}

}  // namespace peltagui
