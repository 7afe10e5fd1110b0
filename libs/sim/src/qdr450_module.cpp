/*
 * Simulates a QDR-450 power converter module as a CANopen node on a virtual bus. Model holds the
 * whole state: a device and a converter state machine, simple electrical and thermal physics, the
 * configuration and factory records, and the outgoing queues. tables() exposes that state as
 * dictionary objects, commands and boot loader entries, and a periodic tick advances the physics.
 * Model does no locking itself, so its users take the device's lock first. Alarms, events and text
 * are only queued there; flush() collects what is due under the lock and sends it after releasing
 * it.
 */
#include "sim/qdr450_module.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <deque>
#include <random>

#include <fmt/format.h>

#include "canopen/message.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = canopen::AbortCode::Kind;

constexpr std::uint16_t rack_position_index = 0x3102;
constexpr std::uint16_t firmware_version_index = 0x5003;
constexpr std::uint16_t boot_index = 0x5000;
constexpr std::uint16_t boot_address_index = 0x5001;
constexpr std::uint32_t boot_pages_last = 0x0803C800;  // the last page of the application area

constexpr float load_ohms = 9.0f;     // the resistive load on the output
constexpr float turns_ratio = 0.25f;  // output voltage per unit of duty and input volt
constexpr float efficiency = 0.95f;

// Alarm ids the module raises itself.
constexpr std::size_t input_overvoltage = 1;
constexpr std::size_t primary_temperature = 8;
constexpr std::size_t cabinet_temperature = 10;
constexpr std::size_t device_disabled = 12;

// Copies the bit pattern instead of converting the number, so 1.0f becomes 0x3F800000; f32() is
// the inverse. Records and groups carry floats this way among their 32-bit words.
std::uint32_t word(float value) { return std::bit_cast<std::uint32_t>(value); }
float f32(std::uint32_t w) { return std::bit_cast<float>(w); }

// The configuration as the module ships it: defaults, limits (some absent) and types.
RecordTable config_table() {
  return {.index = objects::config,
          .specs = {
              f32_word(54.0f, 40.0f, 60.0f),      // converter_setpoint_v
              f32_word(50.0f, 0.0f, 60.0f),       // v_converter_end_softstart
              f32_word(320.0f, 250.0f, 400.0f),   // v_converter_min_start
              f32_word(300.0f, 250.0f, 400.0f),   // v_converter_min_stop
              f32_word(440.0f, 400.0f, 500.0f),   // v_converter_max_start
              f32_word(460.0f, 400.0f, 500.0f),   // v_converter_max_stop
              f32_word(470.0f, 400.0f, 520.0f),   // v_input_alarm_on
              f32_word(455.0f, 400.0f, 520.0f),   // v_input_alarm_off
              f32_word(60.0f, 50.0f, 66.0f),      // v_output_alarm_on
              f32_word(58.0f, 50.0f, 66.0f),      // v_output_alarm_off
              f32_word(3.0f, 0.0f, 5.0f),         // i_input_hw_alarm
              f32_word(2.5f, 0.0f, 5.0f),         // i_input_alarm_on
              f32_word(9.0f, 0.0f, 12.0f),        // i_output_overload_alarm_on
              f32_word(11.0f, 0.0f, 15.0f),       // i_output_overcurrent_alarm_on
              f32_word(85.0f, 40.0f, 110.0f),     // trad_alarm_on
              f32_word(75.0f, 40.0f, 110.0f),     // trad_alarm_off
              f32_word(60.0f, 30.0f, 80.0f),      // tcab_alarm_on
              f32_word(55.0f, 30.0f, 80.0f),      // tcab_alarm_off
              f32_word(0.8f, 0.0f, std::nullopt),    // kp_v_fb
              f32_word(120.0f, 0.0f, std::nullopt),  // ki_v_fb
              f32_word(0.5f, 0.0f, std::nullopt),    // kp_i_fb
              f32_word(80.0f, 0.0f, std::nullopt),   // ki_i_fb
              f32_word(0.0f, 0.0f, 1.0f),         // droop_rv_gain
              f32_word(0.0f, 0.0f, 12.0f),        // droop_i_setpoint
              f32_word(2.0f, 0.0f, 5.0f),         // droop_v_output_max
              u32_word(2, 0, 8),                  // can_bit_timing_index
              u32_word(32, 1, 127),               // can_manual_id
              u32_word(0, 0, 126),                // can_offset_id
              u32_word(4, 0, 7),                  // modbus_bit_timing_index
              u32_word(1, 1, 247),                // modbus_manual_id
              u32_word(0, 0, 246),                // modbus_offset_id
              u32_word(0, std::nullopt, 7),       // functionalities
              u32_word(1, std::nullopt, std::nullopt),  // can_pdo_func
          }};
}

