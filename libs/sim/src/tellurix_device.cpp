#include "sim/tellurix_device.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <sodium.h>

#include "canopen/message.hpp"
#include "common/stop.hpp"
#include "peltagui/build_settings.hpp"
#include "sim/boot_flash.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = canopen::AbortCode::Kind;
using Answer = tl::expected<Bytes, canopen::AbortCode>;
using Key = std::pair<std::uint16_t, std::uint8_t>;

constexpr std::uint16_t measures_index = 0x3000;
constexpr std::uint16_t config_index = 0x3001;
constexpr std::uint16_t factory_index = 0x3002;
constexpr std::uint16_t alarms_index = 0x3003;
constexpr std::uint16_t action_index = 0x3004;
constexpr std::uint16_t verification_index = 0x3005;
constexpr std::uint16_t app_id_index = 0xB003;

constexpr std::uint32_t config_refused_offset = 2;
constexpr std::uint32_t factory_refused_offset = 0x10001;

// Flash of the boot loader.
constexpr std::uint32_t application_start = 0x08002000;
constexpr std::uint32_t application_last = 0x08039FFF;
constexpr std::uint32_t signature_last = 0x0803CFFF;

constexpr std::int32_t load_milliohms = 9600;  // the resistive load on the output
constexpr auto start_time = std::chrono::milliseconds(400);

TellurixSecret make_secret(const unsigned char (&key)[32], const char* text) {
  TellurixSecret secret;
  std::copy(std::begin(key), std::end(key), secret.key.begin());
  secret.text = text;
  return secret;
}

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
std::uint32_t word(float value) { return std::bit_cast<std::uint32_t>(value); }
std::uint32_t word(std::int32_t value) { return static_cast<std::uint32_t>(value); }

enum class Type : std::uint8_t { U32, I32, F32 };

struct VariableSpec {
  std::uint32_t value;
  std::optional<std::uint32_t> minimum;
  std::optional<std::uint32_t> maximum;
  Type type = Type::U32;
};

VariableSpec u32(std::uint32_t v, std::optional<std::uint32_t> lo, std::optional<std::uint32_t> hi) {
  return {v, lo, hi, Type::U32};
}
VariableSpec i32(std::int32_t v, std::int32_t lo, std::int32_t hi) {
  return {word(v), word(lo), word(hi), Type::I32};
}
VariableSpec f32(float v, float lo, float hi) { return {word(v), word(lo), word(hi), Type::F32}; }

std::vector<VariableSpec> config_specs(std::uint8_t node_id) {
  return {
      u32(node_id, 1, 127),              // canopen_id
      u32(2, 0, 8),                      // canopen_bit_timing
      u32(25000, 1000, 50000),           // fan_freq
      u32(48000, 0, 60000),              // v_nom
      u32(56000, 0, 60000),              // v_max
      u32(40000, 0, 60000),              // v_min
      u32(85000, 0, 125000),             // t_max
      u32(0, std::nullopt, std::nullopt),  // t_min
      u32(3000, 0, 5000),                // power_peak
      u32(10, 0, std::nullopt),          // power_peak_time
      u32(2500, 0, 5000),                // power_alarm
      u32(2000, 0, 5000),                // power_nominal
      u32(100, std::nullopt, std::nullopt),  // regulation_timer
      u32(30, 0, 3600),                  // power_shutdown_timer
      u32(0, std::nullopt, std::nullopt),  // energy_count
      u32(0, std::nullopt, std::nullopt),  // energy_shutdown
  };
}

std::vector<VariableSpec> factory_specs(std::uint32_t serial) {
  return {
      u32(serial, std::nullopt, std::nullopt),  // serial_number
      u32(1, 0, 15),                            // variant
      f32(1.0f, 0.5f, 1.5f),   i32(0, -2000, 2000),  // temp_int
      f32(1.0f, 0.5f, 1.5f),   i32(0, -2000, 2000),  // iout_sense
      f32(1.0f, 0.5f, 1.5f),   i32(0, -2000, 2000),  // vout
      f32(16.0f, 8.0f, 32.0f), i32(0, -500, 500),    // dac_vout
      f32(8.0f, 4.0f, 16.0f),  i32(0, -500, 500),    // dac_iout
  };
}

