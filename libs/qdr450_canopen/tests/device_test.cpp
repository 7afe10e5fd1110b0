// The device object against the simulated module on a virtual bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "canopen/message.hpp"
#include "common/history_csv.hpp"
#include "logging/log.hpp"
#include "qdr450_canopen/device.hpp"
#include "qdr450_canopen/json.hpp"
#include "sim/qdr450_module.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qdr450_canopen;
using Clock = std::chrono::steady_clock;
using logging::Level;

constexpr std::uint8_t id = 0x20;
// A quick rhythm; time-outs long enough for a busy machine (the tests that need one say so).
constexpr Timing fast{.poll_period = 5ms, .min_sleep = 1ms, .response_timeout = 2s, .heartbeat_limit = 2s};
constexpr std::chrono::milliseconds sdo_timeout = 2s;

// Every call of the events, kept for the test; waits for a condition on them.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::tuple<std::uint8_t, bool, Alarms>> alarm;
  std::vector<Alarms> alarms;
  std::vector<std::uint8_t> events;
  std::vector<std::pair<std::string, std::uint32_t>> texts;
  std::vector<std::uint32_t> serials;
  std::vector<Bytes> versions;
  std::vector<Measures> measures;
  std::vector<ConfigRecord> configs;
  std::size_t factories = 0;

  template <typename F>
  void record(F&& f) {
    {
      std::lock_guard lock(mutex);
      f(*this);
    }
    changed.notify_all();
  }
  template <typename P>
  bool wait(P predicate, std::chrono::seconds within = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, within, [&] { return predicate(*this); });
  }
  template <typename F>
  auto read(F&& f) {
    std::lock_guard lock(mutex);
    return f(*this);
  }
};

class Recorder final : public DeviceEvents {
 public:
  explicit Recorder(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  void on_alarm(const Alarms& a, std::uint8_t i, bool active) override {
    calls_->record([&](Calls& c) { c.alarm.emplace_back(i, active, a); });
  }
  void on_alarms(const Alarms& a) override {
    calls_->record([&](Calls& c) { c.alarms.push_back(a); });
  }
  void on_event(std::uint8_t code) override {
    calls_->record([&](Calls& c) { c.events.push_back(code); });
  }
  void on_text(const std::string& text, std::uint32_t code) override {
    DeviceEvents::on_text(text, code);  // the default's log line too
    calls_->record([&](Calls& c) { c.texts.emplace_back(text, code); });
  }
  void on_serial(std::uint32_t serial) override {
    calls_->record([&](Calls& c) { c.serials.push_back(serial); });
  }
  void on_version(const std::vector<std::uint8_t>& v) override {
    calls_->record([&](Calls& c) { c.versions.push_back(v); });
  }
  void on_measures(const Measures& m) override {
    calls_->record([&](Calls& c) { c.measures.push_back(m); });
  }
  void on_config(const ConfigRecord& r) override {
    calls_->record([&](Calls& c) { c.configs.push_back(r); });
  }
  void on_factory(const FactoryRecord&) override {
    calls_->record([&](Calls& c) { ++c.factories; });
  }

 private:
  std::shared_ptr<Calls> calls_;
};

drivers::CanFrame frame(std::uint32_t frame_id, std::vector<std::uint8_t> bytes) {
  return drivers::CanFrame::make(frame_id, bytes);
}

Bytes words_bytes(const std::vector<std::uint32_t>& words) {
  Bytes out;
  for (const auto w : words)
    for (unsigned s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(w >> s));
  return out;
}

// The simulated module, the tool's bus and node, and a spare attachment that watches what the
// tool sends and plays other nodes (or the module itself) when a test needs a frame it would
// not send.
struct DeviceOnBus : ::testing::Test {
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scope{log};
  std::shared_ptr<sim::VirtualBus> vbus = std::make_shared<sim::VirtualBus>();
  sim::Qdr450Module module{vbus, {.node_id = id, .heartbeat_ms = 20, .tick = 2ms, .repeat_period = 30ms,
                                  .soft_start = 40ms, .noise = false}};
  std::shared_ptr<sim::BusPort> wire = vbus->attach();
  std::shared_ptr<canopen_client::Bus> bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<Qdr450Device> device;

  std::unique_ptr<Qdr450Device> create(Timing timing = fast) {
    auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{id}}, sdo_timeout);
    return Qdr450Device::create(node.value(), std::make_unique<Recorder>(calls), timing);
  }
  void start(Timing timing = fast) {
    device = Qdr450Device::start(create(timing));
    ASSERT_TRUE(device->wait_initialized(5s));
  }
  std::size_t count(Level level, std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : log->entries()) n += e.level == level && e.message == message;
    return n;
  }
  // Frames the tool sent, as the wire saw them, until `stop` says enough (or half a minute).
  std::vector<drivers::CanFrame> sent_until(const std::function<bool(const std::vector<drivers::CanFrame>&)>& stop) {
    std::vector<drivers::CanFrame> out;
    const auto deadline = Clock::now() + 30s;  // ends as soon as `stop` holds; a loaded machine (Wine) is slow
    while (!stop(out) && Clock::now() < deadline) {
      if (auto f = wire->receive_until(deadline); f && is_from_tool(*f)) out.push_back(*f);
    }
    return out;
  }
  static bool is_from_tool(const drivers::CanFrame& f) {
    const auto function = f.id & ~0x7FU;
    return f.id == 0 || function == 0x600 || function == 0x300 || function == 0x400;
  }
  // A text line played on the wire as the module: once the device reports it, every frame before
  // it has been handled (and whatever the device answered to them is on the wire).
  void sync() {
    const std::string line = fmt::format("sync{}", syncs++);
    std::vector<std::uint8_t> bytes(line.begin(), line.end());
    bytes.push_back('\r');
    bytes.push_back('\n');
    wire->send(frame(0x480 + id, bytes));
    ASSERT_TRUE(calls->wait([&](Calls& c) {
      return std::any_of(c.texts.begin(), c.texts.end(), [&](const auto& t) { return t.first == line; });
    }));
  }
  int syncs = 0;

  // Waits until the device has read `meas` with the answer given (or the time is up).
  bool measures_read(const std::function<bool(const Measures&)>& matches) {
    calls->record([](Calls& c) { c.measures.clear(); });
    return calls->wait([&](Calls& c) { return std::any_of(c.measures.begin(), c.measures.end(), matches); });
  }
};

