#pragma once

// What the connection selector needs from the platform: the adapters present now, and opening one
// of them as a shared bus. The application installs the real one; tests install their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "canopen_client/bus.hpp"
#include "canopen_client/error.hpp"

namespace peltagui::generics {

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
  // A bus in memory with simulated devices on it (only offered with --simulate).
  struct Simulated {
    std::string name;
    friend bool operator==(const Simulated&, const Simulated&) = default;
  };
  std::variant<Usb, Kvaser, Simulated> value;

  // "USB COM5 USB-CAN adapter", "Kvaser 0 Kvaser Leaf Light v2", "Simulated ..."
  [[nodiscard]] std::string list_label() const;
  // "USB COM5", "Kvaser 0", "Simulated ..."
  [[nodiscard]] std::string short_label() const;
  friend bool operator==(const InterfaceEntry&, const InterfaceEntry&) = default;
};

using BusResult = tl::expected<std::shared_ptr<canopen_client::Bus>, canopen_client::ClientError>;

class Connector {
 public:
  virtual ~Connector() = default;
  // The adapters present now, USB ports first, then Kvaser channels. Failures give shorter lists.
  virtual std::vector<InterfaceEntry> list() = 0;
  // Opens the adapter at the bit rate and starts a bus on it. Blocks for the opening sequence.
  virtual BusResult open(const InterfaceEntry& entry, std::uint32_t bit_rate) = 0;
};

}  // namespace peltagui::generics