bool outside(std::uint32_t value, const VariableSpec& s) {
  switch (s.type) {
    case Type::U32: return (s.minimum && value < *s.minimum) || (s.maximum && value > *s.maximum);
    case Type::I32: {
      const auto v = static_cast<std::int32_t>(value);
      return (s.minimum && v < static_cast<std::int32_t>(*s.minimum)) ||
             (s.maximum && v > static_cast<std::int32_t>(*s.maximum));
    }
    case Type::F32: {
      const auto v = std::bit_cast<float>(value);
      return !(v >= std::bit_cast<float>(*s.minimum) && v <= std::bit_cast<float>(*s.maximum));  // NaN is outside
    }
  }
  return true;
}

struct Record {
  std::vector<VariableSpec> specs;
  std::vector<std::uint32_t> values;
  std::vector<std::uint32_t> refused;
  std::uint32_t refused_offset;

  Record(std::vector<VariableSpec> s, std::uint32_t offset) : specs(std::move(s)), refused_offset(offset) {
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
  // A write: 01 00 01 00, the count, the values. All inside their limits are stored; otherwise
  // nothing is, and the refused numbers are listed.
  tl::expected<void, canopen::AbortCode> write(std::span<const std::uint8_t> data) {
    if (data.size() < 8 || data[0] != 1 || data[1] != 0 || data[2] != 1 || data[3] != 0)
      return tl::unexpected(canopen::AbortCode(Kind::GeneralParamIncompatibility));
    const auto count = read_u32(data, 4);
    if (count != specs.size() || data.size() != 8 + 4 * specs.size())
      return tl::unexpected(canopen::AbortCode(Kind::DataLengthMismatch));
    std::vector<std::uint32_t> words;
    std::vector<std::uint32_t> bad;
    for (std::size_t a = 0; a < specs.size(); ++a) {
      words.push_back(read_u32(data, 8 + 4 * a));
      if (outside(words.back(), specs[a])) bad.push_back(static_cast<std::uint32_t>(a) + refused_offset);
    }
    refused = bad;
    if (!bad.empty()) return tl::unexpected(canopen::AbortCode(Kind::ValueTooHigh));
    values = std::move(words);
    return {};
  }
};

// Whether `answer` is the secret's text XOR the ChaCha20 key stream (RFC 8439, counter 0) of the
// challenge: what the device's firmware and boot loader accept.
bool answers(const TellurixSecret& secret, const std::array<std::uint8_t, 12>& challenge,
             std::span<const std::uint8_t> answer) {
  if (answer.size() != secret.text.size()) return false;
  Bytes expected(secret.text.size());
  crypto_stream_chacha20_ietf_xor_ic(expected.data(), reinterpret_cast<const unsigned char*>(secret.text.data()),
                                     secret.text.size(), challenge.data(), 0, secret.key.data());
  return std::equal(expected.begin(), expected.end(), answer.begin());
}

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
  mutable std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;  // the destructor lets a vanished device's stalled thread go

  TellurixDeviceConfig config;
  const Clock::time_point start = Clock::now();
  Clock::time_point state_since = start;
  std::mt19937 rng{0x7E11};

  State state = State::Stop;
  std::int32_t vout_desired = 0;  // mV
  std::int32_t iout_desired = 0;  // mA, 0: no limit
  float fan = 30.0f;              // %
  std::int32_t vout = 0;          // mV, what the output has now
  std::optional<std::int32_t> vin = 48000;
  double energy = 0;              // W·s
  std::array<std::optional<bool>, 3> forced{};
  std::array<bool, alarm_count> alarms{};

  Record config_record;
  Record factory_record;
  std::optional<std::string> app_id;
  std::string software_version;
  bool legacy;

  std::optional<std::array<std::uint8_t, 12>> verification_challenge;
  bool verification_unlocked = false;

  struct Boot {
    std::optional<std::array<std::uint8_t, 12>> challenge;
    bool unlocked = false;
    enum class Erase { None, Busy, Done } erase = Erase::None;
    Clock::time_point erase_done{};
    bool erase_forever = false;
    std::optional<std::array<std::uint8_t, 12>> descriptor;
    std::optional<std::uint32_t> pointer;
    BootFlash pages;
    bool corrupt_next = false;
    bool passed = false;
    std::vector<std::string> writes;
  } boot;

  std::map<Key, Answer> overrides;
  std::optional<std::pair<Key, unsigned>> vanish;  // the object and how many transfers to let pass
  std::map<Key, std::pair<unsigned, std::chrono::milliseconds>> delays;  // reads left to delay, delay
  std::vector<Bytes> actions;
  std::vector<std::uint8_t> acks;

  explicit Model(TellurixDeviceConfig c)
      : config(std::move(c)),
        config_record(config_specs(config.node_id), config_refused_offset),
        factory_record(factory_specs(config.serial), factory_refused_offset),
        app_id(config.app_id),
        software_version(config.software_version),
        legacy(config.legacy) {}