TEST_F(DeviceOnBus, GettersGiveNothingBeforeTheFirstPass) {
  auto created = create();
  created->read_config();  // read, and reported, but not shown before the first pass
  EXPECT_EQ(calls->read([](Calls& c) { return c.configs.size(); }), 1u);
  EXPECT_FALSE(created->config());
  EXPECT_FALSE(created->measures());
  EXPECT_FALSE(created->control());
  EXPECT_FALSE(created->raw());
  EXPECT_FALSE(created->inmediate());
  EXPECT_FALSE(created->additional());
  EXPECT_FALSE(created->factory());
  EXPECT_FALSE(created->firmware_version_string());
  EXPECT_FALSE(created->version());
  EXPECT_EQ(created->serial(), 0xFFFFFFFFu);
  EXPECT_FALSE(measures_json(*created));

  device = Qdr450Device::start(std::move(created));
  EXPECT_EQ(device->version(), (Bytes{'1', '.', '4', '.', '2'}));
  ASSERT_TRUE(device->wait_initialized(5s));
  EXPECT_TRUE(device->measures() && device->control() && device->raw() && device->inmediate() &&
              device->additional() && device->config() && device->factory());
  const auto firmware = device->firmware_version_string();
  ASSERT_TRUE(firmware);
  EXPECT_EQ(std::string(firmware->begin(), firmware->end()), "QDR450|1.4.2|2024-05-17|release");
  EXPECT_EQ(device->serial(), 450001u);
  EXPECT_EQ(device->measures()->state.kind(), DeviceState::Kind::Stop);
  EXPECT_EQ(device->additional()->canopen_id, id);
  const auto config = device->config();
  EXPECT_EQ(std::bit_cast<float>(config->entries[0].value), 54.0f);
  EXPECT_EQ(std::bit_cast<float>(*config->entries[0].maximum), 60.0f);
  EXPECT_FALSE(config->entries[18].maximum) << "the module gives no maximum for kp_v_fb";
  EXPECT_TRUE(device->alarms().active[12]) << "a stopped module is disabled";
  EXPECT_TRUE(log->contains(Level::Info, "qdr450_canopen::alarms", "Alarm device_disabled is active"));
  EXPECT_TRUE(log->contains(Level::Info, "qdr450_canopen::sdo", "Init SDO processing"));
  EXPECT_TRUE(measures_json(*device));
}

TEST_F(DeviceOnBus, MeasAnswersOfOtherLengthsAndUnknownStates) {
  start();
  const auto base = std::vector<std::uint32_t>{1, 0, std::bit_cast<std::uint32_t>(1.0f), std::bit_cast<std::uint32_t>(2.0f),
                                               std::bit_cast<std::uint32_t>(3.0f), std::bit_cast<std::uint32_t>(4.0f),
                                               std::bit_cast<std::uint32_t>(5.0f), std::bit_cast<std::uint32_t>(6.0f),
                                               std::bit_cast<std::uint32_t>(7.0f), 9, 14};
  // 11 words, two of them unknown states.
  module.answer_with(0x3000, 1, words_bytes(base));
  ASSERT_TRUE(measures_read([](const Measures& x) { return x.t_cab == 7.0f; }));
  auto m = device->measures().value();
  EXPECT_EQ(fmt::format("{} {}", m.state, m.state_converter), "Unknown(9) Unknown(14)");
  EXPECT_EQ(m.state.word(), 9u);
  EXPECT_TRUE(m.in_pins.status_vcc2_ok);
  EXPECT_EQ(measures_json(*device).value()["meas"]["state"].dump(), R"({"Unknown":9})");
  EXPECT_EQ(count(Level::Error, "Variable in address 11 not updated for measures"), 0u);

  // 12 words: the first 11 are stored, address 11 is named.
  auto longer = base;
  longer[1] = 0x00000C07;
  longer.push_back(0xDEADBEEF);
  module.answer_with(0x3000, 1, words_bytes(longer));
  ASSERT_TRUE(measures_read([](const Measures& x) { return x.out_pins.error_output == PinState::ForcedOn; }));
  m = device->measures().value();
  EXPECT_EQ(m.out_pins.error_output, PinState::ForcedOn);
  EXPECT_EQ(m.out_pins.inrush_rst, PinState::On);
  EXPECT_EQ(m.out_pins.led1, PinState::Off);
  EXPECT_EQ(m.out_pins.led2, PinState::ForcedOn);
  EXPECT_GE(count(Level::Error, "Variable in address 11 not updated for measures"), 1u);
  EXPECT_TRUE(log->contains(Level::Error, "qdr450_canopen::sdo", "Variable in address 11 not updated for measures"));

  // 5 words: addresses 0 to 4 change, the rest stays.
  module.answer_with(0x3000, 1,
                     words_bytes({0, 0, std::bit_cast<std::uint32_t>(10.0f), std::bit_cast<std::uint32_t>(20.0f),
                                  std::bit_cast<std::uint32_t>(30.0f)}));
  ASSERT_TRUE(measures_read([](const Measures& x) { return x.v_input == 10.0f; }));
  m = device->measures().value();
  EXPECT_FALSE(m.in_pins.status_vcc2_ok);
  EXPECT_EQ(m.out_pins.error_output, PinState::Off);
  EXPECT_EQ(m.i_input, 30.0f);
  EXPECT_EQ(m.i_sallenkey, 4.0f);
  EXPECT_EQ(m.t_cab, 7.0f);
  EXPECT_EQ(m.state.word(), 9u);

  // A length that is no multiple of 4 is a failed read: nothing changes.
  module.answer_with(0x3000, 1, Bytes{1, 2, 3});
  ASSERT_TRUE(calls->wait([&](Calls&) {
    return log->contains(Level::Error, "qdr450_canopen::sdo", "Couln't read InvalidConversion");
  }));
  EXPECT_EQ(device->measures().value(), m);
}