// From word 2 on, the entries come in pairs, a float factor followed by a signed offset in counts.
// The factor_address values in adcs point at the factor and expect the offset in the next word.
RecordTable factory_table(std::uint32_t serial) {
  return {.index = objects::factory,
          .specs = {
              u32_word(serial, std::nullopt, std::nullopt),  // serial_number
              u32_word(2, 0, 15),                            // variant
              f32_word(0.25f, 0.2f, 0.3f),       i32_word(0, -200, 200),         // vinput
              f32_word(0.02f, 0.015f, 0.025f),   i32_word(0, -200, 200),         // voutput
              f32_word(0.001f, 0.0008f, 0.0012f), i32_word(0, -200, 200),        // iinput
              f32_word(0.001f, 0.0008f, 0.0012f), i32_word(0, -200, 200),        // iinput_sallenkey
              f32_word(0.005f, 0.004f, 0.006f),  i32_word(0, -200, 200),         // ioutput
              f32_word(0.05f, 0.04f, 0.06f),     i32_word(-1000, -1500, -500),   // temp_rad
          }};
}

// The measuring channels: the ADC's true gain and offset (what calibration finds), and where
// the factory record keeps the module's own factor and offset (none: fixed).
enum Channel : std::uint8_t { VIn, VOut, IIn, ISk, TRad, IOut, TCab, channel_count };
// True gain and offset turn a physical value into counts, while the factory record turns counts
// back. The two use offsets of opposite sign: a true offset of 12 is cancelled by a stored offset
// of -12.
struct Adc {
  float gain;
  float offset;
  std::optional<std::size_t> factor_address;
};
// Rows follow the order of Channel, where TRad comes before IOut, although their factor addresses,
// 12 and 10, run the other way.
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

using Pdo = std::pair<unsigned, Bytes>;

}  // namespace

// The simulated module's state and behaviour. Members are initialised in the order they are
// declared, so config and start have to stay ahead of the members that copy from them.
struct Qdr450Module::Model {
  const Qdr450ModuleConfig config;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_step = start;
  // The fixed seed makes the sequence of noise values the same in every run; how they spread over
  // the readings depends on the order of the reads.
  std::mt19937 rng{450};

  DeviceState device = DeviceState::Stop;
  ConverterState converter = ConverterState::Off;
  Clock::time_point converter_since = start;
  bool open_loop = false;
  float openloop_duty = 0;
  float verif_v = 0;
  float verif_i = 0;
  // One slot per output pin: empty lets the module drive the pin, a value overrides it in meas().
  std::array<std::optional<bool>, 8> forced{};

  // The physics.
  float v_in = 400.0f;
  float v_out = 0;
  float i_out = 0;
  float t_rad = 30.0f;
  float t_cab = 28.0f;

  WordRecord config_record{config_table()};
  WordRecord factory_record;  // its first word is the serial number
  std::array<bool, alarm_count> alarms{};
  // Indexed by the channel number of the calibration command, so a first point can wait on several
  // channels at the same time.
  std::array<std::optional<std::pair<float, float>>, 5> first_points{};  // raw, value of point 1

  // A stop-and-wait queue: only the front PDO is on its way, and it stays in front until
  // acknowledge() removes it.
  struct Queue {
    std::deque<Bytes> pdos;
    // Empty while the front one has not gone out yet, which makes it due at once.
    std::optional<Clock::time_point> sent;  // of the front one
  };
  Queue alarm_queue;
  Queue event_queue;
  std::deque<Bytes> text_frames;
  std::uint8_t event_index = 0;
  bool greeted = false;

  std::string firmware_version = config.firmware_version;
  std::string software_version = config.software_version;