  std::int32_t noise(std::int32_t amplitude) {
    if (!config.noise || amplitude <= 0) return 0;
    return std::uniform_int_distribution<std::int32_t>(-amplitude, amplitude)(rng);
  }
  [[nodiscard]] bool running() const { return state == State::Normal || state == State::Verification || state == State::Starting; }
  [[nodiscard]] std::int32_t iout() const {
    std::int32_t i = static_cast<std::int32_t>(std::int64_t{vout} * 1000 / load_milliohms);
    if (iout_desired > 0) i = std::min(i, iout_desired);
    return i;
  }
  [[nodiscard]] std::int32_t power() const { return static_cast<std::int32_t>(std::int64_t{vout} * iout() / 1000000); }
  [[nodiscard]] std::int32_t temp_int() const { return 31000 + power() * 6; }

  void step(Clock::time_point now, std::chrono::milliseconds dt) {
    if (state == State::Starting && now - state_since >= start_time) set_state(State::Normal, now);
    const std::int32_t target = running() ? (vout_desired > 0 ? vout_desired
                                                               : static_cast<std::int32_t>(config_record.values[3]))
                                          : 0;
    const std::int32_t slew = static_cast<std::int32_t>(dt.count()) * 200;  // 200 mV per ms
    vout = vout < target ? std::min(target, vout + slew) : std::max(target, vout - slew);
    energy += static_cast<double>(power()) * static_cast<double>(dt.count()) / 1000.0;
  }
  void set_state(State s, Clock::time_point now) {
    state = s;
    state_since = now;
  }

