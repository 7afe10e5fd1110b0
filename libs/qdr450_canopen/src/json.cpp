#include "qdr450_canopen/json.hpp"

namespace qdr450_canopen {

Json measures_json(const Measures& meas, const Control& control, const Additional& additional,
                   const Inmediate& inmediate, const Raw& raw) {
  using device_common::fields_json;
  Json out = Json::object();
  out["meas"] = fields_json(meas, measures_fields);
  out["control"] = fields_json(control, control_fields);
  out["additional"] = fields_json(additional, additional_fields);
  out["inmediate"] = fields_json(inmediate, inmediate_fields);
  out["raw"] = fields_json(raw, raw_fields);
  return out;
}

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
  Json out = Json::object();
  out["config"] = device_common::entries_json(config, std::span<const Variable, ConfigRecord::size>(config_variables));
  out["factory"] =
      device_common::entries_json(factory, std::span<const Variable, FactoryRecord::size>(factory_variables));
  return out;
}

std::optional<Json> records_json(const Qdr450Device& device) {
  auto config = device.config();
  auto factory = device.factory();
  if (!config || !factory) return std::nullopt;
  return records_json(*config, *factory);
}

}  // namespace qdr450_canopen
