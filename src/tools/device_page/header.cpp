/*
 * Turns a DeviceHeader into the identity text and, when there is trouble, a red text on the same
 * line. The drawing reads only the header it is given.
 */
#include "tools/device_page/header.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "tools/device_page/widgets.hpp"

namespace peltagui::tools::device_page {

std::string identity_text(const DeviceHeader& header) {
  return fmt::format("{} · node 0x{:02X} · serial {} · firmware {}", header.family, header.node_id,
                     header.serial ? fmt::format("{}", *header.serial) : std::string("…"),
                     header.firmware.value_or("…"));
}

std::string trouble_text(const DeviceHeader& header) {
  // A lost adapter is checked first: it stops heartbeats from arriving too, so the silence would
  // only be its consequence.
  if (header.adapter_lost) return "CAN adapter lost";
  if (header.silent_for) return fmt::format("Not answering for {} s", header.silent_for->count());
  return {};
}

void draw_device_header(const DeviceHeader& header) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(identity_text(header).c_str());
  if (const auto trouble = trouble_text(header); !trouble.empty()) {
    same_line_after_text();
    ImGui::TextColored(ImVec4(1.0f, 0.45f, 0.4f, 1.0f), "%s", trouble.c_str());
  }
}

}  // namespace peltagui::tools::device_page
