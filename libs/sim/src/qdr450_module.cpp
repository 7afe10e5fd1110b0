#include "sim/qdr450_module.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "canopen/message.hpp"
#include "common/stop.hpp"
#include "sim/boot_flash.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = canopen::AbortCode::Kind;
using Answer = tl::expected<Bytes, canopen::AbortCode>;

constexpr std::uint16_t measures_index = 0x3000;
constexpr std::uint16_t config_index = 0x3001;
constexpr std::uint16_t factory_index = 0x3002;
constexpr std::uint16_t alarms_index = 0x3003;
constexpr std::uint16_t action_index = 0x3004;
constexpr std::uint16_t rack_position_index = 0x3102;
constexpr std::uint16_t firmware_version_index = 0x5003;
constexpr std::uint16_t boot_index = 0x5000;
constexpr std::uint16_t boot_address_index = 0x5001;
constexpr std::uint32_t boot_application_start = 0x08002000;
constexpr std::uint32_t boot_pages_last = 0x0803C800;  // the last page of the application area

constexpr std::size_t config_size = 33;
constexpr std::size_t factory_size = 14;
constexpr std::uint32_t refused_offset = 2;  // a refused variable is listed as its address + 2

constexpr float load_ohms = 9.0f;     // the resistive load on the output
constexpr float turns_ratio = 0.25f;  // output voltage per unit of duty and input volt
constexpr float efficiency = 0.95f;

// Alarm ids the module raises itself.
constexpr std::size_t input_overvoltage = 1;
constexpr std::size_t primary_temperature = 8;
constexpr std::size_t cabinet_temperature = 10;
constexpr std::size_t device_disabled = 12;

std::uint32_t word(float value) { return std::bit_cast<std::uint32_t>(value); }
float f32(std::uint32_t w) { return std::bit_cast<float>(w); }

enum class Type : std::uint8_t { F32, U32, I32 };

struct VariableSpec {
  std::uint32_t value;
  std::optional<std::uint32_t> minimum;
  std::optional<std::uint32_t> maximum;
  Type type;
};

VariableSpec real(float v, std::optional<float> lo, std::optional<float> hi) {
  return {word(v), lo ? std::optional(word(*lo)) : std::nullopt, hi ? std::optional(word(*hi)) : std::nullopt,
          Type::F32};
}
VariableSpec unsigned_(std::uint32_t v, std::optional<std::uint32_t> lo, std::optional<std::uint32_t> hi) {
  return {v, lo, hi, Type::U32};
}
VariableSpec signed_(std::int32_t v, std::int32_t lo, std::int32_t hi) {
  return {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi), Type::I32};
}

// The configuration as the module ships it: defaults, limits (some absent) and types.
std::array<VariableSpec, config_size> config_specs() {
  return {{
      real(54.0f, 40.0f, 60.0f),      // converter_setpoint_v
      real(50.0f, 0.0f, 60.0f),       // v_converter_end_softstart
      real(320.0f, 250.0f, 400.0f),   // v_converter_min_start
      real(300.0f, 250.0f, 400.0f),   // v_converter_min_stop
      real(440.0f, 400.0f, 500.0f),   // v_converter_max_start
      real(460.0f, 400.0f, 500.0f),   // v_converter_max_stop
      real(470.0f, 400.0f, 520.0f),   // v_input_alarm_on
      real(455.0f, 400.0f, 520.0f),   // v_input_alarm_off
      real(60.0f, 50.0f, 66.0f),      // v_output_alarm_on
      real(58.0f, 50.0f, 66.0f),      // v_output_alarm_off
      real(3.0f, 0.0f, 5.0f),         // i_input_hw_alarm
      real(2.5f, 0.0f, 5.0f),         // i_input_alarm_on
      real(9.0f, 0.0f, 12.0f),        // i_output_overload_alarm_on
      real(11.0f, 0.0f, 15.0f),       // i_output_overcurrent_alarm_on
      real(85.0f, 40.0f, 110.0f),     // trad_alarm_on
      real(75.0f, 40.0f, 110.0f),     // trad_alarm_off
      real(60.0f, 30.0f, 80.0f),      // tcab_alarm_on
      real(55.0f, 30.0f, 80.0f),      // tcab_alarm_off
      real(0.8f, 0.0f, std::nullopt),    // kp_v_fb
      real(120.0f, 0.0f, std::nullopt),  // ki_v_fb
      real(0.5f, 0.0f, std::nullopt),    // kp_i_fb
      real(80.0f, 0.0f, std::nullopt),   // ki_i_fb
      real(0.0f, 0.0f, 1.0f),         // droop_rv_gain
      real(0.0f, 0.0f, 12.0f),        // droop_i_setpoint
      real(2.0f, 0.0f, 5.0f),         // droop_v_output_max
      unsigned_(2, 0, 8),             // can_bit_timing_index
      unsigned_(32, 1, 127),          // can_manual_id
      unsigned_(0, 0, 126),           // can_offset_id
      unsigned_(4, 0, 7),             // modbus_bit_timing_index
      unsigned_(1, 1, 247),           // modbus_manual_id
      unsigned_(0, 0, 246),           // modbus_offset_id
      unsigned_(0, std::nullopt, 7),  // functionalities
      unsigned_(1, std::nullopt, std::nullopt),  // can_pdo_func
  }};
}

