#pragma once

// What a node says it is: its manufacturer device name (0x1008:00), and the names the devices
// this tool knows give there. Each device library refuses a node of another kind with these, so
// the second family needs no dependency on the single module's library to know its name.

#include <optional>
#include <string>
#include <string_view>

#include "canopen_client/node.hpp"

namespace device_common {

// The single power module's answer (the rack also tells modules from other nodes by it).
inline constexpr std::string_view single_module_name = "QDR-450_CON";
// The generic nodes of the demo mode's simulated bus; they answer an LSS inquiry like a device.
inline constexpr std::string_view demo_node_name = "PeltaGUI demo node";

// 0x1008:00 read with the node's SDO time-out; none when the node does not give it (no such
// object, no answer): such a node is not known to be anything else.
[[nodiscard]] std::optional<std::string> read_device_name(canopen_client::Node& node);

}  // namespace device_common