  explicit Model(Qdr450ModuleConfig c)
      : config(std::move(c)), factory_record(factory_table(config.serial)) {
    // Set directly, not through set_alarm(), so that no alarm PDO is queued for the state the
    // module starts in.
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
  // Rounds to a whole count and limits it to 0..4095. For example, 400 V on VIn is 400 / 0.2508 +
  // 12 = 1606.9, so 1607 counts without noise.
  std::uint32_t raw(Channel ch, float physical, float noise_counts) {
    return static_cast<std::uint32_t>(std::clamp(std::round(counts(ch, physical) + noise(noise_counts)), 0.0f, 4095.0f));
  }
  // What the module reports for a raw count, with its own factor and offset.
  [[nodiscard]] float measured(Channel ch, std::uint32_t counts_) const {
    const auto at = adcs[ch].factor_address;
    const float factor = at ? f32(factory_record.values[*at]) : adcs[ch].gain;
    // The record keeps the offset as a 32-bit word, so it has to go through int32 first; otherwise
    // -1000 would turn into a huge positive number.
    const auto offset = at ? static_cast<float>(static_cast<std::int32_t>(factory_record.values[*at + 1]))
                           : -adcs[ch].offset;
    return (static_cast<float>(counts_) + offset) * factor;
  }
  float sample(Channel ch, float physical, float noise_counts) {
    return measured(ch, raw(ch, physical, noise_counts));
  }
  // Follows from the power balance plus 0.02 A of idle current: 54 V and 6 A out at 400 V in give
  // 324 / 380 + 0.02 = 0.87 A. The threshold of 1 V keeps the division away from zero.
  [[nodiscard]] float i_in() const {
    return v_in > 1.0f ? v_out * i_out / (efficiency * v_in) + 0.02f : 0.0f;
  }
  // The converter states in which step() sets an output voltage. Wait and Off do not count as
  // running.
  [[nodiscard]] bool running() const {
    return converter == ConverterState::SoftStart || converter == ConverterState::OperationOn ||
           converter == ConverterState::VerificationSoftStart || converter == ConverterState::Verification ||
           converter == ConverterState::VerificationIloop;
  }

  // ---- Groups ----
  std::vector<std::uint32_t> meas() {
    // Two bits per pin: the upper one says that the level is forced, the lower one is the level. A
    // pin forced off gives 2, one forced on gives 3.
    const auto pin = [&](std::size_t n, bool on) -> std::uint32_t {
      if (forced[n]) return *forced[n] ? 3U : 2U;
      return on ? 1U : 0U;
    };
    bool any_alarm = false;
    // device_disabled is left out, since otherwise a module that is merely stopped would show the
    // alarm pin.
    for (std::size_t id = 0; id < alarm_count; ++id) any_alarm |= alarms[id] && id != device_disabled;
    // The fields are not evenly spaced. A module in Normal with the converter running and no alarm
    // or forced pin gives 1 << 2 | 1 << 8 = 0x104.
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
    // The duty that would yield the present output: 54 V from 400 V is 54 / (400 * 0.25) = 0.54.
    // It is derived from v_out and does not drive it.
    const float duty = v_in > 1.0f ? std::clamp(v_out / (v_in * turns_ratio), 0.0f, 1.0f) : 0.0f;
    // Rises by 80 per degree above 25: at 30 degrees it is 1900, and the last word of the group is
    // then 63, cut off from 63.3.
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
  // Returns column and row, both counted from 1, with six positions to a row: position 8 is column
  // 2, row 2. Positions below 1 count as 1.
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> rack() const {
    const auto position = std::max(config.rack_position, 1);
    return {static_cast<std::uint32_t>((position - 1) % 6 + 1), static_cast<std::uint32_t>((position - 1) / 6 + 1)};
  }
  std::vector<std::uint32_t> raw_group() {
    const auto [col, row] = rack();
    // Column and row appear as counts too, in steps of 512 with an offset of 100, so column 2
    // reads 1124.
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
    // The last word is the sum of the manual and the offset Modbus id, 1 + 0 with the defaults.
    return {static_cast<std::uint32_t>(seconds), open_loop ? 1U : 0U, static_cast<std::uint32_t>(config.rack_position),
            config.node_id, config_record.values[29] + config_record.values[30]};
  }

  // ---- Events ----
  void text(std::string_view line) {
    std::string all(line);
    all += "\r\n";
    for (std::size_t at = 0; at < all.size(); at += 8)
      text_frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                               all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 8)));
  }
  // Queues a PDO only when the alarm really changes; repeated calls and ids out of range do
  // nothing. The PDO holds the new state, the id and the number of alarms active after the change,
  // where device_disabled counts as well: raising alarm 1 on a stopped module queues 1, 1, 2.
  void set_alarm(std::size_t id, bool active) {
    if (id >= alarm_count || alarms[id] == active) return;
    alarms[id] = active;
    std::uint8_t count = 0;
    for (const bool a : alarms) count = static_cast<std::uint8_t>(count + (a ? 1 : 0));
    alarm_queue.pdos.push_back({static_cast<std::uint8_t>(active ? 1 : 0), static_cast<std::uint8_t>(id), count});
  }
  void event(std::uint8_t code) {
    event_queue.pdos.push_back({code, event_index});
    // Wraps from 255 to 0.
    event_index = static_cast<std::uint8_t>(event_index + 1);
  }
  // Changes both state machines together, so that the disabled alarm and the state event follow
  // from one place. An event is queued only when the device state changes, not for a converter
  // change within the same state.
  void enter(DeviceState state, ConverterState conv) {
    const bool changed = state != device;
    device = state;
    // The ramp in step() is timed from here. Starting again during a soft start therefore does not
    // restart the ramp, while a start from OperationOn does.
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
      // Alarms and events stay queued, unlike text, and go out once the module is operational.
      text_frames.clear();  // a module that may not talk drops its text
      return out;
    }
    for (auto* q : {&alarm_queue, &event_queue}) {
      // A front PDO that was sent stays quiet until the repeat period has passed, and it blocks
      // the ones behind it meanwhile.
      if (q->pdos.empty() || (q->sent && now - *q->sent < config.repeat_period)) continue;
      q->sent = now;
      // Alarms go out as PDO 2, events as PDO 3 and text as PDO 4.
      out.emplace_back(q == &alarm_queue ? 2 : 3, q->pdos.front());
    }
    // Text is neither acknowledged nor repeated, so its frames are moved out and forgotten.
    for (auto& frame : text_frames) out.emplace_back(4, std::move(frame));
    text_frames.clear();
    return out;
  }
  // The first byte of the answer has to equal that of the front PDO: the active flag for an alarm,
  // the code for an event. An answer that comes before the front one was sent is ignored, so a
  // duplicate cannot remove the next entry before it has gone out.
  void acknowledge(Queue& q, std::uint8_t first_byte) {
    if (q.pdos.empty() || q.pdos.front()[0] != first_byte || !q.sent) return;
    q.pdos.pop_front();
    q.sent.reset();  // the next one goes at once
  }

  // ---- Time ----
  void step(Clock::time_point now) {
    const float dt = std::chrono::duration<float>(now - last_step).count();
    last_step = now;
    // Part of the soft start that has passed, at most 1. The lower bound of 1 ms avoids dividing
    // by zero when soft_start is zero.
    const float ramp = std::min(1.0f, std::chrono::duration<float>(now - converter_since).count() /
                                          std::max(0.001f, std::chrono::duration<float>(config.soft_start).count()));
    // Changed directly instead of through enter(), since reaching the end of the ramp queues no
    // event and the start time is not needed again.
    if (converter == ConverterState::SoftStart && ramp >= 1.0f) converter = ConverterState::OperationOn;
    if (converter == ConverterState::VerificationSoftStart && ramp >= 1.0f) converter = ConverterState::Verification;

    // With a duty of 0.5 at 400 V the open loop gives 0.5 * 400 * 0.25 = 50 V. Unlike the closed
    // loop, it follows the input voltage.
    const float open_loop_v = openloop_duty * v_in * turns_ratio;
    const float verif_target = open_loop ? open_loop_v : verif_v;
    switch (converter) {
      case ConverterState::SoftStart: v_out = cfg(0) * ramp; break;
      case ConverterState::OperationOn: v_out = cfg(0); break;
      case ConverterState::VerificationSoftStart: v_out = verif_target * ramp; break;
      case ConverterState::Verification: v_out = verif_target; break;
      // Here the current is given and the voltage follows from the load: 5 A gives 45 V. In the
      // other running states it is the reverse.
      case ConverterState::VerificationIloop: v_out = verif_i * load_ohms; break;
      default: v_out = 0;
    }
    i_out = converter == ConverterState::VerificationIloop ? verif_i : v_out / load_ohms;
    const float power = v_out * i_out;
    // Each temperature moves towards a target set by the output power, with a time constant of 30
    // s here and 60 s for the cabinet. At 54 V and 6 A the target is 25 + 324 * 0.035 = 36.3
    // degrees. Limiting the fraction to 1 keeps a long gap between steps from overshooting it.
    t_rad += (25.0f + power * 0.035f - t_rad) * std::min(1.0f, dt / 30.0f);
    t_cab += (27.0f + power * 0.005f - t_cab) * std::min(1.0f, dt / 60.0f);

    // Protections: with hysteresis, as configured; a tripped converter stops in Error.
    const auto watch = [&](std::size_t id, float value, float on, float off) {
      if (!alarms[id] && value > on) {
        set_alarm(id, true);
        // A module that is stopped or already in Error still raises the alarm but keeps its state.
        if (device == DeviceState::Normal || device == DeviceState::Verification) {
          enter(DeviceState::Error, ConverterState::Off);
          text(fmt::format("Protection tripped: alarm {}", id));
        }
      } else if (alarms[id] && value < off) {
        // Clearing the alarm does not leave Error; that takes a command.
        set_alarm(id, false);
      }
    };
    watch(input_overvoltage, v_in, cfg(6), cfg(7));
    watch(primary_temperature, t_rad, cfg(14), cfg(15));
    watch(cabinet_temperature, t_cab, cfg(16), cfg(17));
  }

  // The checked image runs: the new firmware, its software version (field 1), its greeting.
  void run_new_firmware() {
    firmware_version = config.firmware_version_after_update;
    auto version = std::string_view(firmware_version);
    // Drops everything up to the first separator. Without a separator, find() returns npos, npos +
    // 1 wraps to 0 and the whole string stays. From "QDR450|1.4.1|2024-03-02" the next line then
    // takes "1.4.1".
    version.remove_prefix(std::min(version.size(), version.find('|') + 1));
    software_version = std::string(version.substr(0, version.find('|')));
    // Makes the next operational tick send the greeting again, now with the new version.
    greeted = false;
  }

  // ---- Commands ----
  tl::expected<void, canopen::AbortCode> action(std::span<const std::uint8_t> data);
  tl::expected<void, canopen::AbortCode> calibrate(std::uint32_t code, std::span<const std::uint8_t> args);
};