TEST_F(DeviceOnBus, PollingFollowsTheFirstPassAndTheRotation) {
  std::vector<std::pair<std::uint16_t, std::uint8_t>> expected{
      {0x100A, 0}, {0x5003, 0}, {0x2001, 0}, {0x3003, 0}, {0x3000, 1}, {0x3000, 2}, {0x3000, 3},
      {0x3000, 4}, {0x3000, 5}, {0x3001, 2}, {0x3001, 3}, {0x3001, 4}, {0x3001, 1}, {0x3002, 2},
      {0x3002, 3}, {0x3002, 4}, {0x3002, 1}};
  for (unsigned c = 0; c < 51; ++c) {  // up to cycle 50: both limit reads included
    expected.emplace_back(0x3000, 1);
    expected.emplace_back(0x3000, static_cast<std::uint8_t>(2 + c % 4));
    if (c % 10 == 3) expected.emplace_back(0x3001, 1);
    if (c % 10 == 7) expected.emplace_back(0x3002, 1);
    if (c % 10 == 9) expected.emplace_back(0x3003, 0);
    if (c % 50 == 25) expected.insert(expected.end(), {{0x3001, 2}, {0x3001, 3}, {0x3001, 4}});
    if (c % 50 == 49) expected.insert(expected.end(), {{0x3002, 2}, {0x3002, 3}, {0x3002, 4}});
  }
  std::vector<std::pair<std::uint16_t, std::uint8_t>> uploads;
  device = Qdr450Device::start(create());
  sent_until([&](const std::vector<drivers::CanFrame>& frames) {
    uploads.clear();
    for (const auto& f : frames)
      if (f.id == 0x600U + id && f.data[0] == 0x40)  // upload initiate
        uploads.emplace_back(static_cast<std::uint16_t>(f.data[1] | f.data[2] << 8U), f.data[3]);
    return uploads.size() >= expected.size();
  });
  ASSERT_EQ(uploads.size(), expected.size());
  EXPECT_EQ(uploads, expected);
}

TEST_F(DeviceOnBus, SerialChangesAreReportedOnce) {
  start();
  EXPECT_EQ(calls->read([](Calls& c) { return c.serials; }), std::vector<std::uint32_t>{450001});
  EXPECT_TRUE(log->contains(Level::Info, "qdr450_canopen::sdo", "Serial number 450001"));
  const auto first_pass_again = [&] {
    {
      auto paused = device->pause_polling();
      device->restart_polling();
      EXPECT_FALSE(device->measures()) << "none again until the pass is complete";
    }
    ASSERT_TRUE(device->wait_initialized(5s));
  };
  first_pass_again();
  EXPECT_EQ(calls->read([](Calls& c) { return c.serials.size(); }), 1u) << "the same serial calls nothing";
  module.set_serial(450777);
  first_pass_again();
  EXPECT_EQ(calls->read([](Calls& c) { return c.serials; }), (std::vector<std::uint32_t>{450001, 450777}));
  EXPECT_EQ(device->serial(), 450777u);

  // A module that reports 0xFFFFFFFF is not a change from the start value.
  device.reset();
  calls->record([](Calls& c) { c.serials.clear(); });
  module.set_serial(0xFFFFFFFF);
  start();
  EXPECT_TRUE(calls->read([](Calls& c) { return c.serials.empty(); }));
}

TEST_F(DeviceOnBus, AFailedMaximumSkipsTheDefault) {
  module.answer_with(0x3001, 3, tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::GeneralError)));
  start();
  auto config = device->config().value();
  EXPECT_EQ(std::bit_cast<float>(*config.entries[0].minimum), 40.0f) << "the minimums read before stay";
  EXPECT_FALSE(config.entries[0].maximum);
  EXPECT_EQ(config.entries[0].default_value, 0u) << "no default read in that pass";
  EXPECT_EQ(std::bit_cast<float>(config.entries[0].value), 54.0f) << "the values are read all the same";
  EXPECT_TRUE(log->contains(Level::Error, "qdr450_canopen::sdo",
                            "Couln't read max SdoError { index: 12289, subindex: 3, reason: GeneralError }"));
  // The limits come again at cycle 25.
  module.answer_with(0x3001, 3, std::nullopt);
  ASSERT_TRUE(calls->wait([&](Calls&) { return device->config()->entries[0].default_value != 0; }));
  EXPECT_EQ(std::bit_cast<float>(*device->config()->entries[0].maximum), 60.0f);
}

