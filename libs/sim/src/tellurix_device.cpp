/*
 * Simulates a power converter as a CANopen node on a virtual bus, so a tool can be run without
 * hardware. The model holds the output state, settings records, alarms and unlocks; a periodic
 * tick moves the output voltage towards its target, and current, power and temperature are derived
 * from that voltage on demand. Object reads and writes, action commands and boot loader steps
 * reach the model through callbacks built in the table function, while status, alarm, event and
 * text messages go out as PDOs. The model takes no lock itself: the tick, the PDO callbacks and
 * the public accessors hold the device lock around their access.
 */
#include "sim/tellurix_device.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include <fmt/format.h>
#include <sodium.h>

#include "canopen/message.hpp"
#include "peltagui/build_settings.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = canopen::AbortCode::Kind;
using Challenge = std::array<std::uint8_t, 12>;

constexpr std::uint16_t verification_index = 0x3005;
constexpr std::uint16_t app_id_index = 0xB003;

// The last page of the boot loader's flash: of the application area (legacy), or of the
// signature area after it.
constexpr std::uint32_t application_last_page = 0x08039800;
constexpr std::uint32_t signature_last_page = 0x0803C800;

constexpr std::int32_t load_milliohms = 9600;  // the resistive load on the output
constexpr auto start_time = std::chrono::milliseconds(400);

// The text is copied up to its terminating NUL, and its length later fixes the exact length an
// answer must have.
TellurixSecret make_secret(const unsigned char (&key)[32], const char* text) {
  TellurixSecret secret;
  std::copy(std::begin(key), std::end(key), secret.key.begin());
  secret.text = text;
  return secret;
}

std::uint32_t word(std::int32_t value) { return static_cast<std::uint32_t>(value); }
std::uint32_t word(float value) { return std::bit_cast<std::uint32_t>(value); }

// A write is 01 00 01 00, the count, the values; a refused one is ValueTooHigh.
RecordTable config_table(std::uint8_t node_id) {
  // The order of the specs is the layout of the record. The model's step() reads the word at
  // position 3 as the default output voltage, so inserting a word before it would change the
  // target.
  return {.index = objects::config,
          .specs = {
              u32_word(node_id, 1, 127),              // canopen_id
              u32_word(2, 0, 8),                      // canopen_bit_timing
              u32_word(25000, 1000, 50000),           // fan_freq
              u32_word(48000, 0, 60000),              // v_nom
              u32_word(56000, 0, 60000),              // v_max
              u32_word(40000, 0, 60000),              // v_min
              u32_word(85000, 0, 125000),             // t_max
              u32_word(0, std::nullopt, std::nullopt),  // t_min
              u32_word(3000, 0, 5000),                // power_peak
              u32_word(10, 0, std::nullopt),          // power_peak_time
              u32_word(2500, 0, 5000),                // power_alarm
              u32_word(2000, 0, 5000),                // power_nominal
              u32_word(100, std::nullopt, std::nullopt),  // regulation_timer
              u32_word(30, 0, 3600),                  // power_shutdown_timer
              u32_word(0, std::nullopt, std::nullopt),  // energy_count
              u32_word(0, std::nullopt, std::nullopt),  // energy_shutdown
          },
          .refused_offset = 2,
          .form = RecordForm::Counted,
          .refusal = Kind::ValueTooHigh};
}

// After the first two words, floats stand at even positions and signed integers at odd ones, so a
// word's type follows from its position alone.
RecordTable factory_table(std::uint32_t serial) {
  return {.index = objects::factory,
          .specs = {
              u32_word(serial, std::nullopt, std::nullopt),  // serial_number
              u32_word(1, 0, 15),                            // variant
              f32_word(1.0f, 0.5f, 1.5f),   i32_word(0, -2000, 2000),  // temp_int
              f32_word(1.0f, 0.5f, 1.5f),   i32_word(0, -2000, 2000),  // iout_sense
              f32_word(1.0f, 0.5f, 1.5f),   i32_word(0, -2000, 2000),  // vout
              f32_word(16.0f, 8.0f, 32.0f), i32_word(0, -500, 500),    // dac_vout
              f32_word(8.0f, 4.0f, 16.0f),  i32_word(0, -500, 500),    // dac_iout
          },
          .refused_offset = 0x10001,
          .form = RecordForm::Counted,
          .refusal = Kind::ValueTooHigh};
}