// Runs one command: a 32-bit code followed by its arguments. The code and the exact argument
// length are checked first, so the cases below can read their arguments without further length
// checks. A refused command leaves the state machines as they were.
tl::expected<void, canopen::AbortCode> Qdr450Module::Model::action(std::span<const std::uint8_t> data) {
  using tl::unexpected;
  if (data.size() < 4) return unexpected(canopen::AbortCode(Kind::DataLengthTooLow));
  const std::uint32_t code = word_at(data, 0);
  const auto args = data.subspan(4);
  // Argument bytes after the code: a pin or channel number takes 1, a float 4, a channel with a
  // value 5, and a channel with a value and a point number 9. A code missing here is refused as an
  // invalid value.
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
  const auto argument = [&] { return f32(word_at(args, 0)); };
  const bool verification = device == DeviceState::Verification;

  switch (code) {
    case 0:
    case 1: {
      // The low seven bits select the pin and the top bit is the level, so 0x83 with code 0 forces
      // pin 3 on. Code 1 ignores the level and gives the pin back to the module.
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
      // Open loop does not outlive a stop, so the next verification starts in closed loop unless
      // it is chosen again.
      open_loop = false;
      text("Device stop");
      break;
    case 4:
      if (device == DeviceState::Error) return present_state;
      // Enters verification with the output still off; it takes code 9 or 19 to start the
      // converter.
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
      // Accepted in any state, but the choice affects the output only in the verification states
      // that use a voltage target.
      open_loop = code == 7;
      text(open_loop ? "Open loop" : "Close loop");
      break;
    case 9:
      // The same start command serves both modes. It restarts only the converter, so the device
      // state stays and no event is queued.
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
      // Verification goes back to Wait and Normal to Off, and the device stays in its mode, ready
      // for another code 9.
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
      // Written as a negated range check so that NaN, for which both comparisons are false, is
      // refused as well.
      if (!(duty >= 0.0f && duty <= 1.0f)) return unexpected(canopen::AbortCode(Kind::ValueTooHigh));
      openloop_duty = duty;
      text(fmt::format("Duty {}", duty));
      break;
    }
    case 12: {
      const float volts = argument();
      if (!(volts >= 0.0f && volts <= 66.0f)) return unexpected(canopen::AbortCode(Kind::ValueTooHigh));
      // Takes effect in the next step if a closed-loop verification is running; otherwise it is
      // kept for later.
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
      // The way out of Error leads to Stop, not back to the earlier mode, so the converter does
      // not restart by itself. In other states the command only sends its text.
      if (device == DeviceState::Error) enter(DeviceState::Stop, ConverterState::Off);
      text("Reset isolated");
      break;
    default:  // 6 and 41: accepted, no effect
      break;
  }
  return {};
}

// Computes a new factor and offset for one channel and keeps them if both are within the factory
// limits. Code 14 finds the offset at zero input, code 15 the factor from one value with the
// present offset, and code 16 both from two points. Relies on action() having checked the argument
// length.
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
    // The counts at zero input, negated, because measured() adds the offset: VIn reads 12 counts
    // at 0 V and gets -12.
    offset = static_cast<std::int32_t>(-std::lround(counts(ch, 0.0f)));
  } else {
    const float value = f32(word_at(args, 1));
    const float r = counts(ch, value);
    if (code == 15) {
      // With VIn at 400 V and an offset of -12 this is 1606.9 - 12 = 1594.9, and 400 / 1594.9
      // gives the true factor 0.2508.
      const float base = r + static_cast<float>(offset);
      // Less than one count left after the offset would make the quotient meaningless or divide by
      // zero.
      if (std::abs(base) < 1.0f) return invalid;
      factor = value / base;
    } else {
      const std::uint32_t point = word_at(args, 5);
      if (point == 1) {
        // The first point is only remembered, and sending it again replaces it. The record changes
        // with point 2.
        first_points[c] = std::pair{r, value};
        text(fmt::format("Calibration {}: point 1 at {}", calibration_names[c], value));
        return {};
      }
      if (point != 2) return invalid;
      if (!first_points[c]) return tl::unexpected(canopen::AbortCode(Kind::DataCannotBeTransferedPresentState));
      const auto [r1, v1] = *first_points[c];
      // Two equal or nearly equal points give no usable slope.
      if (std::abs(r - r1) < 1.0f) return invalid;
      // The slope of the line through both points, and then the offset that makes the line pass
      // through point 1. For VIn at 200 V and 400 V the counts are 809.4 and 1606.9, so the factor
      // is 200 / 797.4 = 0.2508 and the offset 797.4 - 809.4 = -12.
      factor = (value - v1) / (r - r1);
      offset = static_cast<std::int32_t>(std::lround(v1 / factor - r1));
      // Used up even if the limits below refuse the result, so another attempt begins with point 1
      // again.
      first_points[c].reset();
    }
  }
  // Both values are checked before either is written, so a refused calibration leaves the old pair
  // intact.
  if (!factory_record.within(factor_at, word(factor)) ||
      !factory_record.within(factor_at + 1, static_cast<std::uint32_t>(offset)))
    return invalid;  // a result outside the factory limits is not kept
  factory_record.values[factor_at] = word(factor);
  factory_record.values[factor_at + 1] = static_cast<std::uint32_t>(offset);
  text(fmt::format("Calibration {}: factor {} offset {}", calibration_names[c], factor, offset));
  return {};
}