  [[nodiscard]] std::uint32_t pin(std::size_t n, bool on) const {
    if (forced[n]) return *forced[n] ? 3U : 2U;
    return on ? 1U : 0U;
  }
  std::vector<std::uint32_t> meas() {
    bool any_alarm = false;
    for (const bool a : alarms) any_alarm |= a;
    const std::uint32_t in_pins = (vin && *vin > 36000 ? 0U : 1U) | (state == State::Stop ? 2U : 0U);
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
  std::vector<std::uint32_t> control() {
    const std::int32_t applied_i = iout_desired > 0 ? iout_desired : 17000;
    return {static_cast<std::uint32_t>(std::max(0, vout) / 16), word(vout), word(vout_desired),
            static_cast<std::uint32_t>(applied_i / 8), word(applied_i), word(iout_desired), word(fan)};
  }
  std::vector<std::uint32_t> values(std::int32_t amplitude, bool raw) {
    const std::int32_t v[] = {temp_int(), vout, iout(), power(), 41000, 1210, vin.value_or(0)};
    std::vector<std::uint32_t> out;
    for (const auto x : v) out.push_back(word((raw ? x / 12 : x) + noise(amplitude)));
    return out;
  }
  std::vector<std::uint32_t> additional(Clock::time_point now) {
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    return {static_cast<std::uint32_t>(up), word(static_cast<std::int32_t>(energy / 3600.0)),
            word(static_cast<float>(power()) / 5000.0f), running() ? 1U : 0U};
  }
  [[nodiscard]] Bytes alarm_bytes() const {
    Bytes out;
    for (const bool a : alarms) out.push_back(a ? 1 : 0);
    return out;
  }

  // ---- Boot loader ----
  [[nodiscard]] std::uint32_t last_page_address() const { return legacy ? application_last : signature_last; }
  // The image descriptor's CRC over the flash (gaps as 0xFF); without a descriptor, any page.
  [[nodiscard]] bool image_passes() const {
    if (!boot.descriptor) return !boot.pages.empty();
    return boot.pages.matches(*boot.descriptor);
  }
};

TellurixDeviceSim::TellurixDeviceSim(std::shared_ptr<VirtualBus> bus, TellurixDeviceConfig config)
    : config_(std::move(config)),
      model_(std::make_unique<Model>(config_)),
      node_(std::move(bus), NodeConfig{.node_id = config_.node_id,
                                       .identity = config_.identity,
                                       .heartbeat_ms = config_.heartbeat_ms,
                                       .device_type = 0x00000191}) {
  add_objects();
  add_boot_loader();
  node_.add_periodic_pdo(1, config_.status_period, [m = model_.get()] {
    std::lock_guard lock(m->mutex);
    const auto w1 = static_cast<std::uint16_t>(std::clamp(m->vout / 10, 0, 0xFFFF));
    const auto w2 = static_cast<std::uint16_t>(std::clamp(m->iout() / 10, 0, 0xFFFF));
    const auto w3 = static_cast<std::int16_t>(std::clamp(m->temp_int() / 100, -32768, 32767));
    unsigned flags = (m->running() ? 1U : 0U) | (m->verification_unlocked ? 2U : 0U);
    for (const bool a : m->alarms) flags |= a ? 4U : 0U;
    return Bytes{static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(m->state), static_cast<std::uint8_t>(w1),
                 static_cast<std::uint8_t>(w1 >> 8U), static_cast<std::uint8_t>(w2), static_cast<std::uint8_t>(w2 >> 8U),
                 static_cast<std::uint8_t>(static_cast<std::uint16_t>(w3)),
                 static_cast<std::uint8_t>(static_cast<std::uint16_t>(w3) >> 8U)};
  });
  node_.set_message_hook([m = model_.get(), id = config_.node_id](const canopen::CanOpenMessage& message) {
    const canopen::Pdo* ack = nullptr;
    if (const auto* a = message.node_message<canopen::NodeMessage::Pdo2Consume>(id)) ack = &a->pdo;
    if (const auto* e = message.node_message<canopen::NodeMessage::Pdo3Consume>(id)) ack = &e->pdo;
    if (ack == nullptr || ack->payload().empty()) return;
    std::lock_guard lock(m->mutex);
    m->acks.push_back(ack->payload()[0]);
  });
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

TellurixDeviceSim::~TellurixDeviceSim() {
  common::request_stop(thread_);
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(model_->mutex);
    model_->released = true;
  }
  model_->released_changed.notify_all();
}

void TellurixDeviceSim::run(std::stop_token stop) {
  auto last = Clock::now();
  bool greeted = false;
  while (common::sleep_for(config_.tick, stop)) {
    const auto now = Clock::now();
    {
      std::lock_guard model_lock(model_->mutex);
      model_->step(now, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    }
    last = now;
    if (!greeted && node_.state() == canopen::NmtState::Operational) {
      greeted = true;
      send_text("TelluRix ready");
    }
  }
}

void TellurixDeviceSim::add_objects() {
  auto& od = node_.dictionary();
  Model* m = model_.get();
  // Every readable object of the model answers through here: an injected answer wins, and a
  // device that vanished at this object never answers.
  const auto serve = [this, m](std::uint16_t index, std::uint8_t subindex, auto live) {
    return ObjectHooks{.on_read = [this, m, index, subindex, live]() -> Answer {
      std::unique_lock lock(m->mutex);
      if (vanishes(lock, {index, subindex})) return tl::unexpected(canopen::AbortCode(Kind::GeneralError));
      if (const auto it = m->overrides.find({index, subindex}); it != m->overrides.end()) return it->second;
      return live(*m);
    }};
  };

  od.add(0x100A, 0, DataType::VisibleString, Access::ReadOnly, {},
         serve(0x100A, 0, [](Model& md) -> Answer { return text_bytes(md.software_version); }));
  od.add(0x2001, 0, DataType::U32, Access::ReadOnly, {},
         serve(0x2001, 0, [](Model& md) -> Answer { return le_bytes(md.factory_record.values[0]); }));
  od.add(app_id_index, 0, DataType::VisibleString, Access::ReadOnly, {},
         serve(app_id_index, 0, [](Model& md) -> Answer {
           if (!md.app_id) return tl::unexpected(canopen::AbortCode(Kind::ObjectNotExists));
           return text_bytes(*md.app_id);
         }));

  od.add(measures_index, 1, DataType::Domain, Access::ReadOnly, {},
         serve(measures_index, 1, [](Model& md) -> Answer { return words_bytes(md.meas()); }));
  od.add(measures_index, 2, DataType::Domain, Access::ReadOnly, {},
         serve(measures_index, 2, [](Model& md) -> Answer { return words_bytes(md.control()); }));
  od.add(measures_index, 3, DataType::Domain, Access::ReadOnly, {},
         serve(measures_index, 3, [](Model& md) -> Answer { return words_bytes(md.values(3, true)); }));
  od.add(measures_index, 4, DataType::Domain, Access::ReadOnly, {},
         serve(measures_index, 4, [](Model& md) -> Answer { return words_bytes(md.values(120, false)); }));
  od.add(measures_index, 5, DataType::Domain, Access::ReadOnly, {},
         serve(measures_index, 5, [](Model& md) -> Answer { return words_bytes(md.additional(Clock::now())); }));

  for (const std::uint16_t index : {config_index, factory_index}) {
    const auto record = [index](Model& md) -> Record& {
      return index == config_index ? md.config_record : md.factory_record;
    };
    auto values = serve(index, 1, [record](Model& md) -> Answer { return words_bytes(record(md).values); });
    values.on_write = [m, record](std::span<const std::uint8_t> data) -> tl::expected<void, canopen::AbortCode> {
      std::lock_guard lock(m->mutex);
      return record(*m).write(data);
    };
    od.add(index, 1, DataType::Domain, Access::ReadWrite, {}, std::move(values));
    od.add(index, 2, DataType::Domain, Access::ReadOnly, {},
           serve(index, 2, [record](Model& md) -> Answer { return record(md).limits(true); }));
    od.add(index, 3, DataType::Domain, Access::ReadOnly, {},
           serve(index, 3, [record](Model& md) -> Answer { return record(md).limits(false); }));
    od.add(index, 4, DataType::Domain, Access::ReadOnly, {},
           serve(index, 4, [record](Model& md) -> Answer { return record(md).defaults(); }));
    od.add(index, 5, DataType::Domain, Access::ReadOnly, {},
           serve(index, 5, [record](Model& md) -> Answer { return words_bytes(record(md).refused); }));
  }

  od.add(alarms_index, 0, DataType::Domain, Access::ReadOnly, {},
         serve(alarms_index, 0, [](Model& md) -> Answer { return md.alarm_bytes(); }));

  od.add(action_index, 0, DataType::Domain, Access::WriteOnly, {},
         {.on_write = [m](std::span<const std::uint8_t> data) -> tl::expected<void, canopen::AbortCode> {
           if (data.size() < 4) return tl::unexpected(canopen::AbortCode(Kind::DataLengthTooLow));
           const auto code = read_u32(data, 0);
           const auto args = data.subspan(4);
           const auto need = [&](std::size_t n) { return args.size() == n; };
           std::lock_guard lock(m->mutex);
           const auto now = Clock::now();
           switch (code) {
             case 0:
             case 1: {
               if (!need(1) || (args[0] & 0x7FU) > 2) return tl::unexpected(canopen::AbortCode(Kind::InvalidValueParameter));
               auto& pin = m->forced[args[0] & 0x7FU];
               if (code == 0)
                 pin = (args[0] & 0x80U) != 0;
               else
                 pin.reset();
               break;
             }
             case 2:
             case 3: {
               if (!need(4)) return tl::unexpected(canopen::AbortCode(Kind::DataLengthMismatch));
               const auto value = static_cast<std::int32_t>(read_u32(args, 0));
               if (value < 0) return tl::unexpected(canopen::AbortCode(Kind::ValueTooLow));
               (code == 2 ? m->iout_desired : m->vout_desired) = value;
               break;
             }
             case 4:
               if (!need(0)) return tl::unexpected(canopen::AbortCode(Kind::DataLengthMismatch));
               if (m->state != State::Normal) m->set_state(State::Starting, now);
               break;
             case 5: m->set_state(State::Stop, now); break;
             case 6: m->set_state(State::TemporalStop, now); break;
             case 7: {
               if (!need(4)) return tl::unexpected(canopen::AbortCode(Kind::DataLengthMismatch));
               const float fan = std::bit_cast<float>(read_u32(args, 0));
               if (!(fan >= 0.0f && fan <= 100.0f)) return tl::unexpected(canopen::AbortCode(Kind::ValueTooHigh));
               m->fan = fan;
               break;
             }
             case 242:
               m->verification_unlocked = false;
               if (m->state == State::Verification) m->set_state(State::Stop, now);
               break;
             case 25: case 38: case 241: case 245: case 255: break;
             default: return tl::unexpected(canopen::AbortCode(Kind::InvalidValueParameter));
           }
           m->actions.emplace_back(data.begin(), data.end());
           return {};
         }});

  auto unlock = serve(verification_index, 1, [](Model& md) -> Answer {
    std::array<std::uint8_t, 12> challenge{};
    for (auto& b : challenge) b = static_cast<std::uint8_t>(md.rng());
    md.verification_challenge = challenge;
    return Bytes(challenge.begin(), challenge.end());
  });
  unlock.on_write = [m](std::span<const std::uint8_t> data) -> tl::expected<void, canopen::AbortCode> {
    std::lock_guard lock(m->mutex);
    const auto challenge = std::exchange(m->verification_challenge, std::nullopt);
    const auto& secret = m->config.verification;
    if (!challenge || data.size() != secret.text.size())
      return tl::unexpected(canopen::AbortCode(Kind::DataCannotBeTransferedPresentState));
    if (!answers(secret, *challenge, data))
      return tl::unexpected(canopen::AbortCode(Kind::DataCannotBeTransfered));
    m->verification_unlocked = true;
    m->set_state(State::Verification, Clock::now());
    return {};
  };
  od.add(verification_index, 1, DataType::Domain, Access::ReadWrite, {}, std::move(unlock));
}

void TellurixDeviceSim::add_boot_loader() {
  auto& od = node_.dictionary();
  Model* m = model_.get();
  using Result = tl::expected<void, canopen::AbortCode>;
  const auto refuse = [](Kind kind) { return Result(tl::unexpect, canopen::AbortCode(kind)); };
  // A write hook that notes the write, lets a vanish take place, then runs `accept`.
  const auto writer = [this, m](std::uint16_t index, std::uint8_t subindex, auto accept) {
    return [this, m, index, subindex, accept](std::span<const std::uint8_t> data) -> Result {
      std::unique_lock lock(m->mutex);
      if (vanishes(lock, {index, subindex})) return tl::unexpected(canopen::AbortCode(Kind::GeneralError));
      const std::string detail = index == 0xB001 && data.size() == 4 ? fmt::format("0x{:08X}", read_u32(data, 0))
                                                                      : fmt::format("{}", data.size());
      m->boot.writes.push_back(fmt::format("{:04X}:{:02X} {}", index, subindex, detail));
      return accept(*m, data);
    };
  };
  const auto reader = [this, m](std::uint16_t index, std::uint8_t subindex, auto live) {
    return [this, m, index, subindex, live]() -> Answer {
      std::unique_lock lock(m->mutex);
      if (vanishes(lock, {index, subindex})) return tl::unexpected(canopen::AbortCode(Kind::GeneralError));
      if (const auto it = m->delays.find({index, subindex}); it != m->delays.end() && it->second.first > 0) {
        --it->second.first;
        // The node's thread waits, as a busy device would; the destructor cuts the wait short.
        m->released_changed.wait_for(lock, it->second.second, [m] { return m->released; });
      }
      if (const auto it = m->overrides.find({index, subindex}); it != m->overrides.end()) return it->second;
      return live(*m);
    };
  };

  // Unlock: a fresh challenge per read; the answer is the text under the boot loader's key.
  od.add(0xB005, 1, DataType::Domain, Access::ReadWrite, {},
         {.on_read = reader(0xB005, 1,
                            [](Model& md) -> Answer {
                              std::array<std::uint8_t, 12> challenge{};
                              for (auto& b : challenge) b = static_cast<std::uint8_t>(md.rng());
                              md.boot.challenge = challenge;
                              return Bytes(challenge.begin(), challenge.end());
                            }),
          .on_write = writer(0xB005, 1, [refuse](Model& md, std::span<const std::uint8_t> data) -> Result {
            const auto challenge = std::exchange(md.boot.challenge, std::nullopt);
            const auto& secret = md.config.bootloader;
            md.boot.unlocked = false;
            if (!challenge || data.size() != secret.text.size()) return refuse(Kind::DataCannotBeTransferedPresentState);
            if (!answers(secret, *challenge, data)) return refuse(Kind::DataCannotBeTransfered);
            md.boot.unlocked = true;
            return {};
          })});

  // Erase: write 1; reads 1 while erasing, 0 when done.
  od.add(0xB000, 4, DataType::U8, Access::ReadWrite, {},
         {.on_read = reader(0xB000, 4,
                            [](Model& md) -> Answer {
                              auto& b = md.boot;
                              if (b.erase == Model::Boot::Erase::Busy && !b.erase_forever && Clock::now() >= b.erase_done)
                                b.erase = Model::Boot::Erase::Done;
                              return Bytes{static_cast<std::uint8_t>(b.erase == Model::Boot::Erase::Busy ? 1 : 0)};
                            }),
          .on_write = writer(0xB000, 4, [refuse](Model& md, std::span<const std::uint8_t> data) -> Result {
            if (data[0] != 1) return refuse(Kind::InvalidValueParameter);
            if (!md.legacy && !md.boot.unlocked) return refuse(Kind::DataCannotBeTransferedPresentState);
            auto& b = md.boot;
            b.erase = Model::Boot::Erase::Busy;
            b.erase_done = Clock::now() + md.config.erase_time;
            b.pages.erase();
            b.pointer.reset();
            b.descriptor.reset();
            b.passed = false;
            return {};
          })});

  od.add(0xB004, 1, DataType::Domain, Access::WriteOnly, {},
         {.on_write = writer(0xB004, 1, [refuse](Model& md, std::span<const std::uint8_t> data) -> Result {
           if (data.size() != 12) return refuse(Kind::DataLengthMismatch);
           md.boot.descriptor.emplace();
           std::copy(data.begin(), data.end(), md.boot.descriptor->begin());
           return {};
         })});

  od.add(0xB001, 0, DataType::U32, Access::WriteOnly, {},
         {.on_write = writer(0xB001, 0, [refuse](Model& md, std::span<const std::uint8_t> data) -> Result {
           const auto address = read_u32(data, 0);
           if (address < application_start || address > md.last_page_address() || address % page_size != 0)
             return refuse(Kind::ValueTooHigh);
           md.boot.pointer = address;
           return {};
         })});

  // A page goes where the pointer is; the pointer moves on by one page.
  const auto page = [refuse](Model& md, std::span<const std::uint8_t> data) -> Result {
    auto& b = md.boot;
    if (b.erase != Model::Boot::Erase::Done && !(b.erase == Model::Boot::Erase::Busy && !b.erase_forever &&
                                                 Clock::now() >= b.erase_done))
      return refuse(Kind::DataCannotBeTransferedPresentState);
    b.erase = Model::Boot::Erase::Done;
    if (data.size() != page_size) return refuse(Kind::DataLengthMismatch);
    if (!b.pointer || *b.pointer > md.last_page_address()) return refuse(Kind::ValueTooHigh);
    Bytes bytes(data.begin(), data.end());
    if (std::exchange(b.corrupt_next, false)) bytes[page_size / 2] ^= 0x01;
    b.pages.store(*b.pointer, std::move(bytes));
    *b.pointer += page_size;
    return {};
  };
  od.add(0xB004, 2, DataType::Domain, Access::WriteOnly, {}, {.on_write = writer(0xB004, 2, page)});
  od.add(0xB002, 0, DataType::Domain, Access::WriteOnly, {}, {.on_write = writer(0xB002, 0, page)});

  od.add(0xB000, 2, DataType::U8, Access::ReadOnly, {},
         {.on_read = reader(0xB000, 2, [](Model& md) -> Answer {
           md.boot.passed = md.boot.erase == Model::Boot::Erase::Done && md.image_passes();
           return Bytes{static_cast<std::uint8_t>(md.boot.passed ? 1 : 0)};
         })});

  // Launch: the checked image becomes the running firmware.
  od.add(0xB000, 3, DataType::U8, Access::WriteOnly, {},
         {.on_write = writer(0xB000, 3, [refuse](Model& md, std::span<const std::uint8_t> data) -> Result {
           if (data[0] != 1) return refuse(Kind::InvalidValueParameter);
           if (!md.boot.passed) return refuse(Kind::DataCannotBeTransferedPresentState);
           md.app_id = md.config.app_id_after_update;
           md.software_version = field(md.config.app_id_after_update, 1).value_or(md.software_version);
           md.legacy = false;
           // The boot loader starts afresh; what it wrote stays in flash.
           auto pages = std::move(md.boot.pages);
           auto writes = std::move(md.boot.writes);
           md.boot = Model::Boot{};
           md.boot.pages = std::move(pages);
           md.boot.writes = std::move(writes);
           md.set_state(State::Stop, Clock::now());
           return {};
         })});
}

bool TellurixDeviceSim::vanishes(std::unique_lock<std::mutex>& lock, std::pair<std::uint16_t, std::uint8_t> object) {
  Model* m = model_.get();
  if (!m->vanish || m->vanish->first != object) return false;
  if (m->vanish->second > 0) {
    --m->vanish->second;
    return false;
  }
  m->vanish.reset();
  lock.unlock();
  node_.set_silent(true);
  lock.lock();
  // The node's thread stays here, so this transfer is never answered either.
  m->released_changed.wait(lock, [m] { return m->released; });
  return true;
}

void TellurixDeviceSim::set_alarm(std::size_t id, bool active) {
  if (id >= alarm_count) return;
  {
    std::lock_guard lock(model_->mutex);
    if (model_->alarms[id] == active) return;
    model_->alarms[id] = active;
  }
  const Bytes pdo{static_cast<std::uint8_t>(active ? 1 : 0), static_cast<std::uint8_t>(id), 0};
  node_.send_pdo(2, pdo);
}

void TellurixDeviceSim::send_event(std::uint8_t code, std::uint8_t index) {
  const Bytes pdo{code, index};
  node_.send_pdo(3, pdo);
}

void TellurixDeviceSim::send_text(std::string_view line) {
  std::string text(line);
  text += "\r\n";
  for (std::size_t at = 0; at < text.size(); at += 8) {
    const auto chunk = text.substr(at, 8);
    node_.send_pdo(4, Bytes(chunk.begin(), chunk.end()));
  }
}

void TellurixDeviceSim::set_input_voltage(std::optional<std::int32_t> millivolts) {
  std::lock_guard lock(model_->mutex);
  model_->vin = millivolts;
}

void TellurixDeviceSim::answer_with(std::uint16_t index, std::uint8_t subindex,
                                    std::optional<tl::expected<Bytes, canopen::AbortCode>> answer) {
  std::lock_guard lock(model_->mutex);
  if (answer)
    model_->overrides.insert_or_assign({index, subindex}, std::move(*answer));
  else
    model_->overrides.erase({index, subindex});
}

void TellurixDeviceSim::keep_erasing(bool forever) {
  std::lock_guard lock(model_->mutex);
  model_->boot.erase_forever = forever;
}

void TellurixDeviceSim::corrupt_next_page() {
  std::lock_guard lock(model_->mutex);
  model_->boot.corrupt_next = true;
}

void TellurixDeviceSim::delay_reads(std::uint16_t index, std::uint8_t subindex, unsigned count,
                                    std::chrono::milliseconds delay) {
  std::lock_guard lock(model_->mutex);
  model_->delays[{index, subindex}] = {count, delay};
}

void TellurixDeviceSim::vanish_at(std::uint16_t index, std::uint8_t subindex, unsigned skip) {
  std::lock_guard lock(model_->mutex);
  model_->vanish = std::pair{Key{index, subindex}, skip};
}

TellurixDeviceSim::State TellurixDeviceSim::state() const {
  std::lock_guard lock(model_->mutex);
  return model_->state;
}

std::vector<std::uint32_t> TellurixDeviceSim::config_values() const {
  std::lock_guard lock(model_->mutex);
  return model_->config_record.values;
}

std::vector<std::uint32_t> TellurixDeviceSim::factory_values() const {
  std::lock_guard lock(model_->mutex);
  return model_->factory_record.values;
}

std::vector<Bytes> TellurixDeviceSim::actions() const {
  std::lock_guard lock(model_->mutex);
  return model_->actions;
}

std::vector<std::uint8_t> TellurixDeviceSim::acknowledgements() const {
  std::lock_guard lock(model_->mutex);
  return model_->acks;
}

bool TellurixDeviceSim::verification_unlocked() const {
  std::lock_guard lock(model_->mutex);
  return model_->verification_unlocked;
}

std::optional<std::string> TellurixDeviceSim::app_id() const {
  std::lock_guard lock(model_->mutex);
  return model_->app_id;
}

std::vector<std::string> TellurixDeviceSim::boot_writes() const {
  std::lock_guard lock(model_->mutex);
  return model_->boot.writes;
}

std::vector<std::uint32_t> TellurixDeviceSim::pages() const {
  std::lock_guard lock(model_->mutex);
  return model_->boot.pages.pages();
}

std::vector<std::uint8_t> TellurixDeviceSim::flash(std::uint32_t address, std::uint32_t length) const {
  std::lock_guard lock(model_->mutex);
  return model_->boot.pages.read(address, length);
}

namespace {

// The tool's driver: a port on the bus that owns the bus and the device.
class TellurixDemoDriver final : public drivers::CanDriver {
 public:
  TellurixDemoDriver(std::shared_ptr<VirtualBus> bus, std::unique_ptr<TellurixDeviceSim> device)
      : bus_(std::move(bus)), device_(std::move(device)), driver_(bus_) {}
  tl::expected<void, drivers::DriverError> send(const drivers::CanFrame& frame) override { return driver_.send(frame); }
  tl::expected<std::optional<drivers::CanFrame>, drivers::DriverError> receive() override { return driver_.receive(); }

 private:
  std::shared_ptr<VirtualBus> bus_;
  std::unique_ptr<TellurixDeviceSim> device_;
  VirtualBusDriver driver_;
};

}  // namespace

std::shared_ptr<drivers::CanDriver> open_tellurix_demo_driver(std::optional<std::uint32_t> bits_per_second) {
  auto bus = std::make_shared<VirtualBus>(bits_per_second);
  auto device = std::make_unique<TellurixDeviceSim>(bus);
  return std::make_shared<TellurixDemoDriver>(std::move(bus), std::move(device));
}

}  // namespace sim