TEST_F(DeviceOnBus, FactoryReadFailuresUseTheirOwnLine) {
  module.answer_with(0x3002, 2, tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::GeneralError)));
  module.answer_with(0x3002, 1, tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::GeneralError)));
  start();
  EXPECT_TRUE(log->contains(Level::Error, "qdr450_canopen::sdo",
                            "Couln't read version SdoError { index: 12290, subindex: 2, reason: GeneralError }"));
  EXPECT_TRUE(log->contains(Level::Error, "qdr450_canopen::sdo",
                            "Couln't read version SdoError { index: 12290, subindex: 1, reason: GeneralError }"));
  EXPECT_EQ(device->factory().value(), FactoryRecord{});
}

TEST_F(DeviceOnBus, ActionsTravelExpeditedOrSegmented) {
  start();
  struct Case {
    Action action;
    Bytes bytes;
    std::uint8_t initiate;  // command byte of the download initiate
  };
  const Case cases[] = {
      {{Action::ForcePin{3, true}}, {0x00, 0x00, 0x00, 0x00, 0x83}, 0x21},
      {{Action::RemoveForce{3}}, {0x01, 0x00, 0x00, 0x00, 0x03}, 0x21},
      {{Action::SetVoltageSetpoint{48.0f}}, {0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x42}, 0x21},
      {{Action::DeviceStop{}}, {0x03, 0x00, 0x00, 0x00}, 0x23},
  };
  for (const auto& c : cases) {
    while (wire->try_receive()) {}
    ASSERT_TRUE(device->action(c.action)) << command_code(c.action);
    EXPECT_EQ(module.actions().back(), c.bytes);
    const auto frames = sent_until([](const std::vector<drivers::CanFrame>& f) {
      return std::any_of(f.begin(), f.end(), [](const auto& x) { return x.data[1] == 0x04 && x.data[2] == 0x30; });
    });
    const auto initiate = std::find_if(frames.begin(), frames.end(), [](const auto& x) {
      return x.id == 0x600U + id && x.data[1] == 0x04 && x.data[2] == 0x30;
    });
    ASSERT_NE(initiate, frames.end());
    EXPECT_EQ(initiate->data[0], c.initiate) << command_code(c.action);
  }
  // A refused action is logged and given back.
  const auto refused = device->action({Action::ConverterDisable{}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()),
            "CanOpen(SdoError { index: 12292, subindex: 0, reason: DataCannotBeTransferedPresentState })");
  EXPECT_TRUE(log->contains(Level::Error, "qdr450_canopen::actions",
                            "Error action SdoError { index: 12292, subindex: 0, reason: "
                            "DataCannotBeTransferedPresentState }"));
}

TEST_F(DeviceOnBus, DeviceStartShowsInTheNextPolls) {
  start();
  // A module that is not yet operational drops its text lines.
  ASSERT_TRUE(calls->wait([&](Calls&) { return module.node().state() == canopen::NmtState::Operational; }));
  ASSERT_TRUE(device->action({Action::DeviceStart{}}));
  ASSERT_TRUE(measures_read([](const Measures& m) {
    return m.state.kind() == DeviceState::Kind::Normal && m.state_converter.kind() == ConverterState::Kind::OperationOn;
  }));
  EXPECT_NEAR(device->measures()->v_output, 54.0f, 0.5f);
  // The module's event (state 4) and its alarm PDO (device_disabled cleared) arrive too.
  ASSERT_TRUE(calls->wait([](Calls& c) { return std::count(c.events.begin(), c.events.end(), 4) >= 1; }));
  ASSERT_TRUE(calls->wait([](Calls& c) {
    return std::any_of(c.alarm.begin(), c.alarm.end(),
                       [](const auto& a) { return std::get<0>(a) == 12 && !std::get<1>(a); });
  }));
  EXPECT_TRUE(log->contains(Level::Info, "qdr450_canopen::alarms", "Alarm device_disabled is cleared"));
  EXPECT_TRUE(calls->wait([&](Calls&) { return module.unacknowledged() == 0; })) << "acknowledged";
  ASSERT_TRUE(calls->wait([](Calls& c) {
    return std::count(c.texts.begin(), c.texts.end(), std::pair<std::string, std::uint32_t>{"Device start", 0}) == 1;
  })) << calls->read([](Calls& c) {
    std::string all;
    for (const auto& [text, code] : c.texts) all += fmt::format("[{}|{}]", code, text);
    return all;
  });
  EXPECT_TRUE(log->contains(Level::Info, "qdr450_canopen", "QDR450_0|Device start"));
}

