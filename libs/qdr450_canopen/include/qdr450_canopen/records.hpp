#pragma once

// What a single power module publishes, as the device object caches it: the five measure groups
// (object 0x3000, one array of 32-bit words per subindex, a word's index being its address), the
// configuration and factory records with their limits (0x3001, 0x3002) and the alarm table.

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "device_common/alarms.hpp"
#include "device_common/records.hpp"
#include "device_common/word_state.hpp"

namespace qdr450_canopen {

using device_common::Json;
using device_common::PinState;

struct DeviceStateNames {
  enum class Kind : std::uint8_t { Verification, Stop, Error, Waiting, Normal, Unknown };
  static constexpr std::array<std::string_view, 5> names{"Verification", "Stop", "Error", "Waiting", "Normal"};
};
// Word 9 of `meas`; any other word than 0..4 is Unknown(word).
using DeviceState = device_common::WordState<DeviceStateNames>;

struct ConverterStateNames {
  enum class Kind : std::uint8_t {
    Wait, Off, SoftStart, OperationOn, DriverFault, InputOvervoltage, OutputOvervoltage, InputOvercurrent,
    OutputOverload, OutputOvercurrent, ErrorSoftStart, VerificationSoftStart, Verification, VerificationIloop,
    Unknown,
  };
  static constexpr std::array<std::string_view, 14> names{
      "Wait", "Off", "SoftStart", "OperationOn", "DriverFault", "InputOvervoltage", "OutputOvervoltage",
      "InputOvercurrent", "OutputOverload", "OutputOvercurrent", "ErrorSoftStart", "VerificationSoftStart",
      "Verification", "VerificationIloop"};
};
// Word 10 of `meas`; any other word than 0..13 is Unknown(word).
using ConverterState = device_common::WordState<ConverterStateNames>;

// Word 0 of `meas`: bits 0, 8 and 16; the other bits are ignored.
struct InPins {
  bool status_vcc2_ok = false;
  bool temp_sec = false;
  bool inhibit = false;
  friend bool operator==(const InPins&, const InPins&) = default;
};

// Word 1 of `meas`: eight 2-bit pin states. The pin numbers of the force commands are the order
// of the fields (0 = error_output ... 7 = debug_pin3).
struct OutPins {
  PinState error_output = PinState::Off;  // bits 0-1
  PinState inrush_rst = PinState::Off;    // bits 2-3
  PinState led1 = PinState::Off;          // bits 8-9
  PinState led2 = PinState::Off;          // bits 10-11
  PinState led3 = PinState::Off;          // bits 12-13
  PinState debug_pin1 = PinState::Off;    // bits 16-17
  PinState debug_pin2 = PinState::Off;    // bits 18-19
  PinState debug_pin3 = PinState::Off;    // bits 20-21
  friend bool operator==(const OutPins&, const OutPins&) = default;
};

// The bits of the two pin words, with the names of their JSON keys.
constexpr auto bit_fields(std::type_identity<InPins>) {
  using device_common::flag;
  return std::tuple{flag("status_vcc2_ok", &InPins::status_vcc2_ok, 0), flag("temp_sec", &InPins::temp_sec, 8),
                    flag("inhibit", &InPins::inhibit, 16)};
}
constexpr auto bit_fields(std::type_identity<OutPins>) {
  using device_common::pin;
  return std::tuple{pin("error_output", &OutPins::error_output, 0), pin("inrush_rst", &OutPins::inrush_rst, 2),
                    pin("led1", &OutPins::led1, 8),                 pin("led2", &OutPins::led2, 10),
                    pin("led3", &OutPins::led3, 12),                pin("debug_pin1", &OutPins::debug_pin1, 16),
                    pin("debug_pin2", &OutPins::debug_pin2, 18),    pin("debug_pin3", &OutPins::debug_pin3, 20)};
}
// decode_word(pins, word) and json_value(pins) by these tables.
using device_common::decode_word;
using device_common::json_value;

// Group `meas` (0x3000:01).
struct Measures {
  InPins in_pins;
  OutPins out_pins;
  float v_input = 0;
  float v_output = 0;
  float i_input = 0;
  float i_sallenkey = 0;
  float i_output = 0;
  float t_rad = 0;
  float t_cab = 0;
  DeviceState state;
  ConverterState state_converter;
  friend bool operator==(const Measures&, const Measures&) = default;
};

// Group `control` (0x3000:02).
struct Control {
  float vloop_ref = 0;
  float iloop_ref = 0;
  float imaxloop_ref = 0;
  float converter_duty = 0;
  float converter_duty_applied = 0;
  float openloop_duty = 0;
  float verif_vloop_ref = 0;
  float verif_iloop_ref = 0;
  std::uint32_t fan_speed = 0;
  std::uint32_t fan_speed_uart = 0;
  friend bool operator==(const Control&, const Control&) = default;
};

// Group `raw` (0x3000:03): ADC counts.
struct Raw {
  std::uint32_t raw_v_input = 0;
  std::uint32_t raw_v_output = 0;
  std::uint32_t raw_i_input = 0;
  std::uint32_t raw_i_sallenkey = 0;
  std::uint32_t raw_i_output = 0;
  std::uint32_t raw_t_rad = 0;
  std::uint32_t raw_t_cab = 0;
  std::uint32_t raw_rack_col = 0;
  std::uint32_t raw_rack_row = 0;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// Group `inmediate` (0x3000:04): unfiltered values in engineering units.
struct Inmediate {
  float inm_v_input = 0;
  float inm_v_output = 0;
  float inm_i_input = 0;
  float inm_i_sallenkey = 0;
  float inm_i_output = 0;
  float inm_t_rad = 0;
  float inm_t_cab = 0;
  float inm_rack_col = 0;
  float inm_rack_row = 0;
  friend bool operator==(const Inmediate&, const Inmediate&) = default;
};

// Group `additional` (0x3000:05).
struct Additional {
  std::uint32_t powerup_time = 0;
  std::uint32_t loop_state = 0;
  std::int32_t rack_position = 0;
  std::uint32_t canopen_id = 0;
  std::uint32_t modbus_id = 0;
  friend bool operator==(const Additional&, const Additional&) = default;
};

using device_common::field;

// The fields of each group in address order, with the names of their JSON keys.
inline constexpr auto measures_fields = std::tuple{
    field("in_pins", &Measures::in_pins),   field("out_pins", &Measures::out_pins),
    field("v_input", &Measures::v_input),   field("v_output", &Measures::v_output),
    field("i_input", &Measures::i_input),   field("i_sallenkey", &Measures::i_sallenkey),
    field("i_output", &Measures::i_output), field("t_rad", &Measures::t_rad),
    field("t_cab", &Measures::t_cab),       field("state", &Measures::state),
    field("state_converter", &Measures::state_converter)};
inline constexpr auto control_fields = std::tuple{
    field("vloop_ref", &Control::vloop_ref),
    field("iloop_ref", &Control::iloop_ref),
    field("imaxloop_ref", &Control::imaxloop_ref),
    field("converter_duty", &Control::converter_duty),
    field("converter_duty_applied", &Control::converter_duty_applied),
    field("openloop_duty", &Control::openloop_duty),
    field("verif_vloop_ref", &Control::verif_vloop_ref),
    field("verif_iloop_ref", &Control::verif_iloop_ref),
    field("fan_speed", &Control::fan_speed),
    field("fan_speed_uart", &Control::fan_speed_uart)};
inline constexpr auto raw_fields = std::tuple{
    field("raw_v_input", &Raw::raw_v_input),   field("raw_v_output", &Raw::raw_v_output),
    field("raw_i_input", &Raw::raw_i_input),   field("raw_i_sallenkey", &Raw::raw_i_sallenkey),
    field("raw_i_output", &Raw::raw_i_output), field("raw_t_rad", &Raw::raw_t_rad),
    field("raw_t_cab", &Raw::raw_t_cab),       field("raw_rack_col", &Raw::raw_rack_col),
    field("raw_rack_row", &Raw::raw_rack_row)};
inline constexpr auto inmediate_fields = std::tuple{
    field("inm_v_input", &Inmediate::inm_v_input),   field("inm_v_output", &Inmediate::inm_v_output),
    field("inm_i_input", &Inmediate::inm_i_input),   field("inm_i_sallenkey", &Inmediate::inm_i_sallenkey),
    field("inm_i_output", &Inmediate::inm_i_output), field("inm_t_rad", &Inmediate::inm_t_rad),
    field("inm_t_cab", &Inmediate::inm_t_cab),       field("inm_rack_col", &Inmediate::inm_rack_col),
    field("inm_rack_row", &Inmediate::inm_rack_row)};
inline constexpr auto additional_fields = std::tuple{
    field("powerup_time", &Additional::powerup_time), field("loop_state", &Additional::loop_state),
    field("rack_position", &Additional::rack_position), field("canopen_id", &Additional::canopen_id),
    field("modbus_id", &Additional::modbus_id)};

// ---- Configuration and factory records ---------------------------------------------------------

using device_common::ConfigEntry;
using ConfigRecord = device_common::EntryRecord<33>;
using FactoryRecord = device_common::EntryRecord<14>;

using device_common::Variable;
using device_common::WordType;

// The configuration variables by address.
inline constexpr std::array<Variable, ConfigRecord::size> config_variables{{
    {"converter_setpoint_v", WordType::F32},
    {"v_converter_end_softstart", WordType::F32},
    {"v_converter_min_start", WordType::F32},
    {"v_converter_min_stop", WordType::F32},
    {"v_converter_max_start", WordType::F32},
    {"v_converter_max_stop", WordType::F32},
    {"v_input_alarm_on", WordType::F32},
    {"v_input_alarm_off", WordType::F32},
    {"v_output_alarm_on", WordType::F32},
    {"v_output_alarm_off", WordType::F32},
    {"i_input_hw_alarm", WordType::F32},
    {"i_input_alarm_on", WordType::F32},
    {"i_output_overload_alarm_on", WordType::F32},
    {"i_output_overcurrent_alarm_on", WordType::F32},
    {"trad_alarm_on", WordType::F32},
    {"trad_alarm_off", WordType::F32},
    {"tcab_alarm_on", WordType::F32},
    {"tcab_alarm_off", WordType::F32},
    {"kp_v_fb", WordType::F32},
    {"ki_v_fb", WordType::F32},
    {"kp_i_fb", WordType::F32},
    {"ki_i_fb", WordType::F32},
    {"droop_rv_gain", WordType::F32},
    {"droop_i_setpoint", WordType::F32},
    {"droop_v_output_max", WordType::F32},
    {"can_bit_timing_index", WordType::U32},
    {"can_manual_id", WordType::U32},
    {"can_offset_id", WordType::U32},
    {"modbus_bit_timing_index", WordType::U32},
    {"modbus_manual_id", WordType::U32},
    {"modbus_offset_id", WordType::U32},
    {"functionalities", WordType::Bits},
    {"can_pdo_func", WordType::U32},
}};

// The factory variables by address: serial and variant, then factor (f32) and offset (i32) of
// each measuring channel.
inline constexpr std::array<Variable, FactoryRecord::size> factory_variables{{
    {"serial_number", WordType::U32},
    {"variant", WordType::U32},
    {"vinput_factor", WordType::F32},
    {"vinput_offset", WordType::I32},
    {"voutput_factor", WordType::F32},
    {"voutput_offset", WordType::I32},
    {"iinput_factor", WordType::F32},
    {"iinput_offset", WordType::I32},
    {"iinput_sallenkey_factor", WordType::F32},
    {"iinput_sallenkey_offset", WordType::I32},
    {"ioutput_factor", WordType::F32},
    {"ioutput_offset", WordType::I32},
    {"temp_rad_factor", WordType::F32},
    {"temp_rad_offset", WordType::I32},
}};

// Addresses of the configuration variables the code refers to by name.
inline constexpr std::size_t functionalities_address = 31;

// Word 31 of the configuration, kept as three flags.
struct Functionalities {
  bool auto_id = false;               // bit 0
  bool reverse_inhibit = false;       // bit 1
  bool reverse_error_output = false;  // bit 2
  [[nodiscard]] static Functionalities from_word(std::uint32_t word) noexcept;
  [[nodiscard]] std::uint32_t word() const noexcept;
  friend bool operator==(const Functionalities&, const Functionalities&) = default;
};

// The variable at `address`, or "Unknown {address}".
[[nodiscard]] std::string config_variable_name(std::uint32_t address);
[[nodiscard]] std::string factory_variable_name(std::uint32_t address);

// ---- Alarms ---------------------------------------------------------------------------------

using Alarms = device_common::AlarmSet<13>;
inline constexpr std::array<std::string_view, Alarms::size> alarm_names{
    "driver_fault",        "input_overvoltage",     "output_overvoltage",   "input_overcurrent",
    "output_overload",     "output_shortcircuit",   "error_softstart",      "output_undervoltage",
    "primary_temperature", "secondary_temperature", "cabinet_temperature",  "vcc2",
    "device_disabled"};

}  // namespace qdr450_canopen
