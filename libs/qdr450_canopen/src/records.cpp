#include "qdr450_canopen/records.hpp"

namespace qdr450_canopen {

void decode_word(InPins& out, std::uint32_t word) noexcept {
  out.status_vcc2_ok = (word & (1U << 0U)) != 0;
  out.temp_sec = (word & (1U << 8U)) != 0;
  out.inhibit = (word & (1U << 16U)) != 0;
}

void decode_word(OutPins& out, std::uint32_t word) noexcept {
  using device_common::pin_at;
  out.error_output = pin_at(word, 0);
  out.inrush_rst = pin_at(word, 2);
  out.led1 = pin_at(word, 8);
  out.led2 = pin_at(word, 10);
  out.led3 = pin_at(word, 12);
  out.debug_pin1 = pin_at(word, 16);
  out.debug_pin2 = pin_at(word, 18);
  out.debug_pin3 = pin_at(word, 20);
}

Json json_value(const InPins& pins) {
  Json out = Json::object();
  out["status_vcc2_ok"] = pins.status_vcc2_ok;
  out["temp_sec"] = pins.temp_sec;
  out["inhibit"] = pins.inhibit;
  return out;
}

Json json_value(const OutPins& pins) {
  using device_common::json_value;
  Json out = Json::object();
  out["error_output"] = json_value(pins.error_output);
  out["inrush_rst"] = json_value(pins.inrush_rst);
  out["led1"] = json_value(pins.led1);
  out["led2"] = json_value(pins.led2);
  out["led3"] = json_value(pins.led3);
  out["debug_pin1"] = json_value(pins.debug_pin1);
  out["debug_pin2"] = json_value(pins.debug_pin2);
  out["debug_pin3"] = json_value(pins.debug_pin3);
  return out;
}

Functionalities Functionalities::from_word(std::uint32_t word) noexcept {
  return {(word & 1U) != 0, (word & 2U) != 0, (word & 4U) != 0};
}

std::uint32_t Functionalities::word() const noexcept {
  return (auto_id ? 1U : 0U) | (reverse_inhibit ? 2U : 0U) | (reverse_error_output ? 4U : 0U);
}

std::string config_variable_name(std::uint32_t address) {
  return device_common::variable_name(config_variables, address);
}

std::string factory_variable_name(std::uint32_t address) {
  return device_common::variable_name(factory_variables, address);
}

}  // namespace qdr450_canopen
