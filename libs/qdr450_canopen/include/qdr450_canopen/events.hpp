#pragma once

// What a device object reports, called from its background threads (and from an update's thread).
// The default does nothing but log the texts: "QDR450_{code}|{text}" at info level. Calls happen
// after the device has released its locks; an implementation must not hold the device object.

#include <cstdint>
#include <string>

#include "device_common/device_events.hpp"
#include "qdr450_canopen/error.hpp"
#include "qdr450_canopen/records.hpp"

namespace qdr450_canopen {

class DeviceEvents : public device_common::DeviceEventsOf<Measures, Control, Raw, Inmediate, Additional, ConfigRecord,
                                                          FactoryRecord, Alarms, UpdateState> {
 public:
  // A text line of the module, or a notice of the library (code 0).
  virtual void on_text(const std::string& text, std::uint32_t code);
};

}  // namespace qdr450_canopen