TEST_F(DeviceOnBus, AlarmPdosAreAcknowledgedAndLoggedOnce) {
  start();
  ASSERT_TRUE(calls->wait([&](Calls&) { return module.node().state() == canopen::NmtState::Operational; }));
  module.set_alarm(3, true);
  ASSERT_TRUE(calls->wait([](Calls& c) { return !c.alarm.empty(); }));
  const auto [alarm_id, active, table] = calls->read([](Calls& c) { return c.alarm.front(); });
  EXPECT_EQ(alarm_id, 3);
  EXPECT_TRUE(active);
  EXPECT_TRUE(table.active[3]);
  EXPECT_TRUE(calls->wait([&](Calls&) { return module.unacknowledged() == 0; }));

  // The same PDO again (played on the wire): acknowledged and passed on, but not logged again.
  while (wire->try_receive()) {}
  wire->send(frame(0x280 + id, {0x01, 0x03, 0x00}));
  const auto acks = sent_until([](const auto& f) { return !f.empty() && f.back().id == 0x300U + id; });
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back(), frame(0x300 + id, {0x01}));
  ASSERT_TRUE(calls->wait([](Calls& c) { return c.alarm.size() >= 2; }));
  EXPECT_EQ(count(Level::Info, "Alarm input_overcurrent is active"), 1u);

  // Unknown alarm 13: acknowledged, logged, table unchanged. (The module may repeat its own alarm
  // PDO meanwhile, if an acknowledgement was late: those are acknowledged and passed on too.)
  const auto before = device->alarms();
  const auto has_alarm = [](std::uint8_t wanted) {
    return [wanted](Calls& c) {
      return std::any_of(c.alarm.begin(), c.alarm.end(), [&](const auto& a) { return std::get<0>(a) == wanted; });
    };
  };
  wire->send(frame(0x280 + id, {0x00, 0x0D, 0x00}));
  ASSERT_TRUE(calls->wait(has_alarm(13)));
  EXPECT_TRUE(log->contains(Level::Warn, "qdr450_canopen::alarms", "Unkown alarm received 13 false, it will be ignored"));
  EXPECT_EQ(device->alarms(), before);
  // Its acknowledgement may still be on its way to the wire; it must not count below.
  const auto ack = sent_until([](const auto& f) { return !f.empty() && f.back() == frame(0x300 + id, {0x00}); });
  ASSERT_TRUE(!ack.empty() && ack.back() == frame(0x300 + id, {0x00}));

  // Too short: logged, not acknowledged, not passed on.
  while (wire->try_receive()) {}
  wire->send(frame(0x280 + id, {0x05, 0x04}));
  wire->send(frame(0x380 + id, {0x09}));
  wire->send(frame(0x480 + id, {'o', 'k', '\r', '\n'}));  // handled after them
  ASSERT_TRUE(calls->wait([](Calls& c) { return !c.texts.empty() && c.texts.back().first == "ok"; }));
  EXPECT_TRUE(log->contains(Level::Error, "qdr450_canopen::pdo", "Invalid PDO2 (alarm) length"));
  EXPECT_TRUE(log->contains(Level::Error, "qdr450_canopen::pdo", "Invalid PDO3 (event) length"));
  EXPECT_FALSE(calls->read(has_alarm(4)));
  EXPECT_TRUE(calls->read([](Calls& c) { return c.events.empty(); }));
  while (auto f = wire->try_receive()) {
    EXPECT_NE(*f, frame(0x300 + id, {0x05}));
    EXPECT_NE(*f, frame(0x400 + id, {0x09}));
  }

  // An event.
  wire->send(frame(0x380 + id, {0x07, 0x02}));
  ASSERT_TRUE(calls->wait([](Calls& c) { return std::count(c.events.begin(), c.events.end(), 7) == 1; }));
  EXPECT_TRUE(log->contains(Level::Info, "qdr450_canopen::pdo", "PDO3 event idx 2"));
}

TEST_F(DeviceOnBus, AlarmPollOfSixteenBytesWarnsForTheExtraIdsEveryTime) {
  Bytes states(16, 0);
  states[4] = 1;
  states[14] = 1;
  module.answer_with(0x3003, 0, states);
  start();
  ASSERT_TRUE(calls->wait([](Calls& c) { return c.alarms.size() >= 2; }));  // first pass and cycle 9
  EXPECT_TRUE(device->alarms().active[4]);
  EXPECT_FALSE(device->alarms().active[12]);
  for (const auto* line : {"Unkown alarm received 13 false, it will be ignored",
                           "Unkown alarm received 14 true, it will be ignored",
                           "Unkown alarm received 15 false, it will be ignored"})
    EXPECT_GE(count(Level::Warn, line), 2u) << line;
  EXPECT_EQ(count(Level::Info, "Alarm output_overload is active"), 1u);

  module.answer_with(0x3003, 0, tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::GeneralError)));
  ASSERT_TRUE(calls->wait([&](Calls&) {
    return log->contains(Level::Error, "qdr450_canopen::sdo", "Couln't read alarms SdoError");
  }));
  EXPECT_TRUE(device->alarms().active[4]) << "a failed poll changes nothing";
}

TEST_F(DeviceOnBus, TextStreamBecomesLines) {
  start();
  wire->send(frame(0x480 + id, {0x41, 0x42}));
  wire->send(frame(0x480 + id, {0x43, 0x0D, 0x0A, 0x44}));
  wire->send(frame(0x480 + id, {0x0D, 0x0A}));
  ASSERT_TRUE(calls->wait([](Calls& c) {
    const auto abc = std::find(c.texts.begin(), c.texts.end(), std::pair<std::string, std::uint32_t>{"ABC", 0});
    return abc != c.texts.end() && std::next(abc) != c.texts.end() && std::next(abc)->first == "D";
  }));
  EXPECT_TRUE(log->contains(Level::Info, "qdr450_canopen", "QDR450_0|ABC"));
  // The module's own text (its greeting) arrives in pieces as well.
  ASSERT_TRUE(calls->wait([](Calls& c) {
    return std::any_of(c.texts.begin(), c.texts.end(), [](const auto& t) { return t.first.starts_with("QDR-450 ready"); });
  }));
}

