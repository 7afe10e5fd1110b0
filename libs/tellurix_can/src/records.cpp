#include "tellurix_can/records.hpp"

#include "common/bytes.hpp"

namespace tellurix_can {

void decode_word(InPins& out, std::uint32_t word) noexcept {
  out.vin_fail = (word & 1U) != 0;
  out.stop = (word & 2U) != 0;
}

void decode_word(OutPins& out, std::uint32_t word) noexcept {
  using device_common::pin_at;
  out.sd_fwd = pin_at(word, 0);
  out.dis_fwd = pin_at(word, 2);
  out.alarm = pin_at(word, 4);
}

void decode_word(InputVoltage& out, std::uint32_t word) noexcept {
  if (word == InputVoltage::not_available)
    out.value.reset();
  else
    out.value = static_cast<std::int32_t>(word);
}

Json json_value(const InPins& pins) {
  Json out = Json::object();
  out["vin_fail"] = pins.vin_fail;
  out["stop"] = pins.stop;
  return out;
}

Json json_value(const OutPins& pins) {
  using device_common::json_value;
  Json out = Json::object();
  out["sd_fwd"] = json_value(pins.sd_fwd);
  out["dis_fwd"] = json_value(pins.dis_fwd);
  out["alarm"] = json_value(pins.alarm);
  return out;
}

Json json_value(const InputVoltage& vin) {
  if (vin.value) return *vin.value;
  return "NotAvailable";
}

std::optional<PdoStatus> decode_status(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != 8) return std::nullopt;
  PdoStatus status;
  for (unsigned bit = 0; bit < status.flags.size(); ++bit) status.flags[bit] = (bytes[0] & (1U << bit)) != 0;
  status.state = DeviceState::from_word(bytes[1]);
  status.word1 = *common::read_le<std::uint16_t>(bytes, 2);
  status.word2 = *common::read_le<std::uint16_t>(bytes, 4);
  status.word3 = *common::read_le<std::int16_t>(bytes, 6);
  return status;
}

Json json_value(const PdoStatus& status) {
  Json out = Json::object();
  out["flags"] = Json::array();
  for (const bool flag : status.flags) out["flags"].push_back(flag);
  out["state"] = device_common::json_value(status.state);
  out["word1"] = status.word1;
  out["word2"] = status.word2;
  out["word3"] = status.word3;
  return out;
}

Json measures_json(const Measures& meas, const Control& control, const Additional& additional,
                   const Inmediate& inmediate, const Raw& adc) {
  using device_common::fields_json;
  Json out = Json::object();
  out["meas"] = fields_json(meas, measures_fields);
  out["control"] = fields_json(control, control_fields);
  out["additional"] = fields_json(additional, additional_fields);
  out["inmediate"] = fields_json(inmediate, inmediate_fields);
  out["adc"] = fields_json(adc, raw_fields);
  return out;
}

Json records_json(const ConfigRecord& config, const FactoryRecord& factory) {
  Json out = Json::object();
  out["config"] = device_common::entries_json(config, std::span<const Variable, ConfigRecord::size>(config_variables));
  out["factory"] =
      device_common::entries_json(factory, std::span<const Variable, FactoryRecord::size>(factory_variables));
  return out;
}

}  // namespace tellurix_can
