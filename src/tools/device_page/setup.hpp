#pragma once

// What every device page does on "Conectar" before it has a device object.

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "logging/log.hpp"

namespace peltagui::tools::device_page {

// The device's node, found by an LSS inquiry with the bus's time-out; "Can't find node" when no
// node answers (the inquiry's own error goes to the DEBUG log of `log_target`).
[[nodiscard]] inline tl::expected<std::shared_ptr<canopen_client::Node>, std::string> inquire_node(
    std::shared_ptr<canopen_client::Bus> bus, std::string_view log_target) {
  auto node = canopen_client::Node::create(std::move(bus), {canopen_client::NodeSelector::Inquire{}});
  if (!node) {
    LOG_DEBUG(log_target, "No device answered the inquiry: {}", node.error());
    return tl::unexpected(std::string("Can't find node"));
  }
  return std::move(*node);
}

}  // namespace peltagui::tools::device_page