// Whether `answer` is the secret's text XOR the ChaCha20 key stream (RFC 8439, counter 0) of the
// challenge: what the device's firmware and boot loader accept.
bool answers(const TellurixSecret& secret, const Challenge& challenge, std::span<const std::uint8_t> answer) {
  // The size is compared first because the three-iterator std::equal below reads as many bytes
  // from the answer as the text has.
  if (answer.size() != secret.text.size()) return false;
  Bytes expected(secret.text.size());
  // The 12-byte challenge serves as the nonce, which is the size the IETF variant takes. XOR with
  // the same stream is its own inverse, so the expected answer can be computed here and compared
  // directly.
  crypto_stream_chacha20_ietf_xor_ic(expected.data(), reinterpret_cast<const unsigned char*>(secret.text.data()),
                                     secret.text.size(), challenge.data(), 0, secret.key.data());
  return std::equal(expected.begin(), expected.end(), answer.begin());
}

// Returns the n-th part of a text split at bars, counted from 0: for "a|b|c" and n = 1 the result
// is "b". Too few bars give nullopt, while "a|" with n = 1 gives an empty string. The last part
// has no closing bar, and substr then takes the whole rest.
std::optional<std::string> field(std::string_view text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto bar = text.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    text.remove_prefix(bar + 1);
  }
  return std::string(text.substr(0, text.find('|')));
}

}  // namespace

TellurixSecret tellurix_verification_secret() {
  namespace bs = peltagui::build_settings;
  return make_secret(bs::tellurix_verification_key, bs::tellurix_verification_text);
}

TellurixSecret tellurix_bootloader_secret() {
  namespace bs = peltagui::build_settings;
  return make_secret(bs::tellurix_bootloader_key, bs::tellurix_bootloader_text);
}

struct TellurixDeviceSim::Model {
  // Declared first because members are initialised in declaration order: the records and texts
  // below are built from this member after the constructor's argument has been moved into it.
  TellurixDeviceConfig config;
  const Clock::time_point start = Clock::now();
  // When the present state was entered; step() measures the starting delay from here.
  Clock::time_point state_since = start;
  // The fixed seed gives the same sequence in each run. Noise and challenges draw from the same
  // generator, so an extra draw in one place shifts the values that follow elsewhere.
  std::mt19937 rng{0x7E11};

  State state = State::Stop;
  // 0 means no request of its own: step() then aims for the voltage in the configuration record.
  std::int32_t vout_desired = 0;  // mV
  std::int32_t iout_desired = 0;  // mA, 0: no limit
  float fan = 30.0f;              // %
  std::int32_t vout = 0;          // mV, what the output has now
  // nullopt stands for no reading: the measurement list then reports 0x80000000, and the plain
  // value lists report 0.
  std::optional<std::int32_t> vin = 48000;
  double energy = 0;              // W·s
  // One entry per output pin: nullopt lets the pin follow the device state, a value overrides it
  // until action 1 releases it.
  std::array<std::optional<bool>, 3> forced{};
  std::array<bool, alarm_count> alarms{};

  WordRecord config_record;
  WordRecord factory_record;  // its first word is the serial number
  std::optional<std::string> app_id;
  std::string software_version;
  bool legacy;

  // The two unlocks: the verification mode's and the boot loader's (which a start resets).
  std::optional<Challenge> verification_challenge;
  // Kept apart from the state: stopping or starting the output leaves it set, and action 242
  // clears it.
  bool verification_unlocked = false;
  std::optional<Challenge> boot_challenge;
  bool boot_unlocked = false;

  std::vector<std::uint8_t> acks;

  explicit Model(TellurixDeviceConfig c)
      : config(std::move(c)),
        config_record(config_table(config.node_id)),
        factory_record(factory_table(config.serial)),
        app_id(config.app_id),
        software_version(config.software_version),
        legacy(config.legacy) {}

