#pragma once

// The serial terminal: a selector page that opens a USB serial port at a chosen baud rate, and the
// connected page that holds the port open while it is on the page stack (going back closes it).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "can_usb/serial_port.hpp"
#include "generics/selector_layout.hpp"
#include "main/page.hpp"

namespace peltagui {
class ToolRegistry;
}

namespace peltagui::tools::serial {

inline constexpr const char* log_target = "peltagui::tools::serial::serial_terminal";
inline constexpr std::array<std::uint32_t, 5> baud_rates{9600, 19200, 38400, 57600, 115200};
inline constexpr std::uint32_t default_baud_rate = 115200;
inline constexpr auto port_refresh_period = std::chrono::seconds(1);

// Owns the open port; draws nothing (no data is exchanged yet).
class SerialConnectedPage final : public Page {
 public:
  explicit SerialConnectedPage(can_usb::SerialPort port) : port_(std::move(port)) {}
  Navigation show(UiContext& context) override;
  [[nodiscard]] const can_usb::SerialPort& port() const noexcept { return port_; }

 private:
  can_usb::SerialPort port_;
};

// "Serial" and "Baudrate" drop-downs and "Conectar". A port that cannot be opened is only logged.
class SerialSelectorPage final : public Page {
 public:
  using Clock = generics::RefreshTimer::Clock;
  using PortLister = std::function<std::vector<can_usb::UsbPort>()>;

  explicit SerialSelectorPage(PortLister list_ports = can_usb::list_usb_ports,
                              std::function<Clock::time_point()> now = Clock::now);

  Navigation show(UiContext& context) override;

  // What "Conectar" does, without the drawing: opens the chosen port (even an empty name) or
  // logs why it cannot. Gives the page to push, or none.
  std::unique_ptr<SerialConnectedPage> connect();

  [[nodiscard]] const std::vector<can_usb::UsbPort>& ports() const noexcept { return ports_; }
  [[nodiscard]] const std::string& selection() const noexcept { return selection_; }
  void select(std::string port_name) { selection_ = std::move(port_name); }
  [[nodiscard]] std::uint32_t baud_rate() const noexcept { return baud_rate_; }
  void set_baud_rate(std::uint32_t baud_rate) noexcept { baud_rate_ = baud_rate; }

 private:
  PortLister list_ports_;
  std::vector<can_usb::UsbPort> ports_;
  generics::RefreshTimer refresh_;
  std::string selection_;
  std::uint32_t baud_rate_ = default_baud_rate;
};

}  // namespace peltagui::tools::serial

namespace peltagui {
// The "Serial Terminal" tile of the home menu.
void register_serial_terminal(ToolRegistry& tools);
}  // namespace peltagui
