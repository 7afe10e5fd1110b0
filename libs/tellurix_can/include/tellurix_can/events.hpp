#pragma once

// What a device object reports, from its threads (and the update procedure from its own). Every
// operation is called after the lock of the changed value is released, with a copy. The default
// does nothing except `on_text`, which logs "TelluRix|{text}".

#include <string>

#include "device_common/device_events.hpp"
#include "tellurix_can/error.hpp"
#include "tellurix_can/records.hpp"

namespace tellurix_can {

class TellurixEvents : public device_common::DeviceEventsOf<Measures, Control, Raw, Inmediate, Additional, ConfigRecord,
                                                            FactoryRecord, Alarms, UpdateState> {
 public:
  // A status PDO arrived.
  virtual void on_status(const PdoStatus& /*status*/) {}
  // A text line from the device or a notice of the library.
  virtual void on_text(const std::string& text);
};

}  // namespace tellurix_can