  // With noise switched off or an amplitude of 0 or less, nothing is drawn from the generator. The
  // range includes both ends.
  std::int32_t noise(std::int32_t amplitude) {
    if (!config.noise || amplitude <= 0) return 0;
    return std::uniform_int_distribution<std::int32_t>(-amplitude, amplitude)(rng);
  }
  // Starting counts as running, so the output already ramps up during the starting delay.
  [[nodiscard]] bool running() const { return state == State::Normal || state == State::Verification || state == State::Starting; }
  // Ohm's law in mV, mA and milliohms: 48000 mV * 1000 / 9600 gives 5000 mA. The product is formed
  // in 64 bits because a requested voltage may be any non-negative 32-bit value. A limit caps the
  // current without lowering the voltage.
  [[nodiscard]] std::int32_t iout() const {
    std::int32_t i = static_cast<std::int32_t>(std::int64_t{vout} * 1000 / load_milliohms);
    if (iout_desired > 0) i = std::min(i, iout_desired);
    return i;
  }
  // mV times mA is a millionth of a watt: 48000 * 5000 / 1000000 gives 240 W.
  [[nodiscard]] std::int32_t power() const { return static_cast<std::int32_t>(std::int64_t{vout} * iout() / 1000000); }
  // Rises linearly with the power: at 240 W it is 31000 + 1440 = 32440.
  [[nodiscard]] std::int32_t temp_int() const { return 31000 + power() * 6; }

  // Advances the model by one tick. The state change comes first so that the target fits the new
  // state, and energy comes last so that it counts the voltage just reached.
  void step(Clock::time_point now, std::chrono::milliseconds dt) {
    if (state == State::Starting && now - state_since >= start_time) set_state(State::Normal, now);
    // A stopped device aims for 0, so its output ramps down instead of dropping at once.
    const std::int32_t target = running() ? (vout_desired > 0 ? vout_desired
                                                               : static_cast<std::int32_t>(config_record.values[3]))
                                          : 0;
    const std::int32_t slew = static_cast<std::int32_t>(dt.count()) * 200;  // 200 mV per ms
    // min and max stop the ramp exactly at the target. A 10 ms step moves at most 2000 mV, so
    // going from 0 to 48000 mV takes 240 ms, less than the starting delay.
    vout = vout < target ? std::min(target, vout + slew) : std::max(target, vout - slew);
    // Watts times milliseconds over 1000 gives watt-seconds: 240 W for 500 ms adds 120.
    energy += static_cast<double>(power()) * static_cast<double>(dt.count()) / 1000.0;
  }
  // The time is renewed even when the state stays the same, so a repeated start command during
  // Starting begins the delay again.
  void set_state(State s, Clock::time_point now) {
    state = s;
    state_since = now;
  }