std::array<VariableSpec, factory_size> factory_specs(std::uint32_t serial) {
  return {{
      unsigned_(serial, std::nullopt, std::nullopt),  // serial_number
      unsigned_(2, 0, 15),                            // variant
      real(0.25f, 0.2f, 0.3f),       signed_(0, -200, 200),         // vinput
      real(0.02f, 0.015f, 0.025f),   signed_(0, -200, 200),         // voutput
      real(0.001f, 0.0008f, 0.0012f), signed_(0, -200, 200),        // iinput
      real(0.001f, 0.0008f, 0.0012f), signed_(0, -200, 200),        // iinput_sallenkey
      real(0.005f, 0.004f, 0.006f),  signed_(0, -200, 200),         // ioutput
      real(0.05f, 0.04f, 0.06f),     signed_(-1000, -1500, -500),   // temp_rad
  }};
}

// The measuring channels: the ADC's true gain and offset (what calibration finds), and where
// the factory record keeps the module's own factor and offset (none: fixed).
enum Channel : std::uint8_t { VIn, VOut, IIn, ISk, TRad, IOut, TCab, channel_count };
struct Adc {
  float gain;
  float offset;
  std::optional<std::size_t> factor_address;
};
constexpr std::array<Adc, channel_count> adcs{{
    {0.2508f, 12.0f, 2},
    {0.0199f, -7.0f, 4},
    {0.00102f, 20.0f, 6},
    {0.00098f, 18.0f, 8},
    {0.0498f, 1004.0f, 12},
    {0.00503f, 5.0f, 10},
    {0.05f, 1000.0f, std::nullopt},
}};
// Calibration command channel numbers 0..4 name these.
constexpr std::array<Channel, 5> calibration_channels{VIn, VOut, IIn, ISk, TRad};
constexpr std::array<std::string_view, 5> calibration_names{"V input", "V output", "I input", "I SallenKey", "T rad"};

void put(Bytes& out, std::uint32_t w) {
  for (unsigned shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(w >> shift));
}
Bytes words_bytes(std::span<const std::uint32_t> words) {
  Bytes out;
  for (const auto w : words) put(out, w);
  return out;
}
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8U |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16U | static_cast<std::uint32_t>(bytes[at + 3]) << 24U;
}

bool below(std::uint32_t value, std::uint32_t limit, Type type) {
  switch (type) {
    case Type::F32: return !(f32(value) >= f32(limit));  // NaN is out of every range
    case Type::I32: return static_cast<std::int32_t>(value) < static_cast<std::int32_t>(limit);
    case Type::U32: return value < limit;
  }
  return false;
}
bool above(std::uint32_t value, std::uint32_t limit, Type type) {
  switch (type) {
    case Type::F32: return !(f32(value) <= f32(limit));
    case Type::I32: return static_cast<std::int32_t>(value) > static_cast<std::int32_t>(limit);
    case Type::U32: return value > limit;
  }
  return false;
}

struct Record {
  std::vector<VariableSpec> specs;  // defaults, limits and types
  std::vector<std::uint32_t> values;
  std::vector<std::uint32_t> refused;

  template <std::size_t N>
  explicit Record(const std::array<VariableSpec, N>& s) : specs(s.begin(), s.end()) {
    for (const auto& spec : specs) values.push_back(spec.value);
  }
  [[nodiscard]] Bytes limits(bool minimum) const {
    Bytes out;
    for (const auto& spec : specs) {
      const auto& limit = minimum ? spec.minimum : spec.maximum;
      out.push_back(limit ? 1 : 0);
      put(out, limit.value_or(0));
    }
    return out;
  }
  [[nodiscard]] Bytes defaults() const {
    std::vector<std::uint32_t> words;
    for (const auto& spec : specs) words.push_back(spec.value);
    return words_bytes(words);
  }
  // Every value inside its limits, or the numbers of those that are not (nothing is stored then).
  std::vector<std::uint32_t> check(std::span<const std::uint32_t> words) const {
    std::vector<std::uint32_t> out;
    for (std::size_t a = 0; a < specs.size(); ++a) {
      const auto& s = specs[a];
      if ((s.minimum && below(words[a], *s.minimum, s.type)) || (s.maximum && above(words[a], *s.maximum, s.type)))
        out.push_back(static_cast<std::uint32_t>(a) + refused_offset);
    }
    return out;
  }
  [[nodiscard]] bool within(std::size_t address, std::uint32_t value) const {
    std::vector<std::uint32_t> trial = values;
    trial[address] = value;
    const auto bad = check(trial);
    return std::find(bad.begin(), bad.end(), address + refused_offset) == bad.end();
  }
};

using Pdo = std::pair<unsigned, Bytes>;

}  // namespace

struct Qdr450Module::Model {
  mutable std::mutex mutex;
  const Qdr450ModuleConfig config;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_step = start;
  std::mt19937 rng{450};

  DeviceState device = DeviceState::Stop;
  ConverterState converter = ConverterState::Off;
  Clock::time_point converter_since = start;
  bool open_loop = false;
  float openloop_duty = 0;
  float verif_v = 0;
  float verif_i = 0;
  std::array<std::optional<bool>, 8> forced{};

  // The physics.
  float v_in = 400.0f;
  float v_out = 0;
  float i_out = 0;
  float t_rad = 30.0f;
  float t_cab = 28.0f;

  Record config_record{config_specs()};
  Record factory_record;
  std::uint32_t serial;
  std::array<bool, alarm_count> alarms{};
  std::array<std::optional<std::pair<float, float>>, 5> first_points{};  // raw, value of point 1

  struct Queue {
    std::deque<Bytes> pdos;
    std::optional<Clock::time_point> sent;  // of the front one
  };
  Queue alarm_queue;
  Queue event_queue;
  std::deque<Bytes> text_frames;
  std::uint8_t event_index = 0;
  bool greeted = false;

  std::map<std::pair<std::uint16_t, std::uint8_t>, Answer> overrides;

