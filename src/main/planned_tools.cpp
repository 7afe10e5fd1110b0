// Tiles of the home menu whose pages are not part of this build yet. Each keeps its place and its
// present behaviour (the CAN ones open the connection selector, which only proves the adapter)
// until its feature registers an entry with a page under the same label, which takes it over.
// A feature that arrives may also delete its block here.
#include "main/tool_registry.hpp"

namespace peltagui {

void register_planned_tools(ToolRegistry& tools) {
  // Every tile of the home menu has its page in this build.
  (void)tools;
}

}  // namespace peltagui