  // Gives two bits: the upper one says the pin is forced, the lower one is its level. The argument
  // `on` counts only while the pin is not forced.
  [[nodiscard]] std::uint32_t pin(std::size_t n, bool on) const {
    if (forced[n]) return *forced[n] ? 3U : 2U;
    return on ? 1U : 0U;
  }
  // The position of each word is its meaning to the reader, so the order must stay. Not const,
  // because noise advances the generator.
  std::vector<std::uint32_t> meas() {
    bool any_alarm = false;
    for (const bool a : alarms) any_alarm |= a;
    // Bit 0 is set when the input voltage is absent or not above 36000 mV, bit 1 in the Stop
    // state.
    const std::uint32_t in_pins = (vin && *vin > 36000 ? 0U : 1U) | (state == State::Stop ? 2U : 0U);
    // Each pin takes two bits, at positions 0, 2 and 4; the shifts bind tighter than the ORs. Pin
    // 2 forced off, for example, contributes 2 << 4 = 0x20.
    const std::uint32_t out_pins = pin(0, !running()) | pin(1, state == State::TemporalStop) << 2U | pin(2, any_alarm) << 4U;
    return {in_pins,
            out_pins,
            word(temp_int() + noise(150)),
            word(running() ? vout + noise(40) : vout),  // a stopped output reads a clean zero
            word(running() ? iout() + noise(20) : iout()),
            word(power()),
            word(41000 + noise(200)),
            word(1210 + noise(2)),
            static_cast<std::uint32_t>(state),
            vin ? word(*vin + noise(60)) : 0x80000000U};
  }
  // Each setting appears scaled down, as applied and as requested. Without a current limit 17000
  // mA is shown as applied, which gives 17000 / 8 = 2125 in the scaled word; 48000 mV gives 48000
  // / 16 = 3000.
  std::vector<std::uint32_t> control() {
    const std::int32_t applied_i = iout_desired > 0 ? iout_desired : 17000;
    return {static_cast<std::uint32_t>(std::max(0, vout) / 16), word(vout), word(vout_desired),
            static_cast<std::uint32_t>(applied_i / 8), word(applied_i), word(iout_desired), word(fan)};
  }
  // Noise is added after the raw scaling, so the amplitude is in the units of the result: 48000
  // becomes 4000 in raw form, give or take 3 for the caller that passes 3.
  std::vector<std::uint32_t> values(std::int32_t amplitude, bool raw) {
    const std::int32_t v[] = {temp_int(), vout, iout(), power(), 41000, 1210, vin.value_or(0)};
    std::vector<std::uint32_t> out;
    for (const auto x : v) out.push_back(word((raw ? x / 12 : x) + noise(amplitude)));
    return out;
  }
  // The energy sum is turned from watt-seconds into whole watt-hours: 3600 W·s reads as 1. The
  // power is a float fraction of 5000 W, so 240 W gives 0.048.
  std::vector<std::uint32_t> additional(Clock::time_point now) {
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    return {static_cast<std::uint32_t>(up), word(static_cast<std::int32_t>(energy / 3600.0)),
            word(static_cast<float>(power()) / 5000.0f), running() ? 1U : 0U};
  }

  // ---- Unlocks ----
  // A read gives a fresh challenge; the answer is the secret's text under the secret's key.
  Answer challenge(std::optional<Challenge>& slot) {
    // A new read overwrites the slot, so an answer to an earlier challenge no longer matches.
    Challenge c{};
    for (auto& b : c) b = static_cast<std::uint8_t>(rng());
    slot = c;
    return Bytes(c.begin(), c.end());
  }
  static Accepted answer(const TellurixSecret& secret, std::optional<Challenge>& slot,
                         std::span<const std::uint8_t> data) {
    // The slot is emptied before any check, so each attempt uses up its challenge, even one of the
    // wrong length; another try needs a new read first.
    const auto c = std::exchange(slot, std::nullopt);
    if (!c || data.size() != secret.text.size())
      return tl::unexpected(canopen::AbortCode(Kind::DataCannotBeTransferedPresentState));
    // Wrong content gets a different abort code from a missing challenge or a wrong length, which
    // lets the client tell the cases apart.
    if (!answers(secret, *c, data)) return tl::unexpected(canopen::AbortCode(Kind::DataCannotBeTransfered));
    return {};
  }
  // Success also enters the Verification state from whatever state the device was in. That state
  // counts as running, so the output starts to rise. A failed attempt leaves an earlier unlock and
  // the state as they were.
  Accepted unlock_verification(std::span<const std::uint8_t> data) {
    auto done = answer(config.verification, verification_challenge, data);
    if (done) {
      verification_unlocked = true;
      set_state(State::Verification, Clock::now());
    }
    return done;
  }
  Accepted unlock_boot_loader(std::span<const std::uint8_t> data) {
    auto done = answer(config.bootloader, boot_challenge, data);
    // Unlike the verification unlock, a failed attempt here takes away an unlock gained before.
    boot_unlocked = done.has_value();
    return done;
  }

  // The checked image runs: its identity text and version; the boot loader wants a new unlock.
  void run_new_firmware() {
    app_id = config.app_id_after_update;
    // The version is the second part of the identity text; if the text has no bar, the old version
    // stays.
    software_version = field(config.app_id_after_update, 1).value_or(software_version);
    // From here on the boot loader table uses the signature area's last page, and erasing needs an
    // unlock.
    legacy = false;
    boot_challenge.reset();
    boot_unlocked = false;
    set_state(State::Stop, Clock::now());
  }