  std::string firmware_version = config.firmware_version;
  std::string software_version = config.software_version;
  struct Boot {
    enum class Erase { None, Busy, Done } erase = Erase::None;
    Clock::time_point erase_done{};
    bool erase_forever = false;
    std::optional<Bytes> descriptor;
    std::optional<std::uint32_t> address;  // of the next page
    BootFlash flash;
    bool corrupt_next = false;
    bool passed = false;
    std::vector<std::string> writes;
  } boot;
  [[nodiscard]] bool erased(Clock::time_point now) {
    if (boot.erase == Boot::Erase::Busy && !boot.erase_forever && now >= boot.erase_done) boot.erase = Boot::Erase::Done;
    return boot.erase == Boot::Erase::Done;
  }
  std::vector<Bytes> actions;

  explicit Model(Qdr450ModuleConfig c)
      : config(std::move(c)), factory_record(factory_specs(config.serial)), serial(config.serial) {
    alarms[device_disabled] = true;  // a stopped module is disabled
  }

  // ---- Conversions ----
  float noise(float amplitude) {
    if (!config.noise || amplitude <= 0) return 0;
    return std::uniform_real_distribution<float>(-amplitude, amplitude)(rng);
  }
  [[nodiscard]] float cfg(std::size_t address) const { return f32(config_record.values[address]); }
  // ADC counts of a physical value, without noise.
  static float counts(Channel ch, float physical) { return physical / adcs[ch].gain + adcs[ch].offset; }
  std::uint32_t raw(Channel ch, float physical, float noise_counts) {
    return static_cast<std::uint32_t>(std::clamp(std::round(counts(ch, physical) + noise(noise_counts)), 0.0f, 4095.0f));
  }
  // What the module reports for a raw count, with its own factor and offset.
  [[nodiscard]] float measured(Channel ch, std::uint32_t counts_) const {
    const auto at = adcs[ch].factor_address;
    const float factor = at ? f32(factory_record.values[*at]) : adcs[ch].gain;
    const auto offset = at ? static_cast<float>(static_cast<std::int32_t>(factory_record.values[*at + 1]))
                           : -adcs[ch].offset;
    return (static_cast<float>(counts_) + offset) * factor;
  }
  float sample(Channel ch, float physical, float noise_counts) {
    return measured(ch, raw(ch, physical, noise_counts));
  }
  [[nodiscard]] float i_in() const {
    return v_in > 1.0f ? v_out * i_out / (efficiency * v_in) + 0.02f : 0.0f;
  }
  [[nodiscard]] bool running() const {
    return converter == ConverterState::SoftStart || converter == ConverterState::OperationOn ||
           converter == ConverterState::VerificationSoftStart || converter == ConverterState::Verification ||
           converter == ConverterState::VerificationIloop;
  }

