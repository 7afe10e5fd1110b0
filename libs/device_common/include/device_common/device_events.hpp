#pragma once

// What every device object reports, called from its background threads (and from an update's
// thread) after the lock of the changed value is released, with a copy. The defaults do nothing;
// a family adds the reports of its own groups and records (named in its tables), its text lines
// and its status messages in a class derived from one of these. An implementation must not hold
// the device object.

#include <cstdint>
#include <vector>

namespace device_common {

// The reports of the shell itself: alarms, events, identity and the update state.
template <typename Alarms, typename UpdateState>
class ShellEvents {
 public:
  virtual ~ShellEvents() = default;

  // An alarm PDO arrived (after the table was updated).
  virtual void on_alarm(const Alarms& /*alarms*/, std::uint8_t /*id*/, bool /*active*/) {}
  // The alarm object was polled.
  virtual void on_alarms(const Alarms& /*alarms*/) {}
  // An event PDO arrived.
  virtual void on_event(std::uint8_t /*code*/) {}
  virtual void on_update_state(const UpdateState& /*state*/) {}
  // The software version (0x100A) changed.
  virtual void on_version(const std::vector<std::uint8_t>& /*version*/) {}
  // The serial number changed.
  virtual void on_serial(std::uint32_t /*serial*/) {}
};

// The reports of a family of the standard layout (`standard_layout.hpp`): one per group read.
template <typename Measures, typename Control, typename Raw, typename Inmediate, typename Additional,
          typename ConfigRecord, typename FactoryRecord, typename Alarms, typename UpdateState>
class DeviceEventsOf : public ShellEvents<Alarms, UpdateState> {
 public:
  virtual void on_measures(const Measures& /*measures*/) {}
  virtual void on_control(const Control& /*control*/) {}
  virtual void on_raw(const Raw& /*raw*/) {}
  virtual void on_inmediate(const Inmediate& /*inmediate*/) {}
  virtual void on_additional(const Additional& /*additional*/) {}
  virtual void on_config(const ConfigRecord& /*config*/) {}
  virtual void on_factory(const FactoryRecord& /*factory*/) {}
};

}  // namespace device_common
