#pragma once

// What a device object reports, called from its background threads (and from an update's thread).
// The default does nothing but log the texts: "QDR450_{code}|{text}" at info level. Calls happen
// after the device has released its locks; an implementation must not hold the device object.

#include <cstdint>
#include <string>
#include <vector>

#include "qdr450_canopen/error.hpp"
#include "qdr450_canopen/records.hpp"

namespace qdr450_canopen {

class DeviceEvents {
 public:
  virtual ~DeviceEvents() = default;

  // An alarm PDO arrived (after the table was updated).
  virtual void on_alarm(const Alarms& /*alarms*/, std::uint8_t /*id*/, bool /*active*/) {}
  // The alarm object was polled.
  virtual void on_alarms(const Alarms& /*alarms*/) {}
  // An event PDO arrived.
  virtual void on_event(std::uint8_t /*code*/) {}
  // A text line of the module, or a notice of the library (code 0).
  virtual void on_text(const std::string& text, std::uint32_t code);
  virtual void on_update_state(const UpdateState& /*state*/) {}
  // The software version (0x100A) changed.
  virtual void on_version(const std::vector<std::uint8_t>& /*version*/) {}
  // The serial number changed.
  virtual void on_serial(std::uint32_t /*serial*/) {}
  // A group was read.
  virtual void on_measures(const Measures& /*measures*/) {}
  virtual void on_control(const Control& /*control*/) {}
  virtual void on_raw(const Raw& /*raw*/) {}
  virtual void on_inmediate(const Inmediate& /*inmediate*/) {}
  virtual void on_additional(const Additional& /*additional*/) {}
  virtual void on_config(const ConfigRecord& /*config*/) {}
  virtual void on_factory(const FactoryRecord& /*factory*/) {}
};

}  // namespace qdr450_canopen