  // ---- Groups ----
  std::vector<std::uint32_t> meas() {
    const auto pin = [&](std::size_t n, bool on) -> std::uint32_t {
      if (forced[n]) return *forced[n] ? 3U : 2U;
      return on ? 1U : 0U;
    };
    bool any_alarm = false;
    for (std::size_t id = 0; id < alarm_count; ++id) any_alarm |= alarms[id] && id != device_disabled;
    const std::uint32_t out_pins = pin(0, device == DeviceState::Error) | pin(1, running()) << 2U |
                                   pin(2, device == DeviceState::Normal) << 8U | pin(3, any_alarm) << 10U |
                                   pin(4, device == DeviceState::Verification) << 12U | pin(5, false) << 16U |
                                   pin(6, false) << 18U | pin(7, false) << 20U;
    const std::uint32_t in_pins = 1U;  // vcc2 good, secondary temperature switch open, not inhibited
    return {in_pins,
            out_pins,
            word(sample(VIn, v_in, 0.8f)),
            word(sample(VOut, v_out, 0.8f)),
            word(sample(IIn, i_in(), 0.8f)),
            word(sample(ISk, i_in(), 0.8f)),
            word(sample(IOut, i_out, 0.8f)),
            word(sample(TRad, t_rad, 0.8f)),
            word(sample(TCab, t_cab, 0.8f)),
            static_cast<std::uint32_t>(device),
            static_cast<std::uint32_t>(converter)};
  }
  std::vector<std::uint32_t> control() {
    const bool verification = device == DeviceState::Verification;
    const float duty = v_in > 1.0f ? std::clamp(v_out / (v_in * turns_ratio), 0.0f, 1.0f) : 0.0f;
    const float fan = t_rad > 25.0f ? 1500.0f + (t_rad - 25.0f) * 80.0f : 1500.0f;
    return {word(verification ? verif_v : device == DeviceState::Normal ? cfg(0) : 0.0f),
            word(converter == ConverterState::VerificationIloop ? verif_i : cfg(12)),
            word(cfg(13)),
            word(duty),
            word(running() ? duty : 0.0f),
            word(openloop_duty),
            word(verif_v),
            word(verif_i),
            static_cast<std::uint32_t>(fan),
            static_cast<std::uint32_t>(fan / 30.0f)};
  }
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> rack() const {
    const auto position = std::max(config.rack_position, 1);
    return {static_cast<std::uint32_t>((position - 1) % 6 + 1), static_cast<std::uint32_t>((position - 1) / 6 + 1)};
  }
  std::vector<std::uint32_t> raw_group() {
    const auto [col, row] = rack();
    return {raw(VIn, v_in, 3),    raw(VOut, v_out, 3), raw(IIn, i_in(), 3),    raw(ISk, i_in(), 3),
            raw(IOut, i_out, 3),  raw(TRad, t_rad, 3), raw(TCab, t_cab, 3), col * 512 + 100, row * 512 + 100};
  }
  std::vector<std::uint32_t> inmediate() {
    const auto [col, row] = rack();
    return {word(sample(VIn, v_in, 3)),   word(sample(VOut, v_out, 3)), word(sample(IIn, i_in(), 3)),
            word(sample(ISk, i_in(), 3)), word(sample(IOut, i_out, 3)), word(sample(TRad, t_rad, 3)),
            word(sample(TCab, t_cab, 3)), word(static_cast<float>(col)), word(static_cast<float>(row))};
  }
  std::vector<std::uint32_t> additional() const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    return {static_cast<std::uint32_t>(seconds), open_loop ? 1U : 0U, static_cast<std::uint32_t>(config.rack_position),
            config.node_id, config_record.values[29] + config_record.values[30]};
  }
  Bytes alarm_bytes() const {
    Bytes out;
    for (const bool a : alarms) out.push_back(a ? 1 : 0);
    return out;
  }

  // ---- Events ----
  void text(std::string_view line) {
    std::string all(line);
    all += "\r\n";
    for (std::size_t at = 0; at < all.size(); at += 8)
      text_frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                               all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 8)));
  }
  void set_alarm(std::size_t id, bool active) {
    if (id >= alarm_count || alarms[id] == active) return;
    alarms[id] = active;
    std::uint8_t count = 0;
    for (const bool a : alarms) count = static_cast<std::uint8_t>(count + (a ? 1 : 0));
    alarm_queue.pdos.push_back({static_cast<std::uint8_t>(active ? 1 : 0), static_cast<std::uint8_t>(id), count});
  }
  void event(std::uint8_t code) {
    event_queue.pdos.push_back({code, event_index});
    event_index = static_cast<std::uint8_t>(event_index + 1);
  }
  void enter(DeviceState state, ConverterState conv) {
    const bool changed = state != device;
    device = state;
    if (conv != converter) converter_since = Clock::now();
    converter = conv;
    set_alarm(device_disabled, device == DeviceState::Stop);
    if (changed) event(static_cast<std::uint8_t>(state));
  }
  // The PDOs due now: the front alarm and event (first time, or again after the repeat period)
  // and all text. Nothing goes out before the module is operational.
  std::vector<Pdo> due(Clock::time_point now, bool operational) {
    std::vector<Pdo> out;
    if (!operational) {
      text_frames.clear();  // a module that may not talk drops its text
      return out;
    }
    for (auto* q : {&alarm_queue, &event_queue}) {
      if (q->pdos.empty() || (q->sent && now - *q->sent < config.repeat_period)) continue;
      q->sent = now;
      out.emplace_back(q == &alarm_queue ? 2 : 3, q->pdos.front());
    }
    for (auto& frame : text_frames) out.emplace_back(4, std::move(frame));
    text_frames.clear();
    return out;
  }
  void acknowledge(Queue& q, std::uint8_t first_byte) {
    if (q.pdos.empty() || q.pdos.front()[0] != first_byte || !q.sent) return;
    q.pdos.pop_front();
    q.sent.reset();  // the next one goes at once
  }

  // ---- Time ----
  void step(Clock::time_point now) {
    const float dt = std::chrono::duration<float>(now - last_step).count();
    last_step = now;
    const float ramp = std::min(1.0f, std::chrono::duration<float>(now - converter_since).count() /
                                          std::max(0.001f, std::chrono::duration<float>(config.soft_start).count()));
    if (converter == ConverterState::SoftStart && ramp >= 1.0f) converter = ConverterState::OperationOn;
    if (converter == ConverterState::VerificationSoftStart && ramp >= 1.0f) converter = ConverterState::Verification;

    const float open_loop_v = openloop_duty * v_in * turns_ratio;
    const float verif_target = open_loop ? open_loop_v : verif_v;
    switch (converter) {
      case ConverterState::SoftStart: v_out = cfg(0) * ramp; break;
      case ConverterState::OperationOn: v_out = cfg(0); break;
      case ConverterState::VerificationSoftStart: v_out = verif_target * ramp; break;
      case ConverterState::Verification: v_out = verif_target; break;
      case ConverterState::VerificationIloop: v_out = verif_i * load_ohms; break;
      default: v_out = 0;
    }
    i_out = converter == ConverterState::VerificationIloop ? verif_i : v_out / load_ohms;
    const float power = v_out * i_out;
    t_rad += (25.0f + power * 0.035f - t_rad) * std::min(1.0f, dt / 30.0f);
    t_cab += (27.0f + power * 0.005f - t_cab) * std::min(1.0f, dt / 60.0f);

    // Protections: with hysteresis, as configured; a tripped converter stops in Error.
    const auto watch = [&](std::size_t id, float value, float on, float off) {
      if (!alarms[id] && value > on) {
        set_alarm(id, true);
        if (device == DeviceState::Normal || device == DeviceState::Verification) {
          enter(DeviceState::Error, ConverterState::Off);
          text(fmt::format("Protection tripped: alarm {}", id));
        }
      } else if (alarms[id] && value < off) {
        set_alarm(id, false);
      }
    };
    watch(input_overvoltage, v_in, cfg(6), cfg(7));
    watch(primary_temperature, t_rad, cfg(14), cfg(15));
    watch(cabinet_temperature, t_cab, cfg(16), cfg(17));
  }

  // ---- Commands ----
  tl::expected<void, canopen::AbortCode> action(std::span<const std::uint8_t> data);
  tl::expected<void, canopen::AbortCode> calibrate(std::uint32_t code, std::span<const std::uint8_t> args);
};