  // Runs one action: the first four bytes are the code, the rest its arguments. Refusals return an
  // abort code before anything in the model is changed.
  Accepted act(std::span<const std::uint8_t> data) {
    if (data.size() < 4) return tl::unexpected(canopen::AbortCode(Kind::DataLengthTooLow));
    const auto code = word_at(data, 0);
    const auto args = data.subspan(4);
    const auto need = [&](std::size_t n) { return args.size() == n; };
    const auto now = Clock::now();
    switch (code) {
      case 0:
      case 1: {
        // The low seven bits pick pin 0 to 2, the top bit is the level. For code 0, 0x82 forces
        // pin 2 on and 0x02 forces it off; code 1 releases the pin and ignores the level. A wrong
        // argument length gets the same abort code as a bad pin.
        if (!need(1) || (args[0] & 0x7FU) > 2) return tl::unexpected(canopen::AbortCode(Kind::InvalidValueParameter));
        auto& pin = forced[args[0] & 0x7FU];
        if (code == 0)
          pin = (args[0] & 0x80U) != 0;
        else
          pin.reset();
        break;
      }
      case 2:
      case 3: {
        if (!need(4)) return tl::unexpected(canopen::AbortCode(Kind::DataLengthMismatch));
        // Words above 0x7FFFFFFF turn negative here and are refused by the next check. Code 2 sets
        // the current limit, code 3 the voltage; 0 removes the limit or returns to the configured
        // voltage.
        const auto value = static_cast<std::int32_t>(word_at(args, 0));
        if (value < 0) return tl::unexpected(canopen::AbortCode(Kind::ValueTooLow));
        (code == 2 ? iout_desired : vout_desired) = value;
        break;
      }
      case 4:
        if (!need(0)) return tl::unexpected(canopen::AbortCode(Kind::DataLengthMismatch));
        // A device already in Normal is left alone, so a repeated start does not interrupt it.
        // From any other state, Verification included, it passes through Starting.
        if (state != State::Normal) set_state(State::Starting, now);
        break;
      case 5: set_state(State::Stop, now); break;
      case 6: set_state(State::TemporalStop, now); break;
      case 7: {
        if (!need(4)) return tl::unexpected(canopen::AbortCode(Kind::DataLengthMismatch));
        const float percent = std::bit_cast<float>(word_at(args, 0));
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!(percent >= 0.0f && percent <= 100.0f)) return tl::unexpected(canopen::AbortCode(Kind::ValueTooHigh));
        fan = percent;
        break;
      }
      // Ends the verification unlock; the output is stopped only if the device is still in the
      // Verification state.
      case 242:
        verification_unlocked = false;
        if (state == State::Verification) set_state(State::Stop, now);
        break;
      // These codes are accepted and change nothing in the model.
      case 25: case 38: case 241: case 245: case 255: break;
      default: return tl::unexpected(canopen::AbortCode(Kind::InvalidValueParameter));
    }
    return {};
  }
};

