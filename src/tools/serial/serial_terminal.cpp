/*
 * Lets the user choose a serial port and a baud rate, then opens the port and moves on to a page
 * that owns it. The selector lists the ports when it is created and again whenever its refresh
 * timer is due. A click on the button is remembered while the frame is drawn and acted on
 * afterwards: success pushes the new page, failure is logged and leaves the selector in place. The
 * registration at the end decides where the port list comes from.
 */
#include "tools/serial/serial_terminal.hpp"

#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "logging/log.hpp"
#include "main/tool_registry.hpp"
#include "main/ui_context.hpp"

namespace peltagui::tools::serial {

Navigation SerialConnectedPage::show(UiContext&) { return nav::Stay{}; }

SerialSelectorPage::SerialSelectorPage(PortLister list_ports, std::function<Clock::time_point()> now)
    : list_ports_(std::move(list_ports)), ports_(list_ports_()), refresh_(std::move(now), port_refresh_period) {}

std::unique_ptr<SerialConnectedPage> SerialSelectorPage::connect() {
  auto port = can_usb::SerialPort::open(selection_, baud_rate_);
  // A null result tells show to stay on the selector, so the user can try again.
  if (!port) {
    LOG_ERROR(log_target, "Error connecing {}", port.error());
    return nullptr;
  }
  return std::make_unique<SerialConnectedPage>(std::move(*port));
}

Navigation SerialSelectorPage::show(UiContext&) {
  if (refresh_.due()) ports_ = list_ports_();  // the selection stays, even when its port is gone

  generics::place_selector_block();
  ImGui::BeginGroup();
  ImGui::PushItemWidth(generics::selector_block_width);

  ImGui::TextUnformatted("Serial");
  if (ImGui::BeginCombo("##serial", selection_.c_str())) {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const auto& port = ports_[i];
      // Ids come from the index because two ports may have the same description, which would
      // otherwise give them the same ImGui id.
      ImGui::PushID(static_cast<int>(i));
      const bool selected = port.port_name == selection_;
      // The list shows descriptions, but the port name is what is kept and later opened.
      if (ImGui::Selectable(port.description.c_str(), selected)) selection_ = port.port_name;
      if (selected) ImGui::SetItemDefaultFocus();
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::Dummy(ImVec2(0.0f, generics::selector_gap));

  ImGui::TextUnformatted("Baudrate");
  const std::string rate_text = std::to_string(baud_rate_);
  if (ImGui::BeginCombo("##baudrate", rate_text.c_str())) {
    for (const std::uint32_t rate : baud_rates) {
      const bool selected = rate == baud_rate_;
      if (ImGui::Selectable(std::to_string(rate).c_str(), selected)) baud_rate_ = rate;
      if (selected) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
  }
  ImGui::Dummy(ImVec2(0.0f, generics::selector_gap));

  const bool clicked = ImGui::Button("Conectar");
  // The width and the group are closed before any return, so ImGui's stacks stay balanced when a
  // page is pushed.
  ImGui::PopItemWidth();
  ImGui::EndGroup();

  // The port is opened after drawing, on this thread (opening does not wait for the device).
  if (clicked) {
    if (auto page = connect()) return nav::Push{std::move(page)};
  }
  return nav::Stay{};
}

}  // namespace peltagui::tools::serial

namespace peltagui {

void register_serial_terminal(ToolRegistry& tools) {
  tools.add({ToolGroup::Tooling, 40, "Serial Terminal", ToolEntry::Direct{[](Services& services) -> std::unique_ptr<Page> {
               // The same USB port listing as the CAN adapters (tests choose it), and in the demo
               // mode the simulated serial console after it.
               tools::serial::SerialSelectorPage::PortLister list;
               // The serial listing goes first, then the USB one. If there are no adapters, or the
               // listing taken from them is empty, the library's own USB listing is used, so the
               // selector always gets a callable function.
               if (services.adapters)
                 list = services.adapters->serial_ports ? services.adapters->serial_ports : services.adapters->usb_ports;
               if (!list) list = can_usb::list_usb_ports;
               return std::make_unique<tools::serial::SerialSelectorPage>(std::move(list));
             }}});
}

}  // namespace peltagui