tl::expected<void, canopen::AbortCode> Qdr450Module::Model::action(std::span<const std::uint8_t> data) {
  using tl::unexpected;
  if (data.size() < 4) return unexpected(canopen::AbortCode(Kind::DataLengthTooLow));
  const std::uint32_t code = read_u32(data, 0);
  const auto args = data.subspan(4);
  const auto expected_size = [&]() -> std::optional<std::size_t> {
    switch (code) {
      case 0: case 1: case 14: return 1;
      case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 19: case 40: return 0;
      case 11: case 12: case 13: case 41: return 4;
      case 15: return 5;
      case 16: return 9;
      default: return std::nullopt;
    }
  }();
  if (!expected_size) return unexpected(canopen::AbortCode(Kind::InvalidValueParameter));
  if (args.size() != *expected_size) return unexpected(canopen::AbortCode(Kind::DataLengthMismatch));
  const auto present_state = unexpected(canopen::AbortCode(Kind::DataCannotBeTransferedPresentState));
  const auto argument = [&] { return f32(read_u32(args, 0)); };
  const bool verification = device == DeviceState::Verification;

  switch (code) {
    case 0:
    case 1: {
      const auto pin = static_cast<std::size_t>(args[0] & 0x7FU);
      if (pin >= forced.size()) return unexpected(canopen::AbortCode(Kind::InvalidValueParameter));
      if (code == 0)
        forced[pin] = (args[0] & 0x80U) != 0;
      else
        forced[pin].reset();
      break;
    }
    case 2:
      if (device == DeviceState::Error) return present_state;  // a reset comes first
      enter(DeviceState::Normal, ConverterState::SoftStart);
      text("Device start");
      break;
    case 3:
      enter(DeviceState::Stop, ConverterState::Off);
      open_loop = false;
      text("Device stop");
      break;
    case 4:
      if (device == DeviceState::Error) return present_state;
      enter(DeviceState::Verification, ConverterState::Wait);
      text("Verification mode");
      break;
    case 5:
      if (!verification) return present_state;
      enter(DeviceState::Stop, ConverterState::Off);
      open_loop = false;
      text("Verification mode off");
      break;
    case 7:
    case 8:
      open_loop = code == 7;
      text(open_loop ? "Open loop" : "Close loop");
      break;
    case 9:
      if (verification)
        enter(DeviceState::Verification, ConverterState::VerificationSoftStart);
      else if (device == DeviceState::Normal)
        enter(DeviceState::Normal, ConverterState::SoftStart);
      else
        return present_state;
      text("Converter start");
      break;
    case 19:
      if (!verification) return present_state;
      enter(DeviceState::Verification, ConverterState::VerificationIloop);
      text("Converter start (I loop)");
      break;
    case 10:
      if (verification)
        enter(DeviceState::Verification, ConverterState::Wait);
      else if (device == DeviceState::Normal)
        enter(DeviceState::Normal, ConverterState::Off);
      else
        return present_state;
      text("Converter stop");
      break;
    case 11: {
      const float duty = argument();
      if (!(duty >= 0.0f && duty <= 1.0f)) return unexpected(canopen::AbortCode(Kind::ValueTooHigh));
      openloop_duty = duty;
      text(fmt::format("Duty {}", duty));
      break;
    }
    case 12: {
      const float volts = argument();
      if (!(volts >= 0.0f && volts <= 66.0f)) return unexpected(canopen::AbortCode(Kind::ValueTooHigh));
      verif_v = volts;
      text(fmt::format("V setpoint {} V", volts));
      break;
    }
    case 13: {
      const float amperes = argument();
      if (!(amperes >= 0.0f && amperes <= 12.0f)) return unexpected(canopen::AbortCode(Kind::ValueTooHigh));
      verif_i = amperes;
      text(fmt::format("I setpoint {} A", amperes));
      break;
    }
    case 14: case 15: case 16:
      if (auto done = calibrate(code, args); !done) return done;
      break;
    case 40:
      if (device == DeviceState::Error) enter(DeviceState::Stop, ConverterState::Off);
      text("Reset isolated");
      break;
    default:  // 6 and 41: accepted, no effect
      break;
  }
  return {};
}

tl::expected<void, canopen::AbortCode> Qdr450Module::Model::calibrate(std::uint32_t code,
                                                                      std::span<const std::uint8_t> args) {
  const auto invalid = tl::unexpected(canopen::AbortCode(Kind::InvalidValueParameter));
  if (args[0] >= calibration_channels.size()) return invalid;
  const std::size_t c = args[0];
  const Channel ch = calibration_channels[c];
  const std::size_t factor_at = *adcs[ch].factor_address;
  float factor = f32(factory_record.values[factor_at]);
  auto offset = static_cast<std::int32_t>(factory_record.values[factor_at + 1]);

  // The reference value is what the technician applies to the input; the module measures its
  // counts (averaged, so without noise).
  if (code == 14) {
    offset = static_cast<std::int32_t>(-std::lround(counts(ch, 0.0f)));
  } else {
    const float value = f32(read_u32(args, 1));
    const float r = counts(ch, value);
    if (code == 15) {
      const float base = r + static_cast<float>(offset);
      if (std::abs(base) < 1.0f) return invalid;
      factor = value / base;
    } else {
      const std::uint32_t point = read_u32(args, 5);
      if (point == 1) {
        first_points[c] = std::pair{r, value};
        text(fmt::format("Calibration {}: point 1 at {}", calibration_names[c], value));
        return {};
      }
      if (point != 2) return invalid;
      if (!first_points[c]) return tl::unexpected(canopen::AbortCode(Kind::DataCannotBeTransferedPresentState));
      const auto [r1, v1] = *first_points[c];
      if (std::abs(r - r1) < 1.0f) return invalid;
      factor = (value - v1) / (r - r1);
      offset = static_cast<std::int32_t>(std::lround(v1 / factor - r1));
      first_points[c].reset();
    }
  }
  if (!factory_record.within(factor_at, word(factor)) ||
      !factory_record.within(factor_at + 1, static_cast<std::uint32_t>(offset)))
    return invalid;  // a result outside the factory limits is not kept
  factory_record.values[factor_at] = word(factor);
  factory_record.values[factor_at + 1] = static_cast<std::uint32_t>(offset);
  text(fmt::format("Calibration {}: factor {} offset {}", calibration_names[c], factor, offset));
  return {};
}