// The model has to exist before device_ is built, because tables() dereferences it. The callbacks
// registered below capture this, so they rely on the object staying at its address.
TellurixDeviceSim::TellurixDeviceSim(std::shared_ptr<VirtualBus> bus, TellurixDeviceConfig config)
    : config_(std::move(config)),
      model_(std::make_unique<Model>(config_)),
      device_(std::move(bus),
              NodeConfig{.node_id = config_.node_id,
                         .identity = config_.identity,
                         .heartbeat_ms = config_.heartbeat_ms,
                         .device_type = 0x00000191},
              tables()) {
  device_.node().add_periodic_pdo(1, config_.status_period, [this] {
    const auto lock = device_.lock();
    const Model& m = *model_;
    // Sent in units of 10 mV: 48000 mV becomes 4800, which is 0x12C0 and goes out as C0 12. The
    // clamp keeps larger values at 0xFFFF instead of letting them wrap.
    const auto w1 = static_cast<std::uint16_t>(std::clamp(m.vout / 10, 0, 0xFFFF));
    const auto w2 = static_cast<std::uint16_t>(std::clamp(m.iout() / 10, 0, 0xFFFF));
    const auto w3 = static_cast<std::int16_t>(std::clamp(m.temp_int() / 100, -32768, 32767));
    // Bit 0 tells that the output runs, bit 1 that verification is unlocked, and bit 2 that at
    // least one alarm is active.
    unsigned flags = (m.running() ? 1U : 0U) | (m.verification_unlocked ? 2U : 0U);
    for (const bool a : m.alarms) flags |= a ? 4U : 0U;
    return Bytes{static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(m.state), static_cast<std::uint8_t>(w1),
                 static_cast<std::uint8_t>(w1 >> 8U), static_cast<std::uint8_t>(w2), static_cast<std::uint8_t>(w2 >> 8U),
                 static_cast<std::uint8_t>(static_cast<std::uint16_t>(w3)),
                 static_cast<std::uint8_t>(static_cast<std::uint16_t>(w3) >> 8U)};
  });
  // Collects the first byte of each PDO 2 or 3 sent to this node, for acknowledgements(). Empty
  // payloads are dropped because that byte is read without a further check.
  device_.node().set_message_hook([this, id = config_.node_id](const canopen::CanOpenMessage& message) {
    const canopen::Pdo* ack = nullptr;
    if (const auto* a = message.node_message<canopen::NodeMessage::Pdo2Consume>(id)) ack = &a->pdo;
    if (const auto* e = message.node_message<canopen::NodeMessage::Pdo3Consume>(id)) ack = &e->pdo;
    if (ack == nullptr || ack->payload().empty()) return;
    const auto lock = device_.lock();
    model_->acks.push_back(ack->payload()[0]);
  });
  // The lambda is mutable because it carries the time of the last tick and the greeting flag from
  // call to call.
  device_.start_model(config_.tick, [this, last = Clock::now(), greeted = false]() mutable {
    const auto now = Clock::now();
    {
      // The lock covers only the model step and is released before the greeting is sent.
      const auto lock = device_.lock();
      model_->step(now, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    }
    last = now;
    // The greeting waits for the first tick on which the node is Operational and is sent once per
    // object; returning to Operational later does not repeat it.
    if (!greeted && device_.node().state() == canopen::NmtState::Operational) {
      greeted = true;
      send_text("TelluRix ready");
    }
  });
}

TellurixDeviceSim::~TellurixDeviceSim() = default;

// Connects the model to the object dictionary, the actions and the boot loader. The callbacks and
// record pointers refer straight into the model, so it must outlive their use. Because the legacy
// flag and the boot unlock are looked up at each call, a firmware change takes effect without
// building the tables again.
DeviceTables TellurixDeviceSim::tables() {
  Model& m = *model_;
  return {
      .objects = {text_object({0x100A, 0}, [&m] { return m.software_version; }),
                  {{0x2001, 0}, DataType::U32, [&m]() -> Answer { return le_bytes(m.factory_record.values[0]); }, {}},
                  {{app_id_index, 0}, DataType::VisibleString,
                   [&m]() -> Answer {
                     // Without an identity text the object is reported as nonexistent instead of
                     // returning an empty string.
                     if (!m.app_id) return tl::unexpected(canopen::AbortCode(Kind::ObjectNotExists));
                     return text_bytes(*m.app_id);
                   },
                   {}},
                  words_object({objects::measures, 1}, [&m] { return m.meas(); }),
                  words_object({objects::measures, 2}, [&m] { return m.control(); }),
                  words_object({objects::measures, 3}, [&m] { return m.values(3, true); }),
                  words_object({objects::measures, 4}, [&m] { return m.values(120, false); }),
                  words_object({objects::measures, 5}, [&m] { return m.additional(Clock::now()); }),
                  flags_object({objects::alarms, 0}, m.alarms),
                  {{verification_index, 1}, DataType::Domain, [&m] { return m.challenge(m.verification_challenge); },
                   [&m](std::span<const std::uint8_t> data) { return m.unlock_verification(data); }}},
      .records = {&m.config_record, &m.factory_record},
      .action_index = objects::actions,
      .act = [&m](std::span<const std::uint8_t> data) { return m.act(data); },
      // Unlocked at 0xB005:01 first (unless legacy); pages go where 0xB001 points, which moves on
      // by a page after each, through 0xB004:02 or 0xB002.
      .boot_loader =
          BootLoaderTable{.erase = {0xB000, 4},
                          .descriptor = {0xB004, 1},
                          .address = {0xB001, 0},
                          .pages = {{0xB004, 2}, {0xB002, 0}},
                          .check = {0xB000, 2},
                          .start = {0xB000, 3},
                          .own = {{{0xB005, 1}, DataType::Domain, [&m] { return m.challenge(m.boot_challenge); },
                                   [&m](std::span<const std::uint8_t> data) { return m.unlock_boot_loader(data); }}},
                          .typed = true,
                          .last_page = [&m] { return m.legacy ? application_last_page : signature_last_page; },
                          .address_per_page = false,
                          .descriptor_after_erase = false,
                          .pages_pass_without_descriptor = true,
                          .fresh_after_start = true,
                          .note_word_values = false,
                          .erase_time = config_.erase_time,
                          .erase_allowed = [&m] { return m.legacy || m.boot_unlocked; },
                          .started = [&m] { m.run_new_firmware(); }},
  };
}

// Sends a PDO only when the alarm really changes; an id out of range is ignored. The payload is
// the new level, the id and a zero, so raising alarm 0 sends 01 00 00.
void TellurixDeviceSim::set_alarm(std::size_t id, bool active) {
  if (id >= alarm_count) return;
  {
    // The inner scope releases the lock before the PDO is sent.
    const auto lock = device_.lock();
    if (model_->alarms[id] == active) return;
    model_->alarms[id] = active;
  }
  const Bytes pdo{static_cast<std::uint8_t>(active ? 1 : 0), static_cast<std::uint8_t>(id), 0};
  device_.node().send_pdo(2, pdo);
}

void TellurixDeviceSim::send_event(std::uint8_t code, std::uint8_t index) {
  const Bytes pdo{code, index};
  device_.node().send_pdo(3, pdo);
}

// Adds a line end and splits the text into pieces of at most 8 bytes, the most a classic CAN frame
// carries. "TelluRix ready" with its line end is 16 bytes and goes out as two PDOs; a last piece
// may be shorter.
void TellurixDeviceSim::send_text(std::string_view line) {
  std::string text(line);
  text += "\r\n";
  for (std::size_t at = 0; at < text.size(); at += 8) {
    const auto chunk = text.substr(at, 8);
    device_.node().send_pdo(4, Bytes(chunk.begin(), chunk.end()));
  }
}

// A voltage of 36000 mV or less, or nullopt, sets the input flag in the measurement list; the
// simulated output itself does not depend on it.
void TellurixDeviceSim::set_input_voltage(std::optional<std::int32_t> millivolts) {
  const auto lock = device_.lock();
  model_->vin = millivolts;
}

TellurixDeviceSim::State TellurixDeviceSim::state() const { return device_.locked([this] { return model_->state; }); }

std::vector<std::uint32_t> TellurixDeviceSim::config_values() const { return device_.record_values(objects::config); }

std::vector<std::uint32_t> TellurixDeviceSim::factory_values() const { return device_.record_values(objects::factory); }

// Returns a copy made under the lock, so the caller can go through it while new acknowledgements
// arrive.
std::vector<std::uint8_t> TellurixDeviceSim::acknowledgements() const {
  return device_.locked([this] { return model_->acks; });
}

bool TellurixDeviceSim::verification_unlocked() const {
  return device_.locked([this] { return model_->verification_unlocked; });
}

std::optional<std::string> TellurixDeviceSim::app_id() const {
  return device_.locked([this] { return model_->app_id; });
}

std::shared_ptr<drivers::CanDriver> open_tellurix_demo_driver(std::optional<std::uint32_t> bits_per_second) {
  // The tool's driver on the device's bus keeps the device alive.
  auto bus = std::make_shared<VirtualBus>(bits_per_second);
  return std::make_shared<VirtualBusDriver>(bus, std::make_shared<TellurixDeviceSim>(bus));
}

}  // namespace sim
