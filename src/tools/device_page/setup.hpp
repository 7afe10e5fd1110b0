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
#include "platform/file_dialog.hpp"
#include "tools/firmware_update/update_section.hpp"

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

// "Conectar" on a family's page: the node found by inquiry, refused unless its name is the
// family's (`check_name(node)`: an LSS inquiry also finds nodes of other kinds), its device object
// started, and the page built with the firmware update section (`builtin_hex`, files chosen
// through `dialog`, which the page's record files use too) drawn first in its middle panel. The text of the first error otherwise.
template <typename PageType, typename Device, typename CheckName>
[[nodiscard]] tl::expected<std::unique_ptr<PageType>, std::string> open_device_page(
    std::shared_ptr<canopen_client::Bus> bus, std::string_view log_target, CheckName check_name,
    std::shared_ptr<firmware_update::UpdateTarget> (*make_target)(std::shared_ptr<Device>),
    std::string_view builtin_hex, std::shared_ptr<FileDialog> dialog) {
  auto node = inquire_node(std::move(bus), log_target);
  if (!node) return tl::unexpected(std::move(node.error()));
  if (auto checked = check_name(**node); !checked) return tl::unexpected(fmt::format("{}", checked.error()));
  auto device = Device::start(Device::create(std::move(*node)));
  auto section = firmware_update::make_section_drawer(make_target(device), builtin_hex, dialog);
  if (!section) return tl::unexpected(std::move(section.error()));
  auto page = std::make_unique<PageType>(std::move(device));
  page->update_section = std::move(*section);
  page->file_dialog = std::move(dialog);
  return page;
}

}  // namespace peltagui::tools::device_page