TEST_F(DeviceOnBus, EveryNonOperationalHeartbeatGetsAStartNode) {
  const auto detected = [&] {
    return count(Level::Info, "Detected nmt state: PreOperational, switching to Operational");
  };
  start();
  // The module boots pre-operational; the device starts it.
  ASSERT_TRUE(calls->wait([&](Calls&) { return module.node().state() == canopen::NmtState::Operational; }));
  sync();
  const auto before = detected();
  EXPECT_GE(before, 1u);
  while (wire->try_receive()) {}
  for (int i = 0; i < 3; ++i) wire->send(frame(0x700 + id, {0x7F}));
  sync();
  EXPECT_EQ(detected(), before + 3);
  // The frames may reach the wire a moment after the device sent them.
  const auto frames = sent_until([](const auto& f) {
    return std::count_if(f.begin(), f.end(), [](const auto& x) { return x.id == 0; }) >= 3;
  });
  EXPECT_EQ(std::count(frames.begin(), frames.end(), frame(0x000, {0x01, id})), 3);
  // The module's own operational heartbeats get none.
  for (int heartbeats = 0; heartbeats < 3;) {
    const auto f = wire->receive_until(Clock::now() + 5s);
    ASSERT_TRUE(f);
    if (f->id == 0x700U + id && f->data[0] == 0x05) ++heartbeats;
  }
  sync();
  EXPECT_EQ(detected(), before + 3);
}

TEST_F(DeviceOnBus, OtherNodesChangeNothing) {
  start();
  ASSERT_TRUE(calls->wait([&](Calls&) { return module.node().state() == canopen::NmtState::Operational; }));
  ASSERT_TRUE(calls->wait([](Calls& c) {  // the module's greeting
    return std::any_of(c.texts.begin(), c.texts.end(), [](const auto& t) { return t.first.starts_with("QDR-450"); });
  }));
  ASSERT_TRUE(calls->wait([&](Calls&) { return module.unacknowledged() == 0; }));
  sync();  // a repetition that crossed its acknowledgement is handled before this
  calls->record([](Calls& c) {
    c.alarm.clear();
    c.events.clear();
    c.texts.clear();
  });
  while (wire->try_receive()) {}
  const std::uint32_t other = id + 1;
  wire->send(frame(0x280 + other, {0x01, 0x03, 0x00}));
  wire->send(frame(0x380 + other, {0x07, 0x02}));
  wire->send(frame(0x480 + other, {'x', '\r', '\n'}));
  wire->send(frame(0x700 + other, {0x7F}));
  sync();
  calls->read([](Calls& c) {
    EXPECT_EQ(c.texts.size(), 1u) << "only the sync line";
    EXPECT_TRUE(!c.texts.empty() && c.texts.front().first.starts_with("sync"));
    EXPECT_TRUE(c.alarm.empty());
    EXPECT_TRUE(c.events.empty());
    return 0;
  });
  EXPECT_FALSE(device->alarms().active[3]);
  while (auto f = wire->try_receive()) {
    EXPECT_NE(f->id, 0x300U + other);
    EXPECT_NE(f->id, 0x400U + other);
    EXPECT_NE(*f, frame(0x000, {0x01, static_cast<std::uint8_t>(other)}));
  }
}

TEST_F(DeviceOnBus, HeartbeatGapAfterAStartIsReportedOnce) {
  start({.poll_period = 5ms, .min_sleep = 1ms, .response_timeout = 2s, .heartbeat_limit = 60ms});
  ASSERT_TRUE(calls->wait([&](Calls&) { return module.node().state() == canopen::NmtState::Operational; }));
  // The module vanishes; only the wire speaks for it now.
  module.node().set_silent(true);
  wire->send(frame(0x700 + id, {0x7F}));
  std::this_thread::sleep_for(80ms);
  for (int i = 0; i < 3; ++i) wire->send(frame(0x480 + id, {'.', '\r', '\n'}));
  ASSERT_TRUE(calls->wait([](Calls& c) { return std::count_if(c.texts.begin(), c.texts.end(), [](const auto& t) { return t.first == "."; }) == 3; }));
  EXPECT_EQ(count(Level::Error, "Too much time without heartbeat!"), 1u);
}

TEST_F(DeviceOnBus, ReleaseStopsAllTrafficOfTheModule) {
  start(Timing{});  // the real rhythm: the release must not wait for a 100 ms sleep
  ASSERT_TRUE(calls->wait([&](Calls&) { return module.node().state() == canopen::NmtState::Operational; }));
  const auto listeners = bus->listener_count();
  const auto begin = Clock::now();
  device.reset();
  EXPECT_LT(Clock::now() - begin, 5s) << "not a whole cycle of time-outs";
  EXPECT_TRUE(calls->read([](Calls& c) {
    const auto has = [&](const char* t) {
      return std::find(c.texts.begin(), c.texts.end(), std::pair<std::string, std::uint32_t>{t, 0}) != c.texts.end();
    };
    return has("Stop SDO processing") && has("Stop PDO NMT processing");
  }));
  // The bus delivers in the order frames are sent: once a marker sent after the release is on
  // the wire, so is everything the device sent before it.
  auto marker = vbus->attach();
  marker->send(frame(0x7FF, {}));
  for (bool seen = false; !seen;) {
    const auto f = wire->receive_until(Clock::now() + 5s);
    ASSERT_TRUE(f) << "the marker arrives";
    seen = f->id == 0x7FF;
  }
  // Alarm PDOs and heartbeats keep coming; nothing answers them and nothing polls.
  module.set_alarm(5, true);
  wire->send(frame(0x700 + id, {0x7F}));
  const auto deadline = Clock::now() + 300ms;  // three cycles of the rhythm
  while (Clock::now() < deadline) {
    if (auto f = wire->receive_until(deadline)) {
      EXPECT_FALSE(is_from_tool(*f)) << fmt::format("{:X}", f->id);
    }
  }
  EXPECT_LE(bus->listener_count(), listeners - 2) << "the device's two listeners are gone";
}