// tables() dereferences model_ while device_ is being constructed, so model_ has to be initialised
// before device_. The tick starts last, when the message hook is in place.
Qdr450Module::Qdr450Module(std::shared_ptr<VirtualBus> bus, Qdr450ModuleConfig config)
    : config_(std::move(config)),
      model_(std::make_unique<Model>(config_)),
      device_(std::move(bus),
              NodeConfig{.node_id = config_.node_id,
                         .identity = config_.identity,
                         .heartbeat_ms = config_.heartbeat_ms,
                         .device_type = 0x00000000,
                         .own_frames_only = true},
              tables()) {
  // The other side acknowledges an alarm on PDO 2 and an event on PDO 3 by sending the first byte
  // back. The lock ends before flush(), which takes it itself; flushing here sends the next queued
  // PDO without waiting for a tick.
  device_.node().set_message_hook([this](const canopen::CanOpenMessage& message) {
    const auto id = config_.node_id;
    {
      const auto lock = device_.lock();
      if (const auto* ack = message.node_message<canopen::NodeMessage::Pdo2Consume>(id); ack && ack->pdo.len >= 1)
        model_->acknowledge(model_->alarm_queue, ack->pdo.data[0]);
      else if (const auto* ev = message.node_message<canopen::NodeMessage::Pdo3Consume>(id); ev && ev->pdo.len >= 1)
        model_->acknowledge(model_->event_queue, ev->pdo.data[0]);
      else
        return;
    }
    flush();
  });
  device_.start_model(config_.tick, [this] { step(); });
}

