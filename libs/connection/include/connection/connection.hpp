#pragma once

// Finding and opening CAN adapters: the list the connection selector offers, the adapter names the
// command line takes, and opening one of them as a shared bus.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "can_usb/adapter.hpp"
#include "can_usb/serial_port.hpp"
#include "canopen_client/bus.hpp"
#include "canopen_client/error.hpp"
#include "drivers/driver.hpp"
#include "drivers/kvaser.hpp"

namespace connection {

// One adapter the user can choose.
struct InterfaceEntry {
  struct Usb {
    std::string port_name;
    std::string description;
    friend bool operator==(const Usb&, const Usb&) = default;
  };
  struct Kvaser {
    std::int32_t channel = 0;
    std::string name;
    friend bool operator==(const Kvaser&, const Kvaser&) = default;
  };
  // A bus in memory with simulated devices on it (offered only in the demo mode).
  struct Simulated {
    std::string name;
    friend bool operator==(const Simulated&, const Simulated&) = default;
  };
  std::variant<Usb, Kvaser, Simulated> value;

  // "USB /dev/ttyACM0 USB-CAN adapter", "Kvaser 0 Kvaser Leaf Light v2", "Simulated bus"
  [[nodiscard]] std::string list_label() const;
  // "USB /dev/ttyACM0", "Kvaser 0", "Simulated bus"
  [[nodiscard]] std::string short_label() const;
  friend bool operator==(const InterfaceEntry&, const InterfaceEntry&) = default;
};

using BusResult = tl::expected<std::shared_ptr<canopen_client::Bus>, canopen_client::ClientError>;

// Opens the adapter, sets its bit rate, goes on the bus and starts a bus on the driver. Errors:
// InvalidBaudRate(rate) before anything is opened (USB-CAN), CanUsb(e), Kvaser(e). Whatever was
// opened is released again on failure. `usb_can` sets the time-outs of a USB-CAN adapter and
// whether it leaves the bus when released.
[[nodiscard]] BusResult open_bus(const drivers::DriverKind& kind, std::uint32_t bit_rate,
                                 const std::string& canlib = drivers::default_canlib_name(),
                                 const can_usb::AdapterSettings& usb_can = {});

// Where the adapters come from. The defaults are the system's; tests and the demo mode change them.
struct Sources {
  std::function<std::vector<can_usb::UsbPort>()> usb_ports = can_usb::list_usb_ports;
  // The ports the serial terminal offers: none set means `usb_ports`. The demo mode adds the
  // simulated serial console after them.
  std::function<std::vector<can_usb::UsbPort>()> serial_ports;
  std::string canlib = drivers::default_canlib_name();
  // How USB-CAN adapters, real or simulated, are opened and released. The pages keep the
  // defaults (the channel stays open when a page goes); the command-line tool closes it.
  can_usb::AdapterSettings usb_can;
  // Opens a simulated network by name; empty when the demo mode is off.
  std::vector<std::string> simulated;
  std::function<BusResult(const std::string& name, std::uint32_t bit_rate, const can_usb::AdapterSettings& usb_can)>
      open_simulated;
};

// Names of the demo mode's simulated adapters, as listed after "Simulated ".
inline constexpr std::string_view simulated_bus = "bus";
inline constexpr std::string_view simulated_usb_can = "USB-CAN adapter";
inline constexpr std::string_view simulated_module = "module";
// Ten modules at their rack positions and one other device on one bus.
inline constexpr std::string_view simulated_rack = "rack";
// A bus of its own with one device of the second family (so an LSS inquiry finds exactly it).
inline constexpr std::string_view simulated_tellurix = "TelluRix device";
// The serial terminal's port in the demo mode: a line console on a pseudo-terminal.
inline constexpr std::string_view simulated_serial_console = "Simulated serial console";

// The system's USB ports and Kvaser channels and, in the demo mode, the simulated bus with its
// simulated devices, directly and behind a simulated USB-CAN adapter on a pseudo-terminal (which
// runs the real USB-CAN driver), and a bus of its own with one simulated power module (the only
// node there, so the device pages find it by LSS inquiry), a simulated rack of modules (found by
// their heartbeats, so they may share a bus). Every simulated open checks the bit
// rate like a real adapter. The demo mode's serial ports add a simulated serial console
// (`sim::SerialConsole`), started the first time the list is asked for and kept with the sources;
// where there are no pseudo-terminals it is left out.
[[nodiscard]] Sources adapter_sources(bool simulate);

// USB ports first (system order), then Kvaser channels (index order), then simulated buses.
// A failing enumeration leaves its part out, silently.
[[nodiscard]] std::vector<InterfaceEntry> build_interface_list(const Sources& sources);

// Opens any entry of the list.
[[nodiscard]] BusResult open_entry(const InterfaceEntry& entry, std::uint32_t bit_rate, const Sources& sources);

// Adapter names on the command line: "usb:PORT" (any serial device path), "kvaser:CHANNEL", "sim"
// (the simulated bus), "sim:usb" (the same devices behind the simulated USB-CAN adapter) and
// "sim:module" (the simulated power module's bus), "sim:rack" (a simulated rack of modules) and "sim:tellurix" (the simulated device of the second
// family on a bus of its own).
[[nodiscard]] tl::expected<InterfaceEntry, std::string> parse_adapter(std::string_view text);

}  // namespace connection