Qdr450Module::Qdr450Module(std::shared_ptr<VirtualBus> bus, Qdr450ModuleConfig config)
    : config_(std::move(config)),
      model_(std::make_unique<Model>(config_)),
      node_(std::move(bus), NodeConfig{.node_id = config_.node_id,
                                       .identity = config_.identity,
                                       .heartbeat_ms = config_.heartbeat_ms,
                                       .device_type = 0x00000000,
                                       .own_frames_only = true,
                                       .objects = [this](ObjectDictionary& od) { add_objects(od); }}) {
  node_.set_message_hook([this](const canopen::CanOpenMessage& message) {
    const auto id = config_.node_id;
    {
      std::lock_guard lock(model_->mutex);
      if (const auto* ack = message.node_message<canopen::NodeMessage::Pdo2Consume>(id); ack && ack->pdo.len >= 1)
        model_->acknowledge(model_->alarm_queue, ack->pdo.data[0]);
      else if (const auto* ev = message.node_message<canopen::NodeMessage::Pdo3Consume>(id); ev && ev->pdo.len >= 1)
        model_->acknowledge(model_->event_queue, ev->pdo.data[0]);
      else
        return;
    }
    flush({});
  });
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

Qdr450Module::~Qdr450Module() {
  common::request_stop(thread_);
  if (thread_.joinable()) thread_.join();
}

void Qdr450Module::add_objects(ObjectDictionary& od) {
  Model& m = *model_;
  // Every object answers through the model, so that a test can replace any answer.
  const auto add = [&](std::uint16_t index, std::uint8_t sub, DataType type, Access access,
                       std::function<Answer(Model&)> read, ObjectHooks hooks = {}) {
    if (read) {
      hooks.on_read = [&m, index, sub, read = std::move(read)]() -> Answer {
        std::lock_guard lock(m.mutex);
        if (const auto it = m.overrides.find({index, sub}); it != m.overrides.end()) return it->second;
        return read(m);
      };
    }
    od.add(index, sub, type, access, {}, std::move(hooks));
  };
  const auto constant = [](Bytes bytes) { return [bytes](Model&) -> Answer { return bytes; }; };
  const auto words = [](std::vector<std::uint32_t> (Model::*group)()) {
    return [group](Model& model) -> Answer { return words_bytes((model.*group)()); };
  };

  add(0x1008, 0, DataType::VisibleString, Access::Const, constant(text_bytes("QDR-450_CON")));
  add(0x100A, 0, DataType::VisibleString, Access::ReadOnly,
      [](Model& model) -> Answer { return text_bytes(model.software_version); });
  add(0x2001, 0, DataType::U32, Access::ReadOnly, [](Model& model) -> Answer { return le_bytes(model.serial); });
  add(measures_index, 1, DataType::Domain, Access::ReadOnly, words(&Model::meas));
  add(measures_index, 2, DataType::Domain, Access::ReadOnly, words(&Model::control));
  add(measures_index, 3, DataType::Domain, Access::ReadOnly, words(&Model::raw_group));
  add(measures_index, 4, DataType::Domain, Access::ReadOnly, words(&Model::inmediate));
  add(measures_index, 5, DataType::Domain, Access::ReadOnly,
      [](Model& model) -> Answer { return words_bytes(model.additional()); });

  for (const std::uint16_t index : {config_index, factory_index}) {
    const bool is_config = index == config_index;
    const auto record = [is_config](Model& model) -> Record& {
      return is_config ? model.config_record : model.factory_record;
    };
    ObjectHooks write;
    write.on_write = [this, &m, record, is_config](std::span<const std::uint8_t> data) -> tl::expected<void, canopen::AbortCode> {
      {
        std::lock_guard lock(m.mutex);
        Record& r = record(m);
        if (data.size() != r.values.size() * 4) return tl::unexpected(canopen::AbortCode(Kind::DataLengthMismatch));
        std::vector<std::uint32_t> values;
        for (std::size_t at = 0; at < data.size(); at += 4) values.push_back(read_u32(data, at));
        r.refused = r.check(values);
        if (!r.refused.empty()) return tl::unexpected(canopen::AbortCode(Kind::InvalidValueParameter));
        r.values = std::move(values);
        if (!is_config) m.serial = r.values[0];
        m.text(is_config ? "Configuration stored" : "Factory data stored");
      }
      flush({});
      return {};
    };
    add(index, 1, DataType::Domain, Access::ReadWrite,
        [record](Model& model) -> Answer { return words_bytes(record(model).values); }, std::move(write));
    add(index, 2, DataType::Domain, Access::ReadOnly, [record](Model& model) -> Answer { return record(model).limits(true); });
    add(index, 3, DataType::Domain, Access::ReadOnly, [record](Model& model) -> Answer { return record(model).limits(false); });
    add(index, 4, DataType::Domain, Access::ReadOnly, [record](Model& model) -> Answer { return record(model).defaults(); });
    add(index, 5, DataType::Domain, Access::ReadOnly,
        [record](Model& model) -> Answer { return words_bytes(record(model).refused); });
  }

  add(alarms_index, 0, DataType::Domain, Access::ReadOnly, [](Model& model) -> Answer { return model.alarm_bytes(); });
  ObjectHooks action;
  action.on_write = [this, &m](std::span<const std::uint8_t> data) -> tl::expected<void, canopen::AbortCode> {
    {
      std::lock_guard lock(m.mutex);
      m.step(Clock::now());
      if (auto done = m.action(data); !done) return done;
      m.actions.emplace_back(data.begin(), data.end());
    }
    flush({});
    return {};
  };
  od.add(action_index, 0, DataType::Domain, Access::WriteOnly, {}, std::move(action));
  add(rack_position_index, 0, DataType::I32, Access::ReadOnly,
      [](Model& model) -> Answer { return le_bytes(model.config.rack_position); });
  add(firmware_version_index, 0, DataType::VisibleString, Access::ReadOnly,
      [](Model& model) -> Answer { return text_bytes(model.firmware_version); });
  add_boot_loader(od);
}

void Qdr450Module::add_boot_loader(ObjectDictionary& od) {
  Model* m = model_.get();
  using Result = tl::expected<void, canopen::AbortCode>;
  constexpr std::uint32_t page_size = BootFlash::page_size;
  const auto refuse = [](Kind kind) { return Result(tl::unexpect, canopen::AbortCode(kind)); };
  // A write hook that notes the write, then runs `accept` under the model's lock.
  const auto writer = [m](std::uint16_t index, std::uint8_t subindex, auto accept) {
    return [m, index, subindex, accept](std::span<const std::uint8_t> data) -> Result {
      std::lock_guard lock(m->mutex);
      const bool word = data.size() == 4;
      const std::string detail = !word ? fmt::format("{}", data.size())
                                 : index == boot_address_index ? fmt::format("0x{:08X}", read_u32(data, 0))
                                                               : fmt::format("{}", read_u32(data, 0));
      m->boot.writes.push_back(fmt::format("{:04X}:{:02X} {}", index, subindex, detail));
      return accept(*m, data);
    };
  };
  const auto one = [](std::span<const std::uint8_t> data) { return data.size() == 4 && read_u32(data, 0) == 1; };

  // Erase: write 1; reads 1 while erasing, 0 when done.
  od.add(boot_index, 4, DataType::Domain, Access::ReadWrite, {},
         {.on_read = [m]() -> Answer {
            std::lock_guard lock(m->mutex);
            const bool busy = !m->erased(Clock::now()) && m->boot.erase == Model::Boot::Erase::Busy;
            return Bytes{static_cast<std::uint8_t>(busy ? 1 : 0)};
          },
          .on_write = writer(boot_index, 4, [refuse, one](Model& md, std::span<const std::uint8_t> data) -> Result {
            if (!one(data)) return refuse(Kind::InvalidValueParameter);
            md.boot.erase = Model::Boot::Erase::Busy;
            md.boot.erase_done = Clock::now() + md.config.erase_time;
            md.boot.flash.erase();
            md.boot.descriptor.reset();
            md.boot.address.reset();
            md.boot.passed = false;
            return {};
          })});

  od.add(boot_index, 1, DataType::Domain, Access::WriteOnly, {},
         {.on_write = writer(boot_index, 1, [refuse](Model& md, std::span<const std::uint8_t> data) -> Result {
           if (!md.erased(Clock::now())) return refuse(Kind::DataCannotBeTransferedPresentState);
           if (data.size() != 12) return refuse(Kind::DataLengthMismatch);
           md.boot.descriptor = Bytes(data.begin(), data.end());
           return {};
         })});

  od.add(boot_address_index, 0, DataType::Domain, Access::WriteOnly, {},
         {.on_write = writer(boot_address_index, 0, [refuse](Model& md, std::span<const std::uint8_t> data) -> Result {
           if (data.size() != 4) return refuse(Kind::DataLengthMismatch);
           const auto address = read_u32(data, 0);
           if (address < boot_application_start || address > boot_pages_last || address % page_size != 0)
             return refuse(Kind::ValueTooHigh);
           md.boot.address = address;
           return {};
         })});

  // A page goes to the address written just before it; the check reads the result.
  od.add(boot_index, 2, DataType::Domain, Access::ReadWrite, {},
         {.on_read = [m]() -> Answer {
            std::lock_guard lock(m->mutex);
            auto& b = m->boot;
            b.passed = m->erased(Clock::now()) && b.descriptor && b.flash.matches(*b.descriptor);
            return Bytes{static_cast<std::uint8_t>(b.passed ? 1 : 0)};
          },
          .on_write = writer(boot_index, 2, [refuse](Model& md, std::span<const std::uint8_t> data) -> Result {
            auto& b = md.boot;
            if (!md.erased(Clock::now())) return refuse(Kind::DataCannotBeTransferedPresentState);
            if (data.size() != page_size) return refuse(Kind::DataLengthMismatch);
            if (!b.address) return refuse(Kind::DataCannotBeTransferedPresentState);
            Bytes bytes(data.begin(), data.end());
            if (std::exchange(b.corrupt_next, false)) bytes[page_size / 2] ^= 0x01;
            b.flash.store(*std::exchange(b.address, std::nullopt), std::move(bytes));
            return {};
          })});

  // Start: the checked image becomes the running firmware.
  od.add(boot_index, 3, DataType::Domain, Access::WriteOnly, {},
         {.on_write = writer(boot_index, 3, [refuse, one](Model& md, std::span<const std::uint8_t> data) -> Result {
           if (!one(data)) return refuse(Kind::InvalidValueParameter);
           if (!md.boot.passed) return refuse(Kind::DataCannotBeTransferedPresentState);
           md.firmware_version = md.config.firmware_version_after_update;
           auto version = std::string_view(md.firmware_version);
           version.remove_prefix(std::min(version.size(), version.find('|') + 1));
           md.software_version = std::string(version.substr(0, version.find('|')));
           md.boot.passed = false;
           md.greeted = false;  // the new firmware greets
           return {};
         })});
}

// Sends what is due (and `extra`) outside the model's lock.
void Qdr450Module::flush(std::vector<std::pair<unsigned, Bytes>> pdos) {
  const bool operational = node_.state() == canopen::NmtState::Operational;
  {
    std::lock_guard lock(model_->mutex);
    for (auto& pdo : model_->due(Clock::now(), operational)) pdos.push_back(std::move(pdo));
  }
  for (const auto& [number, data] : pdos) node_.send_pdo(number, data);
}

void Qdr450Module::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!common::sleep_for(config_.tick, stop)) return;
    const bool operational = node_.state() == canopen::NmtState::Operational;
    {
      std::lock_guard lock(model_->mutex);
      model_->step(Clock::now());
      // Greets once per start (again after a reset sends it back to pre-operational).
      if (operational && !model_->greeted) model_->text(fmt::format("QDR-450 ready, firmware {}", model_->firmware_version));
      model_->greeted = operational;
    }
    flush({});
  }
}