Qdr450Module::~Qdr450Module() = default;

// Called while device_ is still being constructed, so the callbacks that use this may be created
// here but not run yet. The others keep a reference to the Model, which has to stay at its address
// as long as the device uses them.
DeviceTables Qdr450Module::tables() {
  Model& m = *model_;
  // Binds a group method to the model, so its words are computed anew at each read. additional()
  // is const and does not match this pointer type, which is why it has its own lambda below.
  const auto group = [&m](std::vector<std::uint32_t> (Model::*g)()) { return [&m, g] { return (m.*g)(); }; };
  return {
      .objects = {text_object({0x1008, 0}, [] { return "QDR-450_CON"; }),
                  text_object({0x100A, 0}, [&m] { return m.software_version; }),
                  {{0x2001, 0}, DataType::U32, [&m]() -> Answer { return le_bytes(m.factory_record.values[0]); }, {}},
                  words_object({objects::measures, 1}, group(&Model::meas)),
                  words_object({objects::measures, 2}, group(&Model::control)),
                  words_object({objects::measures, 3}, group(&Model::raw_group)),
                  words_object({objects::measures, 4}, group(&Model::inmediate)),
                  words_object({objects::measures, 5}, [&m] { return m.additional(); }),
                  flags_object({objects::alarms, 0}, m.alarms),
                  {{rack_position_index, 0}, DataType::I32,
                   [&m]() -> Answer { return le_bytes(m.config.rack_position); }, {}},
                  text_object({firmware_version_index, 0}, [&m] { return m.firmware_version; })},
      .records = {&m.config_record, &m.factory_record},
      .action_index = objects::actions,
      .act = [&m](std::span<const std::uint8_t> data) {
        // Brings the model up to the present first, so that the command sees a soft start that has
        // just ended or a protection that has just tripped, not the state of the last tick.
        m.step(Clock::now());
        return m.action(data);
      },
      .stored = [&m](const WordRecord& r) {
        // The records are told apart by address, not by content.
        m.text(&r == &m.config_record ? "Configuration stored" : "Factory data stored");
      },
      .changed = [this] { flush(); },
      // Each page at the address written to 0x5001:00 just before it; 0x5000:02 takes the pages
      // and, read, checks them.
      .boot_loader = BootLoaderTable{.erase = {boot_index, 4},
                                     .descriptor = {boot_index, 1},
                                     .address = {boot_address_index, 0},
                                     .pages = {{boot_index, 2}},
                                     .check = {boot_index, 2},
                                     .start = {boot_index, 3},
                                     .last_page = [] { return boot_pages_last; },
                                     .erase_time = config_.erase_time,
                                     .started = [&m] { m.run_new_firmware(); }},
  };
}

