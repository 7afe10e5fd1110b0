#pragma once

#include <memory>

#include "connection/connection.hpp"
#include "logging/build_info.hpp"
#include "platform/file_dialog.hpp"

namespace self_update {
class SelfUpdate;
}

namespace peltagui {

class ToolRegistry;

// Platform services and start-up options that pages may use. Tests inject their own.
struct Services {
  bool simulate = false;  // started with --simulate: offer the simulated bus
  std::shared_ptr<const connection::Sources> adapters;  // where CAN adapters are listed and opened
  std::shared_ptr<FileDialog> file_dialog;          // the native file-open dialog
  std::shared_ptr<self_update::SelfUpdate> update;  // the self-update of the "Versión" menu, if any
  std::shared_ptr<const ToolRegistry> tools;        // the tools of the home menu; none: those of this build
};

// What every page receives each frame.
struct UiContext {
  Services& services;
  const logging::BuildInfo& build;
};

}  // namespace peltagui
