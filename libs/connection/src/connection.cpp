/*
 * Turns a choice of CAN adapter into an open CANopen bus. The choice travels as an
 * `InterfaceEntry`: `build_interface_list` or `parse_adapter` makes it and `open_entry` dispatches
 * on its alternative. Hardware entries go on to `open_bus`, simulated ones to the `open_simulated`
 * callback that `adapter_sources` puts into the `Sources`. Listing and opening therefore depend on
 * the same `Sources`, and failures come back as values, a `ClientError` or a message.
 */
#include "connection/connection.hpp"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "common/overloaded.hpp"
#include "drivers/bit_rate.hpp"
#include "drivers/usb_can_driver.hpp"
#include "logging/log.hpp"
#include "sim/demo_network.hpp"
#include "sim/pty.hpp"
#include "sim/qdr450_module.hpp"
#include "sim/qdr450_rack.hpp"
#include "sim/serial_console.hpp"
#include "sim/tellurix_device.hpp"

namespace connection {

// The USB text uses the description alone, which may already contain the port: "COM5 USB-CAN
// Example Ltd" gives "USB COM5 USB-CAN Example Ltd".
std::string InterfaceEntry::list_label() const {
  return std::visit(common::overloaded{
                        [](const Usb& u) { return fmt::format("USB {}", u.description); },
                        [](const Kvaser& k) { return fmt::format("Kvaser {} {}", k.channel, k.name); },
                        [](const Simulated& s) { return fmt::format("Simulated {}", s.name); },
                    },
                    value);
}

// Leaves out descriptions and channel names, so a listed entry and a parsed one for the same port
// read alike.
std::string InterfaceEntry::short_label() const {
  return std::visit(common::overloaded{
                        [](const Usb& u) { return fmt::format("USB {}", u.port_name); },
                        [](const Kvaser& k) { return fmt::format("Kvaser {}", k.channel); },
                        [](const Simulated& s) { return fmt::format("Simulated {}", s.name); },
                    },
                    value);
}

// `canlib` matters only to the Kvaser branch and `usb_can` only to the USB one.
BusResult open_bus(const drivers::DriverKind& kind, std::uint32_t bit_rate, const std::string& canlib,
                   const can_usb::AdapterSettings& usb_can) {
  using canopen_client::ClientError;
  std::shared_ptr<drivers::CanDriver> driver;
  if (const auto* usb = std::get_if<drivers::DriverKind::CanUsb>(&kind.value)) {
    // The USB adapter takes its bit rate as a digit. A rate without one, such as 33333, is refused
    // here, before the port is opened.
    const auto digit = drivers::usb_can_digit(bit_rate);
    if (!digit) return tl::unexpected(ClientError{ClientError::InvalidBaudRate{bit_rate}});
    auto opened = drivers::UsbCanDriver::open(usb->port_name, *digit, usb_can);
    if (!opened) return tl::unexpected(ClientError{ClientError::CanUsb{std::move(opened.error())}});
    driver = std::move(*opened);
  } else {
    // Whatever is not `CanUsb` is taken as Kvaser; a third kind would make this `std::get` throw,
    // so it needs its own branch.
    const auto& kvaser = std::get<drivers::DriverKind::Kvaser>(kind.value);
    // The rate is passed on unchecked; a rate the driver refuses comes back as its own error,
    // wrapped below.
    auto opened = drivers::open_kvaser(kvaser.channel, bit_rate, canlib);
    if (!opened) return tl::unexpected(ClientError{ClientError::Kvaser{std::move(opened.error())}});
    driver = std::move(*opened);
  }
  return canopen_client::Bus::create(std::move(driver));
}

// Without simulation the result is a default `Sources`: no simulated names and an empty
// `open_simulated`, which `open_entry` reports as an error.
Sources adapter_sources(bool simulate) {
  Sources sources;
  if (!simulate) return sources;
  using canopen_client::ClientError;
  sources.simulated = {std::string(simulated_bus), std::string(simulated_usb_can), std::string(simulated_module),
                       std::string(simulated_rack), std::string(simulated_tellurix)};
  // The simulated USB-CAN adapter sits on a pseudo-terminal: where there is none, it is not offered.
  if (!sim::Pty::available()) std::erase(sources.simulated, std::string(simulated_usb_can));
  sources.open_simulated = [](const std::string& name, std::uint32_t bit_rate,
                              const can_usb::AdapterSettings& usb_can) -> BusResult {
    // Checked for every simulated adapter, although only the USB-CAN one uses the digit, so a bad
    // rate fails as it does on a USB adapter.
    const auto digit = drivers::usb_can_digit(bit_rate);
    if (!digit) return tl::unexpected(ClientError{ClientError::InvalidBaudRate{bit_rate}});
    if (name == simulated_usb_can) {
      auto driver = sim::open_demo_usb_can_driver(*digit, usb_can);
      if (!driver) return tl::unexpected(ClientError{ClientError::CanUsb{std::move(driver.error())}});
      return canopen_client::Bus::create(std::move(*driver));
    }
    if (name == simulated_module) return canopen_client::Bus::create(sim::open_module_demo_driver());
    if (name == simulated_rack) return canopen_client::Bus::create(sim::open_rack_demo_driver());
    if (name == simulated_tellurix) return canopen_client::Bus::create(sim::open_tellurix_demo_driver());
    // Takes `simulated_bus` and any name not matched above, so a new simulated name needs its own
    // branch before this line.
    return canopen_client::Bus::create(sim::open_demo_driver());
  };
  // One console for these sources, started when first listed (the command line never lists it).
  struct Console {
    // Keeps two overlapping listings from both starting a console.
    std::mutex mutex;
    std::unique_ptr<sim::SerialConsole> running;
    // Set before the attempt, so a failed start is logged once and not repeated at each listing.
    bool tried = false;
  };
  // Copies of this function share one `Console`, which lives until the last copy is gone. `system`
  // is a copy of `usb_ports` taken now; replacing `usb_ports` later does not change what is listed
  // here.
  sources.serial_ports = [console = std::make_shared<Console>(), system = sources.usb_ports] {
    // Runs before the lock is taken, so enumerating the ports does not hold up another caller.
    auto ports = system ? system() : std::vector<can_usb::UsbPort>{};
    std::lock_guard lock(console->mutex);
    if (!console->tried) {
      console->tried = true;
      if (sim::Pty::available()) {
        auto started = sim::SerialConsole::start();
        if (started)
          console->running = std::move(*started);
        else
          LOG_WARN("connection", "Simulated serial console not started: {}", started.error().message());
      }
    }
    // Null when there is no pseudo-terminal or the start failed; the system's ports are then
    // returned alone.
    if (console->running)
      ports.push_back({console->running->port_name(),
                       fmt::format("{} {}", console->running->port_name(), simulated_serial_console)});
    return ports;
  };
  return sources;
}

// The order is fixed: USB ports, Kvaser channels, simulated adapters.
std::vector<InterfaceEntry> build_interface_list(const Sources& sources) {
  std::vector<InterfaceEntry> list;
  // Calling an empty `std::function` would throw.
  if (sources.usb_ports) {
    for (auto& port : sources.usb_ports())
      list.push_back({InterfaceEntry::Usb{std::move(port.port_name), std::move(port.description)}});
  }
  // A failure, such as a CANlib that cannot be loaded, only leaves the Kvaser entries out; the
  // rest of the list still appears.
  if (auto channels = drivers::list_kvaser_channels(sources.canlib)) {
    for (auto& channel : *channels) list.push_back({InterfaceEntry::Kvaser{channel.channel, std::move(channel.name)}});
  }
  for (const auto& name : sources.simulated) list.push_back({InterfaceEntry::Simulated{name}});
  return list;
}

BusResult open_entry(const InterfaceEntry& entry, std::uint32_t bit_rate, const Sources& sources) {
  using canopen_client::ClientError;
  // A new alternative in `InterfaceEntry` does not compile until it gets a lambda here.
  return std::visit(common::overloaded{
                        [&](const InterfaceEntry::Usb& u) {
                          return open_bus({drivers::DriverKind::CanUsb{u.port_name}}, bit_rate, sources.canlib,
                                          sources.usb_can);
                        },
                        [&](const InterfaceEntry::Kvaser& k) {
                          return open_bus({drivers::DriverKind::Kvaser{static_cast<std::uint32_t>(k.channel)}},
                                          bit_rate, sources.canlib);
                        },
                        [&](const InterfaceEntry::Simulated& s) -> BusResult {
                          if (!sources.open_simulated)
                            return tl::unexpected(ClientError{ClientError::Other{"Simulation is not enabled"}});
                          return sources.open_simulated(s.name, bit_rate, sources.usb_can);
                        },
                    },
                    entry.value);
}

// Checks the spelling only; whether the port or channel exists shows when the entry is opened.
tl::expected<InterfaceEntry, std::string> parse_adapter(std::string_view text) {
  if (text == "sim") return InterfaceEntry{InterfaceEntry::Simulated{std::string(simulated_bus)}};
  if (text == "sim:usb") return InterfaceEntry{InterfaceEntry::Simulated{std::string(simulated_usb_can)}};
  if (text == "sim:module") return InterfaceEntry{InterfaceEntry::Simulated{std::string(simulated_module)}};
  if (text == "sim:rack") return InterfaceEntry{InterfaceEntry::Simulated{std::string(simulated_rack)}};
  if (text == "sim:tellurix") return InterfaceEntry{InterfaceEntry::Simulated{std::string(simulated_tellurix)}};
  // The size test refuses a bare "usb:"; anything after the prefix is taken as the port,
  // unchanged.
  if (text.starts_with("usb:") && text.size() > 4) {
    // No description is known here, so the port name fills both fields.
    const std::string port(text.substr(4));
    return InterfaceEntry{InterfaceEntry::Usb{port, port}};
  }
  if (text.starts_with("kvaser:")) {
    const auto digits = text.substr(7);
    std::int32_t channel = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), channel);
    // `from_chars` stops at the first character it cannot use: "1x" gives 1 with `end` before the
    // x, so the whole text must be consumed. "-1" parses but fails the sign test, and a number too
    // large for 32 bits sets `ec`.
    if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty() && channel >= 0)
      return InterfaceEntry{InterfaceEntry::Kvaser{channel, ""}};
  }
  return tl::unexpected(
      fmt::format("invalid adapter \"{}\": expected usb:PORT, kvaser:CHANNEL, sim, sim:usb, sim:module, sim:rack or sim:tellurix",
                  text));
}

}  // namespace connection