// Sends what is due outside the device's lock.
void Qdr450Module::flush() {
  // Read before the lock is taken and handed to due(), which decides with it whether anything may
  // go out.
  const bool operational = device_.node().state() == canopen::NmtState::Operational;
  std::vector<std::pair<unsigned, Bytes>> pdos;
  {
    const auto lock = device_.lock();
    // due() also records the send time and empties the text, so a second flush right after this
    // one does not pick up the same frames.
    pdos = model_->due(Clock::now(), operational);
  }
  for (const auto& [number, data] : pdos) device_.node().send_pdo(number, data);
}

// Runs on every tick. The flush at the end also carries the repeats of unacknowledged PDOs, which
// have no timer of their own.
void Qdr450Module::step() {
  const bool operational = device_.node().state() == canopen::NmtState::Operational;
  {
    const auto lock = device_.lock();
    model_->step(Clock::now());
    // Greets once per start (again after a reset sends it back to pre-operational).
    if (operational && !model_->greeted) model_->text(fmt::format("QDR-450 ready, firmware {}", model_->firmware_version));
    // Follows the node state, so leaving operational clears it and coming back greets again.
    model_->greeted = operational;
  }
  flush();
}

// Changes the alarm without touching the device or converter state. Alarms 1, 8 and 10 are also
// watched by the model: one raised here is cleared in the next step if its value is below the off
// limit.
void Qdr450Module::set_alarm(std::size_t id, bool active) {
  {
    const auto lock = device_.lock();
    model_->set_alarm(id, active);
  }
  flush();
}

