#pragma once
// Connects channels of the stand-in CANlib to a virtual bus: what the tool writes on the channel
// through canWriteWait goes on the bus, and every frame of the bus's other attachments is queued
// for canRead on the channel's handles that are on the bus.

#include <memory>
#include <string>

#include "sim/virtual_bus.hpp"

namespace sim {

class CanlibStandinAttachment {
 public:
  CanlibStandinAttachment(const std::shared_ptr<VirtualBus>& bus, int channel);
  // Detaches: once this returns, no frame of the channel reaches the bus and none comes back.
  ~CanlibStandinAttachment();
  CanlibStandinAttachment(const CanlibStandinAttachment&) = delete;
  CanlibStandinAttachment& operator=(const CanlibStandinAttachment&) = delete;

  [[nodiscard]] int channel() const noexcept { return channel_; }
  [[nodiscard]] const std::shared_ptr<BusPort>& port() const noexcept { return port_; }

 private:
  int channel_;
  std::shared_ptr<BusPort> port_;
};

// Attaches `channel` (which must exist: see canlib_standin_set_channel_count) to `bus`; null for an
// unknown channel. One attachment per channel at a time: a new one replaces the previous.
[[nodiscard]] std::unique_ptr<CanlibStandinAttachment> attach_canlib_standin(const std::shared_ptr<VirtualBus>& bus,
                                                                             int channel);

// Where the stand-in library of this process was loaded from, so that the tool can load it as its
// CANlib by path (empty if it cannot be found).
[[nodiscard]] std::string canlib_standin_location();

}  // namespace sim