TEST_F(DeviceOnBus, RecordWritesAndRefusals) {
  start();
  auto values = device->config()->values();
  values[0] = std::bit_cast<std::uint32_t>(48.0f);
  ASSERT_TRUE(device->write_config(values));
  EXPECT_EQ(std::bit_cast<float>(device->config()->entries[0].value), 48.0f) << "read again at once";

  values[0] = std::bit_cast<std::uint32_t>(70.0f);
  values[26] = 0;
  auto refused = device->write_config(values);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()), R"(InvalidConfig(["converter_setpoint_v", "can_manual_id"]))");

  module.answer_with(0x3001, 5, words_bytes({2, 40}));
  refused = device->write_config(values);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()), R"(InvalidConfig(["converter_setpoint_v", "Unknown 40"]))");

  // Without a list of refused variables, the write's own error stands.
  module.answer_with(0x3001, 5, Bytes{});
  refused = device->write_config(values);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Qdr450Error::CanOpen>()) << fmt::format("{}", refused.error());

  auto factory = device->factory()->values();
  factory[1] = 99;  // variant above 15
  refused = device->write_factory(factory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()), R"(InvalidConfig(["variant"]))");
}

// A record whose first read failed holds zeros, not the module's values: the library writes no
// whole record until the module has returned it.
TEST_F(DeviceOnBus, RecordsAreWrittenOnlyOnceRead) {
  const struct {
    std::uint16_t index;
    bool config;
  } records[] = {{0x3001, true}, {0x3002, false}};
  for (const auto& r : records) {
    SCOPED_TRACE(r.config ? "config" : "factory");
    device.reset();
    const auto module_values = [&] { return r.config ? module.config_values() : module.factory_values(); };
    const auto before = module_values();
    module.answer_with(r.index, 1, tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::GeneralError)));
    start();
    const auto cached = [&] { return r.config ? device->config()->values_read : device->factory()->values_read; };
    const auto write = [&]() -> tl::expected<void, Qdr450Error> {
      if (r.config) return device->write_config(device->config()->values());
      return device->write_factory(device->factory()->values());
    };
    ASSERT_FALSE(cached());
    const auto refused = write();
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), "NotAvailable");
    EXPECT_EQ(module_values(), before) << "no zeros over the module's values";

    // Once the module answers, the write goes through with the values it returned.
    module.answer_with(r.index, 1, std::nullopt);
    r.config ? device->read_config() : device->read_factory();
    ASSERT_TRUE(cached());
    ASSERT_TRUE(write());
    EXPECT_EQ(module_values(), before);
  }
}

// Only a write the module refused leaves a list at :05 that belongs to it; a write that timed out
// gives the time-out, whatever an earlier write left there.
TEST_F(DeviceOnBus, AWriteThatTimesOutIsNotTakenForAnEarlierRefusal) {
  start({.poll_period = std::chrono::hours(1), .min_sleep = 1ms, .response_timeout = 2s, .heartbeat_limit = 2s});
  auto values = device->config()->values();
  values[0] = std::bit_cast<std::uint32_t>(70.0f);  // above its maximum
  const auto refused = device->write_config(values);
  ASSERT_FALSE(refused);
  ASSERT_EQ(fmt::format("{}", refused.error()), R"(InvalidConfig(["converter_setpoint_v"]))");

  // The polling sleeps for an hour, so the next request is the write's.
  module.node().drop_answers(1);
  values[0] = std::bit_cast<std::uint32_t>(50.0f);
  const auto timed_out = device->write_config(values);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(fmt::format("{}", timed_out.error()), "CanOpen(Timeout)");
}

TEST_F(DeviceOnBus, CalibrationChangesTheFactoryRecord) {
  start();
  const auto before = device->factory()->entries[5].value;
  ASSERT_TRUE(device->action({Action::CalibrationZeroPoint{CalibrationChannel::VOutput}}));
  device->read_factory();
  EXPECT_NE(device->factory()->entries[5].value, before);
  EXPECT_EQ(static_cast<std::int32_t>(device->factory()->entries[5].value), 7);
}

// Polling, the message thread and actions from other threads at once (run it under TSan).
TEST_F(DeviceOnBus, ThreadsAndActionsTogether) {
  start();
  std::atomic<bool> done{false};
  std::atomic<int> ok{0};
  std::jthread actor([&] {
    for (int i = 0; i < 30; ++i) {
      const float v = static_cast<float>(i);
      if (device->action({Action::SetVoltageSetpoint{v}}) && device->action({Action::ForcePin{3, i % 2 == 0}})) ++ok;
    }
    done = true;
  });
  std::jthread reader([&] {
    while (!done) {
      (void)measures_json(*device);
      (void)device->alarms();
      (void)device->config();
      (void)device->firmware_version_string();
    }
  });
  for (std::uint8_t i = 0; !done; i = static_cast<std::uint8_t>((i + 1) % 13)) {
    wire->send(frame(0x280 + id, {static_cast<std::uint8_t>(i % 2), i, 0}));
    wire->send(frame(0x480 + id, {'t', '\r', '\n'}));
    std::this_thread::sleep_for(1ms);
  }
  actor.join();
  reader.join();
  EXPECT_EQ(ok.load(), 30);
  device->read_config();
  device.reset();
}

}  // namespace