void Qdr450Module::set_alarm(std::size_t id, bool active) {
  {
    std::lock_guard lock(model_->mutex);
    model_->set_alarm(id, active);
  }
  flush({});
}

void Qdr450Module::send_event(std::uint8_t code, std::uint8_t index) {
  {
    std::lock_guard lock(model_->mutex);
    model_->event_queue.pdos.push_back({code, index});
  }
  flush({});
}

void Qdr450Module::send_text(std::string_view line) {
  {
    std::lock_guard lock(model_->mutex);
    model_->text(line);
  }
  flush({});
}

void Qdr450Module::set_serial(std::uint32_t serial) {
  std::lock_guard lock(model_->mutex);
  model_->serial = serial;
  model_->factory_record.values[0] = serial;
}

void Qdr450Module::set_input_voltage(float volts) {
  std::lock_guard lock(model_->mutex);
  model_->v_in = volts;
}

void Qdr450Module::answer_with(std::uint16_t index, std::uint8_t subindex, std::optional<Answer> answer) {
  std::lock_guard lock(model_->mutex);
  if (answer)
    model_->overrides.insert_or_assign({index, subindex}, std::move(*answer));
  else
    model_->overrides.erase({index, subindex});
}

Qdr450Module::DeviceState Qdr450Module::device_state() const {
  std::lock_guard lock(model_->mutex);
  return model_->device;
}

