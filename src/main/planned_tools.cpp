// Tiles of the home menu whose pages are not part of this build yet. Each keeps its place and its
// present behaviour (the CAN ones open the connection selector, which only proves the adapter)
// until its feature registers an entry with a page under the same label, which takes it over.
// A feature that arrives may also delete its block here.
#include "main/tool_registry.hpp"

namespace peltagui {

void register_planned_tools(ToolRegistry& tools) {
  tools.add({ToolGroup::Tooling, 40, "Serial Terminal", ToolEntry::Direct{}});

  tools.add({ToolGroup::CanDevices, 10, "Qdr450", ToolEntry::OnBus{ToolKind::Qdr450, 500000, {}}});

  tools.add({ToolGroup::CanDevices, 30, "Tellurix", ToolEntry::OnBus{ToolKind::Tellurix, 250000, {}}});
}

}  // namespace peltagui
