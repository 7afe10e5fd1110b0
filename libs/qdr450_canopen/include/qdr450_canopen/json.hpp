#pragma once

// The JSON forms of a module's cache, as the device page shows them and peltagui-cli prints them.

#include <optional>

#include "qdr450_canopen/device.hpp"
#include "qdr450_canopen/records.hpp"

namespace qdr450_canopen {

// {"meas": {...}, "control": {...}, "additional": {...}, "inmediate": {...}, "raw": {...}}, each
// group's keys in address order; in_pins as booleans, out_pins as pin state names, the two states
// as their names or {"Unknown": word}; f32 as numbers, u32/i32 as integers.
[[nodiscard]] Json measures_json(const Measures& meas, const Control& control, const Additional& additional,
                                 const Inmediate& inmediate, const Raw& raw);
// The same from the device's cache; none until all five groups are there (the first pass).
[[nodiscard]] std::optional<Json> measures_json(const Qdr450Device& device);

// {"config": [...], "factory": [...]}: per variable, in address order, "name", "value",
// "default", "minimum", "maximum" (null when the module gives no limit), typed by the variable.
[[nodiscard]] Json records_json(const ConfigRecord& config, const FactoryRecord& factory);
[[nodiscard]] std::optional<Json> records_json(const Qdr450Device& device);

}  // namespace qdr450_canopen