Qdr450Module::ConverterState Qdr450Module::converter_state() const {
  std::lock_guard lock(model_->mutex);
  return model_->converter;
}

std::vector<std::uint32_t> Qdr450Module::config_values() const {
  std::lock_guard lock(model_->mutex);
  return model_->config_record.values;
}

std::vector<std::uint32_t> Qdr450Module::factory_values() const {
  std::lock_guard lock(model_->mutex);
  return model_->factory_record.values;
}

std::vector<Bytes> Qdr450Module::actions() const {
  std::lock_guard lock(model_->mutex);
  return model_->actions;
}

void Qdr450Module::keep_erasing(bool forever) {
  std::lock_guard lock(model_->mutex);
  model_->boot.erase_forever = forever;
}

void Qdr450Module::corrupt_next_page() {
  std::lock_guard lock(model_->mutex);
  model_->boot.corrupt_next = true;
}

void Qdr450Module::silence_boot_loader(bool silent) {
  node_.ignore_indices(silent ? std::vector<std::uint16_t>{boot_index, boot_address_index} : std::vector<std::uint16_t>{});
}

std::vector<std::string> Qdr450Module::boot_writes() const {
  std::lock_guard lock(model_->mutex);
  return model_->boot.writes;
}

std::vector<std::uint32_t> Qdr450Module::pages() const {
  std::lock_guard lock(model_->mutex);
  return model_->boot.flash.pages();
}

Bytes Qdr450Module::flash(std::uint32_t address, std::uint32_t length) const {
  std::lock_guard lock(model_->mutex);
  return model_->boot.flash.read(address, length);
}

std::string Qdr450Module::firmware_version() const {
  std::lock_guard lock(model_->mutex);
  return model_->firmware_version;
}

std::size_t Qdr450Module::unacknowledged() const {
  std::lock_guard lock(model_->mutex);
  return model_->alarm_queue.pdos.size() + model_->event_queue.pdos.size();
}

namespace {

}  // namespace

std::shared_ptr<drivers::CanDriver> open_module_demo_driver(std::optional<std::uint32_t> bits_per_second) {
  // The tool's driver on the module's bus keeps the module alive.
  auto bus = std::make_shared<VirtualBus>(bits_per_second);
  // A firmware older than the tool's, so that the demo offers the built-in image.
  Qdr450ModuleConfig config;
  config.software_version = "1.4.1";
  config.firmware_version = "QDR450|1.4.1|2024-03-02|g5d1e7a2-release";
  return std::make_shared<VirtualBusDriver>(bus, std::make_shared<Qdr450Module>(bus, std::move(config)));
}

}  // namespace sim
