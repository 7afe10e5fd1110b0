#pragma once

// What a device object reports, from its threads (and the update procedure from its own). Every
// operation is called after the lock of the changed value is released, with a copy. The default
// does nothing except `on_text`, which logs "TelluRix|{text}".

#include <cstdint>
#include <string>
#include <vector>

#include "tellurix_can/error.hpp"
#include "tellurix_can/records.hpp"

namespace tellurix_can {

class TellurixEvents {
 public:
  virtual ~TellurixEvents() = default;

  virtual void on_status(const PdoStatus& /*status*/) {}
  virtual void on_alarm(const Alarms& /*alarms*/, std::uint8_t /*id*/, bool /*active*/) {}
  virtual void on_alarms(const Alarms& /*alarms*/) {}
  virtual void on_event(std::uint8_t /*code*/) {}
  // A text line from the device or a notice of the library.
  virtual void on_text(const std::string& text);
  virtual void on_serial(std::uint32_t /*serial*/) {}
  virtual void on_version(const std::vector<std::uint8_t>& /*version*/) {}
  virtual void on_measures(const Measures& /*measures*/) {}
  virtual void on_control(const Control& /*control*/) {}
  virtual void on_raw(const Raw& /*raw*/) {}
  virtual void on_inmediate(const Inmediate& /*inmediate*/) {}
  virtual void on_additional(const Additional& /*additional*/) {}
  virtual void on_config(const ConfigRecord& /*config*/) {}
  virtual void on_factory(const FactoryRecord& /*factory*/) {}
  virtual void on_update_state(const UpdateState& /*state*/) {}
};

}  // namespace tellurix_can
