#pragma once

// What a device of the second family publishes, as the device object caches it: the five measure
// groups (object 0x3000, one array of 32-bit words per subindex, a word's index being its
// address), the configuration and factory records with their limits (0x3001, 0x3002), the alarm
// table (0x3003 and alarm PDOs) and the status PDO. The values are the device's own integer
// units; nothing is scaled.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "device_common/alarms.hpp"
#include "device_common/records.hpp"
#include "device_common/word_state.hpp"

namespace tellurix_can {

using device_common::Json;
using device_common::PinState;

struct DeviceStateNames {
  enum class Kind : std::uint8_t {
    Init, Stop, Verification, TemporalStop, Error, Normal, Starting, PowerupFail, OverPower, Regulation, Unknown,
  };
  static constexpr std::array<std::string_view, 10> names{"Init",   "Stop",     "Verification", "TemporalStop",
                                                          "Error",  "Normal",   "Starting",     "PowerupFail",
                                                          "OverPower", "Regulation"};
};
// Word 8 of `meas` (and byte 1 of the status PDO); 10 or more is Unknown(word).
using DeviceState = device_common::WordState<DeviceStateNames>;

// Word 0 of `meas`: bits 0 and 1; the other bits are ignored.
struct InPins {
  bool vin_fail = false;
  bool stop = false;
  friend bool operator==(const InPins&, const InPins&) = default;
};

// Word 1 of `meas`: three 2-bit pin states. The field order is the pin number of the force
// commands (0 sd_fwd, 1 dis_fwd, 2 alarm).
struct OutPins {
  PinState sd_fwd = PinState::Off;   // bits 0-1
  PinState dis_fwd = PinState::Off;  // bits 2-3
  PinState alarm = PinState::Off;    // bits 4-5
  friend bool operator==(const OutPins&, const OutPins&) = default;
};

// Word 9 of `meas`: the input voltage, or nothing when the device sends 0x80000000.
struct InputVoltage {
  static constexpr std::uint32_t not_available = 0x80000000;
  std::optional<std::int32_t> value;
  friend bool operator==(const InputVoltage&, const InputVoltage&) = default;
};

// The bits of the two pin words, with the names of their JSON keys.
constexpr auto bit_fields(std::type_identity<InPins>) {
  using device_common::flag;
  return std::tuple{flag("vin_fail", &InPins::vin_fail, 0), flag("stop", &InPins::stop, 1)};
}
constexpr auto bit_fields(std::type_identity<OutPins>) {
  using device_common::pin;
  return std::tuple{pin("sd_fwd", &OutPins::sd_fwd, 0), pin("dis_fwd", &OutPins::dis_fwd, 2),
                    pin("alarm", &OutPins::alarm, 4)};
}
// decode_word(pins, word) and json_value(pins) by these tables.
using device_common::decode_word;
using device_common::json_value;
void decode_word(InputVoltage& out, std::uint32_t word) noexcept;
// The number, or "NotAvailable".
[[nodiscard]] Json json_value(const InputVoltage& vin);
// In the device's history: the voltage, nothing while the device says it is not available.
[[nodiscard]] inline std::optional<double> history_value(const InputVoltage& vin) noexcept {
  if (vin.value) return *vin.value;
  return std::nullopt;
}

// Group `meas` (0x3000:01).
struct Measures {
  InPins in_pins;
  OutPins out_pins;
  std::int32_t temp_int = 0;
  std::int32_t vout = 0;
  std::int32_t iout = 0;
  std::int32_t power = 0;
  std::int32_t uc_temp = 0;
  std::int32_t vref_int = 0;
  DeviceState state;
  InputVoltage vin;
  friend bool operator==(const Measures&, const Measures&) = default;
};

// Group `control` (0x3000:02).
struct Control {
  std::uint32_t vout_dac_raw = 0;
  std::int32_t vout_applied = 0;
  std::int32_t vout_desired = 0;
  std::uint32_t iout_dac_raw = 0;
  std::int32_t iout_applied = 0;
  std::int32_t iout_desired = 0;
  float fan_speed = 0;
  friend bool operator==(const Control&, const Control&) = default;
};

// Group `adc` (0x3000:03): raw ADC values.
struct Raw {
  std::int32_t raw_temp_int = 0;
  std::int32_t raw_vout = 0;
  std::int32_t raw_iout = 0;
  std::int32_t raw_power = 0;
  std::int32_t raw_uc_temp = 0;
  std::int32_t raw_vref_int = 0;
  std::int32_t raw_vin = 0;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// Group `inmediate` (0x3000:04): instantaneous values.
struct Inmediate {
  std::int32_t inm_temp_int = 0;
  std::int32_t inm_vout = 0;
  std::int32_t inm_iout = 0;
  std::int32_t inm_power = 0;
  std::int32_t inm_uc_temp = 0;
  std::int32_t inm_vref_int = 0;
  std::int32_t inm_vin = 0;
  friend bool operator==(const Inmediate&, const Inmediate&) = default;
};

// Group `additional` (0x3000:05).
struct Additional {
  std::uint32_t powerup_time = 0;
  std::int32_t acc_power = 0;
  float power_rate = 0;
  std::uint32_t power_state = 0;
  friend bool operator==(const Additional&, const Additional&) = default;
};

using device_common::field;

// The fields of each group in address order, with the names of their JSON keys.
inline constexpr auto measures_fields = std::tuple{
    field("in_pins", &Measures::in_pins),   field("out_pins", &Measures::out_pins),
    field("temp_int", &Measures::temp_int), field("vout", &Measures::vout),
    field("iout", &Measures::iout),         field("power", &Measures::power),
    field("uc_temp", &Measures::uc_temp),   field("vref_int", &Measures::vref_int),
    field("state", &Measures::state),       field("vin", &Measures::vin)};
inline constexpr auto control_fields = std::tuple{
    field("vout_dac_raw", &Control::vout_dac_raw), field("vout_applied", &Control::vout_applied),
    field("vout_desired", &Control::vout_desired), field("iout_dac_raw", &Control::iout_dac_raw),
    field("iout_applied", &Control::iout_applied), field("iout_desired", &Control::iout_desired),
    field("fan_speed", &Control::fan_speed)};
inline constexpr auto raw_fields = std::tuple{
    field("raw_temp_int", &Raw::raw_temp_int), field("raw_vout", &Raw::raw_vout),
    field("raw_iout", &Raw::raw_iout),         field("raw_power", &Raw::raw_power),
    field("raw_uc_temp", &Raw::raw_uc_temp),   field("raw_vref_int", &Raw::raw_vref_int),
    field("raw_vin", &Raw::raw_vin)};
inline constexpr auto inmediate_fields = std::tuple{
    field("inm_temp_int", &Inmediate::inm_temp_int), field("inm_vout", &Inmediate::inm_vout),
    field("inm_iout", &Inmediate::inm_iout),         field("inm_power", &Inmediate::inm_power),
    field("inm_uc_temp", &Inmediate::inm_uc_temp),   field("inm_vref_int", &Inmediate::inm_vref_int),
    field("inm_vin", &Inmediate::inm_vin)};
inline constexpr auto additional_fields = std::tuple{
    field("powerup_time", &Additional::powerup_time), field("acc_power", &Additional::acc_power),
    field("power_rate", &Additional::power_rate), field("power_state", &Additional::power_state)};

// ---- Status PDO -------------------------------------------------------------------------------

// The 8 bytes of a status PDO (PDO1).
struct PdoStatus {
  std::array<bool, 5> flags{};  // bits 0 to 4 of byte 0
  DeviceState state;            // byte 1, kept as received
  std::uint16_t word1 = 0;      // bytes 2-3
  std::uint16_t word2 = 0;      // bytes 4-5
  std::int16_t word3 = 0;       // bytes 6-7
  friend bool operator==(const PdoStatus&, const PdoStatus&) = default;
};

// Nothing unless exactly 8 bytes are given.
[[nodiscard]] std::optional<PdoStatus> decode_status(std::span<const std::uint8_t> bytes) noexcept;
// {"flags": [5 booleans], "state": name or {"Unknown": n}, "word1", "word2", "word3"}.
[[nodiscard]] Json json_value(const PdoStatus& status);

// ---- Configuration and factory records ---------------------------------------------------------

using device_common::ConfigEntry;
using ConfigRecord = device_common::EntryRecord<16>;
using FactoryRecord = device_common::EntryRecord<12>;

using device_common::Variable;
using device_common::WordType;

// The configuration variables by address, all unsigned.
inline constexpr std::array<Variable, ConfigRecord::size> config_variables{{
    {"canopen_id", WordType::U32},
    {"canopen_bit_timing", WordType::U32},
    {"fan_freq", WordType::U32},
    {"v_nom", WordType::U32},
    {"v_max", WordType::U32},
    {"v_min", WordType::U32},
    {"t_max", WordType::U32},
    {"t_min", WordType::U32},
    {"power_peak", WordType::U32},
    {"power_peak_time", WordType::U32},
    {"power_alarm", WordType::U32},
    {"power_nominal", WordType::U32},
    {"regulation_timer", WordType::U32},
    {"power_shutdown_timer", WordType::U32},
    {"energy_count", WordType::U32},
    {"energy_shutdown", WordType::U32},
}};

// The factory variables by address: serial and variant, then factor (f32) and offset (i32) of the
// temperature, current and voltage channels and of the two DACs.
inline constexpr std::array<Variable, FactoryRecord::size> factory_variables{{
    {"serial_number", WordType::U32},
    {"variant", WordType::U32},
    {"temp_int_factor", WordType::F32},
    {"temp_int_offset", WordType::I32},
    {"iout_sense_factor", WordType::F32},
    {"iout_sense_offset", WordType::I32},
    {"vout_factor", WordType::F32},
    {"vout_offset", WordType::I32},
    {"dac_vout_factor", WordType::F32},
    {"dac_vout_offset", WordType::I32},
    {"dac_iout_factor", WordType::F32},
    {"dac_iout_offset", WordType::I32},
}};

// A refused variable's number minus this is its address.
inline constexpr std::uint32_t config_refused_offset = 2;
inline constexpr std::uint32_t factory_refused_offset = 0x10001;

// ---- Alarms ---------------------------------------------------------------------------------

using Alarms = device_common::AlarmSet<10>;
inline constexpr std::array<std::string_view, Alarms::size> alarm_names{
    "Internal temp high",  "Internal temp low", "Input not OK",  "Output undervoltage", "Output overvoltage",
    "Overpower",           "Relay state",       "Startup error", "Startup permanent",   "Overpower shutdown"};

// ---- JSON forms (device page and peltagui-cli) ---------------------------------------------

// {"meas", "control", "additional", "inmediate", "adc"}, each group's keys in address order.
[[nodiscard]] Json measures_json(const Measures& meas, const Control& control, const Additional& additional,
                                 const Inmediate& inmediate, const Raw& adc);
// {"config": [...], "factory": [...]}: per variable "name", "value", "default", "minimum",
// "maximum" (null when the device gives no limit), typed by the variable.
[[nodiscard]] Json records_json(const ConfigRecord& config, const FactoryRecord& factory);

}  // namespace tellurix_can
