#pragma once

// The line at the top of a device page that says which device it talks to, and whether it still
// answers: "Qdr450 · node 0x10 · serial 1234 · firmware 1.4.2", then "Not answering for 12 s" or
// "CAN adapter lost" in red when that is so. Values not read yet show as "…".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace peltagui::tools::device_page {

struct DeviceHeader {
  std::string_view family;
  std::uint8_t node_id = 0;
  std::optional<std::uint32_t> serial;   // none until read
  std::optional<std::string> firmware;   // none until read
  bool adapter_lost = false;             // the bus stopped receiving at a driver error
  std::optional<std::chrono::seconds> silent_for;  // no heartbeat for longer than the device's limit
};

// "Qdr450 · node 0x10 · serial 1234 · firmware 1.4.2".
[[nodiscard]] std::string identity_text(const DeviceHeader& header);
// "CAN adapter lost", "Not answering for 12 s", or nothing while all is well.
[[nodiscard]] std::string trouble_text(const DeviceHeader& header);
// Is the device's data on the page stale?
[[nodiscard]] inline bool stale(const DeviceHeader& header) { return header.adapter_lost || header.silent_for; }

void draw_device_header(const DeviceHeader& header);

// The header of any family's device object: its node, serial and heartbeat, the bus's state.
template <typename Device>
[[nodiscard]] DeviceHeader device_header(const Device& device, std::string_view family,
                                         std::optional<std::string> firmware,
                                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  DeviceHeader header{.family = family, .node_id = device.node()->node_id(), .serial = {}, .firmware = std::move(firmware)};
  if (const auto serial = device.serial(); serial != 0xFFFFFFFF) header.serial = serial;
  header.adapter_lost = !device.node()->bus()->receiving();
  const auto silent = now - device.last_heartbeat();
  if (silent > device.timing().heartbeat_limit)
    header.silent_for = std::chrono::duration_cast<std::chrono::seconds>(silent);
  return header;
}

}  // namespace peltagui::tools::device_page
