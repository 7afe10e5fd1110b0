/*
 * Builds the JSON of the measure groups and of the two records, either from values passed in or
 * from what a device object currently holds. The device overloads gather the values, give up if
 * one is missing, and pass the rest to the value overloads.
 */
#include "qdr450_canopen/json.hpp"

namespace qdr450_canopen {

Json measures_json(const Measures& meas, const Control& control, const Additional& additional,
                   const Inmediate& inmediate, const Raw& raw) {
  return device_common::standard_measures_json(Qdr450Family::groups, meas, control, additional, inmediate, raw, "raw");
}

// All or nothing: one group not yet available gives `nullopt`. The groups are fetched one after
// another, so they may stem from different polling cycles.
std::optional<Json> measures_json(const Qdr450Device& device) {
  auto meas = device.measures();
  auto control = device.control();
  auto additional = device.additional();
  auto inmediate = device.inmediate();
  auto raw = device.raw();
  if (!meas || !control || !additional || !inmediate || !raw) return std::nullopt;
  return measures_json(*meas, *control, *additional, *inmediate, *raw);
}

Json records_json(const ConfigRecord& config, const FactoryRecord& factory) {
  return device_common::standard_records_json(Qdr450Family::records, config, factory);
}

// Needs both records; a config record alone gives `nullopt`, not half an object.
std::optional<Json> records_json(const Qdr450Device& device) {
  auto config = device.config();
  auto factory = device.factory();
  if (!config || !factory) return std::nullopt;
  return records_json(*config, *factory);
}

}  // namespace qdr450_canopen