// Queues an event with the index given by the caller; the model's own running index does not
// advance. It waits behind events not yet acknowledged.
void Qdr450Module::send_event(std::uint8_t code, std::uint8_t index) {
  {
    const auto lock = device_.lock();
    model_->event_queue.pdos.push_back({code, index});
  }
  flush();
}

// Lost if the module is not operational, because the flush then drops the text.
void Qdr450Module::send_text(std::string_view line) {
  {
    const auto lock = device_.lock();
    model_->text(line);
  }
  flush();
}

void Qdr450Module::set_serial(std::uint32_t serial) {
  const auto lock = device_.lock();
  // Word 0 of the factory record also answers 0x2001:00, so both show the new number.
  model_->factory_record.values[0] = serial;
}

// The protections react in the next step, not here. With the default limits, 480 V raises the
// overvoltage alarm and puts a module in Normal or Verification into Error.
void Qdr450Module::set_input_voltage(float volts) {
  const auto lock = device_.lock();
  model_->v_in = volts;
}

void Qdr450Module::silence_boot_loader(bool silent) { device_.silence_boot_loader(silent); }

Qdr450Module::DeviceState Qdr450Module::device_state() const {
  return device_.locked([this] { return model_->device; });
}

// Gives the state as of the last step or command; the change from SoftStart to OperationOn shows
// only after a step.
Qdr450Module::ConverterState Qdr450Module::converter_state() const {
  return device_.locked([this] { return model_->converter; });
}

std::vector<std::uint32_t> Qdr450Module::config_values() const { return device_.record_values(objects::config); }

std::vector<std::uint32_t> Qdr450Module::factory_values() const { return device_.record_values(objects::factory); }

std::string Qdr450Module::firmware_version() const {
  return device_.locked([this] { return model_->firmware_version; });
}

// Counts everything still queued, including PDOs that have not been sent yet, for instance because
// the module is not operational.
std::size_t Qdr450Module::unacknowledged() const {
  const auto lock = device_.lock();
  return model_->alarm_queue.pdos.size() + model_->event_queue.pdos.size();
}

std::shared_ptr<drivers::CanDriver> open_module_demo_driver(std::optional<std::uint32_t> bits_per_second) {
  // The tool's driver on the module's bus keeps the module alive.
  auto bus = std::make_shared<VirtualBus>(bits_per_second);
  // A firmware older than the tool's, so that the demo offers the built-in image.
  Qdr450ModuleConfig config;
  config.software_version = "1.4.1";
  // The second field repeats software_version, the same layout that run_new_firmware() expects
  // after an update.
  config.firmware_version = "QDR450|1.4.1|2024-03-02|g5d1e7a2-release";
  return std::make_shared<VirtualBusDriver>(bus, std::make_shared<Qdr450Module>(bus, std::move(config)));
}

}  // namespace sim
