#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "logging/build_info.hpp"
#include "logging/log_buffer.hpp"

namespace peltagui {

// Creates the 200-line log buffer and installs the application logger over it.
std::shared_ptr<logging::LogBuffer> start_logging(std::FILE* out = stdout);

// The first line of every run: version, hash and build date at INFO with target `peltagui`.
void log_version_line(const logging::BuildInfo& info);

}  // namespace peltagui

#include "connection/connection.hpp"
#include "generics/can_selector.hpp"

namespace peltagui {

// Names of the demo mode's simulated adapters, as listed after "Simulated ".
inline constexpr std::string_view simulated_bus = "bus";
inline constexpr std::string_view simulated_usb_can = "USB-CAN adapter";

// Where the connection selector finds adapters: the system's USB ports and Kvaser channels and,
// in the demo mode, a simulated bus with simulated devices.
[[nodiscard]] std::shared_ptr<const connection::Sources> adapter_sources(bool simulate);

// Builds the page of each CAN tool on a freshly opened bus.
[[nodiscard]] generics::ToolPageResult make_tool_page(generics::ToolKind kind,
                                                      std::shared_ptr<canopen_client::Bus> bus);

}  // namespace peltagui