// The history follows the module through a start: output voltage 0 while stopped, then the soft
// start's ramp (values between 0 and the set point, never falling), then the set point of the
// configuration (54 V); the state changes and the alarm the start clears are marks; every read
// of a polling cycle has the cycle's time.
TEST(DeviceHistory, OutputVoltageFollowsDeviceStartThroughTheSoftStartToTheSetPoint) {
  auto vbus = std::make_shared<sim::VirtualBus>();
  sim::Qdr450Module module{vbus, {.node_id = id, .heartbeat_ms = 20, .tick = 2ms, .repeat_period = 30ms,
                                  .soft_start = 600ms, .noise = false}};
  auto bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
  auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{id}}, sdo_timeout);
  auto device = Qdr450Device::start(Qdr450Device::create(node.value(), nullptr, fast));
  ASSERT_TRUE(device->wait_initialized(5s));
  const auto& history = device->history();
  // A module that is not yet operational ignores the start.
  for (const auto until = Clock::now() + 10s; module.node().state() != canopen::NmtState::Operational;) {
    ASSERT_LT(Clock::now(), until);
    history.wait_newer(history.revision(), Clock::now() + 10ms);
  }
  ASSERT_TRUE(device->action({Action::DeviceStart{}}));
  // The set point as the module measures it (54 V through its calibration), once it runs.
  double set_point = 0;
  const auto at_set_point = [&] {
    const auto m = device->measures();
    if (!m || m->state_converter.kind() != ConverterState::Kind::OperationOn) return false;
    set_point = m->v_output;
    const auto series = history.series("meas/v_output");
    return std::count_if(series->points.begin(), series->points.end(), [&](const auto& p) { return p.mean == set_point; }) >= 5;
  };
  for (const auto until = Clock::now() + 20s; !at_set_point();) {
    ASSERT_LT(Clock::now(), until) << history.series("meas/v_output")->points.back().mean;
    history.wait_newer(history.revision(), Clock::now() + 100ms);
  }
  EXPECT_NEAR(set_point, 54.0, 0.5);
  const auto v = history.series("meas/v_output")->points;
  std::size_t ramp = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    EXPECT_GE(v[i].mean, v[i - 1].mean) << i;
    EXPECT_GT(v[i].t, v[i - 1].t) << i;
    ramp += v[i].mean > 0 && v[i].mean < set_point;
  }
  EXPECT_EQ(v.front().mean, 0.0) << "stopped at first";
  EXPECT_EQ(v.back().mean, set_point);
  EXPECT_GE(ramp, 3U) << "the soft start's ramp";
  // The current rises with the voltage over the load, read in the same cycles at the same times.
  const auto i_out = history.series("meas/i_output")->points;
  ASSERT_GE(i_out.size() + 1, v.size()) << "copied a moment apart, within one cycle";
  for (std::size_t k = 0; k < std::min(v.size(), i_out.size()); ++k) {
    EXPECT_EQ(i_out[k].t, v[k].t) << k;
    if (k > 0) {
      EXPECT_GE(i_out[k].mean, i_out[k - 1].mean) << k;
    }
  }
  std::vector<std::string> texts;
  for (const auto& mark : history.marks()) texts.push_back(mark.text);
  EXPECT_THAT(texts, ::testing::IsSupersetOf({"meas/state: Stop → Normal", "meas/state_converter: Off → SoftStart",
                                              "meas/state_converter: SoftStart → OperationOn",
                                              "Alarm device_disabled cleared"}));
  const auto keys = history.keys();
  EXPECT_THAT(keys, ::testing::IsSupersetOf({"meas/t_rad", "control/vloop_ref", "raw/raw_v_output",
                                             "inmediate/inm_v_output", "additional/powerup_time"}));
  EXPECT_THAT(keys, ::testing::Not(::testing::Contains("meas/state"))) << "a state is marks, not a series";
}

// The CSV form of the history (what the page saves and `status --csv` writes) gives, row after
// row, exactly the readings the device reported, with the module's noise on.
TEST(DeviceHistory, CsvRowsAreTheReadingsTheDeviceReported) {
  auto vbus = std::make_shared<sim::VirtualBus>();
  sim::Qdr450Module module{vbus, {.node_id = id, .heartbeat_ms = 20, .tick = 2ms, .noise = true}};
  auto bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
  auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{id}}, sdo_timeout);
  auto calls = std::make_shared<Calls>();
  auto device = Qdr450Device::start(Qdr450Device::create(node.value(), std::make_unique<Recorder>(calls), fast));
  ASSERT_TRUE(calls->wait([](Calls& c) { return c.measures.size() >= 20; }, 20s));
  const auto& history = device->history();
  const std::vector<common::SeriesCopy> copies{*history.series("meas/v_input"), *history.series("meas/t_rad")};
  std::ostringstream csv;
  common::write_csv_header(csv, std::vector<std::string>{"meas/v_input", "meas/t_rad"});
  common::write_csv_rows(csv, history, copies);
  std::istringstream lines(csv.str());
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "time,meas/v_input,meas/t_rad");
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line.substr(line.find(',') + 1));
  ASSERT_GE(rows.size(), 20U);
  // The reports come right after the samples: wait for those of every row.
  ASSERT_TRUE(calls->wait([&](Calls& c) { return c.measures.size() >= rows.size(); }));
  const auto measures = calls->read([](Calls& c) { return c.measures; });
  std::set<std::string> distinct;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(rows[k], common::csv_number(measures[k].v_input) + "," + common::csv_number(measures[k].t_rad)) << k;
    distinct.insert(rows[k]);
  }
  EXPECT_GT(distinct.size(), 1U) << "the noise makes the readings differ";
}
