// The device object against the simulated device on a virtual bus: first pass and polling,
// PDOs, actions, record writes, the verification unlock, and what the owner's release stops.

#include <gtest/gtest.h>

#include <thread>

#include "canopen/message.hpp"
#include "sim/canopen_node.hpp"
#include "fixture.hpp"
#include "tellurix_can/records.hpp"

namespace {

using namespace tellurix_test;
using namespace tellurix_can;
using logging::Level;
using Bytes = std::vector<std::uint8_t>;

Bytes words(std::vector<std::uint32_t> ws) {
  Bytes out;
  for (const auto w : ws)
    for (unsigned s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(w >> s));
  return out;
}

// The frames the tool sends to the node, as a sniffer on the bus sees them.
struct Sniffer {
  std::shared_ptr<sim::BusPort> port;
  // What is waiting now, or what comes within `window` (the device keeps talking, so the window
  // is a fixed span, not a quiet time).
  std::vector<drivers::CanFrame> drain(std::chrono::milliseconds window = 0ms) const {
    std::vector<drivers::CanFrame> out;
    const auto until = std::chrono::steady_clock::now() + window;
    while (auto f = window.count() ? port->receive_until(until) : port->try_receive()) out.push_back(*f);
    return out;
  }
};

using DeviceTest = DeviceOnBus;

TEST_F(DeviceTest, FirstPassFillsTheCacheAndLaterCyclesReadMeasTwice) {
  auto config = sim_config();
  start(config, false);
  // Nothing before the first pass is complete.
  if (!device->initialized()) {
    EXPECT_FALSE(device->measures());
    EXPECT_FALSE(device->config());
  }
  ASSERT_TRUE(device->wait_initialized(5s));
  EXPECT_EQ(device->app_id(), *config.app_id);
  EXPECT_EQ(device->serial(), config.serial);
  EXPECT_EQ(device->version(), Bytes(config.software_version.begin(), config.software_version.end()));
  ASSERT_TRUE(device->config());
  EXPECT_EQ(device->config()->values()[3], 48000U);                // v_nom
  EXPECT_EQ(device->config()->entries[3].maximum, 60000U);
  EXPECT_FALSE(device->config()->entries[7].maximum.has_value());  // t_min has no limits
  EXPECT_EQ(device->factory()->values()[0], config.serial);
  EXPECT_EQ(fmt::format("{}", device->measures()->state), "Stop");
  EXPECT_EQ(device->measures()->vin.value, 48000);
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::sdo", "Init SDO processing"));
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::sdo", fmt::format("Serial number {}", config.serial)));
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::sdo", "New version 0.5.0"));
  const auto first = events->copy();
  EXPECT_EQ(first.serials, 1U);
  EXPECT_EQ(first.versions, 1U);

  // The identity is read in the first pass only.
  ASSERT_TRUE(events->wait([&](const Recorder::Log& l) { return l.measures >= first.measures + 20; }));
  EXPECT_EQ(events->copy().serials, 1U);
  EXPECT_EQ(events->copy().versions, 1U);
}

TEST_F(DeviceTest, MeasIsReadAtBothEndsOfEveryCycle) {
  start();
  // Pause the polling between two cycles, then count the reads of exactly ten cycles.
  unsigned before = 0;
  {
    auto paused = device->pause_polling();
    before = events->copy().measures;
  }
  ASSERT_TRUE(events->wait([&](const Recorder::Log& l) { return l.measures >= before + 20; }));
  auto paused = device->pause_polling();
  EXPECT_EQ((events->copy().measures - before) % 2, 0U) << "a cycle ended with one read of meas";
}

TEST_F(DeviceTest, OddAnswersAreLoggedAndTheRestStays) {
  auto config = sim_config();
  config.app_id.reset();  // no object 0xB003
  make_sim(config);
  // Twelve measure words and twelve alarm bytes.
  sim->answer_with(0x3000, 1, words({0, 0x39, 1, 2, 3, 4, 5, 6, 12, 0x80000000, 10, 11}));
  sim->answer_with(0x3003, 0, Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0});
  start_device();

  EXPECT_EQ(device->app_id(), "");
  const auto errors = log->entries();
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [](const auto& e) { return e.message == "No app id available"; }), 1);
  const auto m = *device->measures();
  EXPECT_EQ(m.out_pins, (OutPins{PinState::On, PinState::ForcedOff, PinState::ForcedOn}));
  EXPECT_EQ(fmt::format("{}", m.state), "Unknown(12)");
  EXPECT_FALSE(m.vin.value);
  EXPECT_TRUE(log->contains(Level::Error, "tellurix_can::sdo", "Variable in address 10 not updated for measures"));
  EXPECT_TRUE(log->contains(Level::Error, "tellurix_can::sdo", "Variable in address 11 not updated for measures"));
  EXPECT_TRUE(device->alarms().active[5]);
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::alarms", "Alarm Overpower is active"));
  EXPECT_TRUE(log->contains(Level::Warn, "tellurix_can::alarms", "Unkown alarm received 10 true, it will be ignored"));
  EXPECT_TRUE(log->contains(Level::Warn, "tellurix_can::alarms", "Unkown alarm received 11 false, it will be ignored"));

  // The alarm poll (every 10th cycle) logs the unknown ids again each time.
  const auto polls = events->copy().alarm_polls;
  ASSERT_TRUE(events->wait([&](const Recorder::Log& l) { return l.alarm_polls >= polls + 1; }));
  const auto entries = log->entries();
  EXPECT_GE(std::count_if(entries.begin(), entries.end(),
                          [](const auto& e) { return e.message == "Unkown alarm received 10 true, it will be ignored"; }),
            2);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& e) { return e.message == "Alarm Overpower is active"; }),
            1);
}

TEST_F(DeviceTest, PdosOfTheNodeAreDecodedAndAcknowledged) {
  start();
  auto peer = vbus->attach();  // speaks as the device
  const auto id = sim->node_id();
  const auto send = [&](std::uint32_t cob, Bytes bytes) { peer->send(drivers::CanFrame::make(cob + id, bytes)); };

  {
    // The alarm poll would read the simulated device's own (inactive) alarm between the two PDOs
    // on a slow machine; held off, the PDOs alone decide.
    auto paused = device->pause_polling();
    send(0x280, {0x01, 0x05, 0x00});
    send(0x280, {0x01, 0x05, 0x00});
    ASSERT_TRUE(events->wait([](const Recorder::Log& l) { return l.alarms.size() == 2; }));
    EXPECT_EQ(events->copy().alarms, (std::vector<std::pair<std::uint8_t, bool>>{{5, true}, {5, true}}));
    const auto entries = log->entries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const auto& e) { return e.message == "Alarm Overpower is active"; }),
              1);
    EXPECT_TRUE(device->alarms().active[5]);
  }

  send(0x380, {0x07, 0x02});
  ASSERT_TRUE(events->wait([](const Recorder::Log& l) { return l.events == std::vector<std::uint8_t>{7}; }));
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::pdo", "PDO3 event idx 2"));

  send(0x180, {1, 2, 3, 4, 5, 6, 7});  // 7 bytes
  send(0x180, {0x01, 0x05, 0x10, 0x00, 0x20, 0x00, 0xFF, 0xFF});
  ASSERT_TRUE(events->wait([](const Recorder::Log& l) {
    return std::any_of(l.statuses.begin(), l.statuses.end(), [](const PdoStatus& s) { return s.word3 == -1; });
  }));
  EXPECT_TRUE(log->contains(Level::Error, "tellurix_can::pdo", "Received a PDO1 with length 7"));
  const auto statuses = events->copy().statuses;
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(), [](const PdoStatus& st) { return st.word1 == 0x10; }), 1);
  EXPECT_TRUE(device->status().has_value());

  // The acknowledgements reached the device: 01 for the alarms, 07 for the event.
  ASSERT_TRUE(eventually([&] {
    const auto acks = sim->acknowledgements();
    return std::count(acks.begin(), acks.end(), 1) == 2 && std::count(acks.begin(), acks.end(), 7) == 1;
  }));

  // The device's own text lines arrive as lines. Once started it greets ("TelluRix ready", on its
  // next tick): a line split over two sends must not have the greeting between its parts.
  ASSERT_TRUE(events->wait([](const Recorder::Log& l) {
    return std::find(l.texts.begin(), l.texts.end(), "TelluRix ready") != l.texts.end();
  }));
  ASSERT_TRUE(sim->node().send_pdo(4, Bytes{'V', 'o', 'u', 't', ' ', 'l', 'i', 'm'}));
  sim->send_text("ited to 56 V");
  ASSERT_TRUE(events->wait([](const Recorder::Log& l) {
    return std::find(l.texts.begin(), l.texts.end(), "Vout limited to 56 V") != l.texts.end();
  }));
}

TEST_F(DeviceTest, APreOperationalDeviceIsStarted) {
  start();
  // The device boots pre-operational; its heartbeat makes the library start it.
  ASSERT_TRUE(eventually([&] { return sim->node().state() == canopen::NmtState::Operational; }));
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can::heartbeat", "Detected nmt state: PreOperational, switching to Operational"));
  // Once operational it sends its status PDO.
  ASSERT_TRUE(events->wait([](const Recorder::Log& l) { return !l.statuses.empty(); }));
}

// An adapter that refuses one StartNode must not leave the device unstarted and its PDOs
// unacknowledged for the rest of the session.
TEST_F(DeviceTest, AFailedStartNodeSendLeavesTheMessageThreadRunning) {
  start();
  ASSERT_TRUE(eventually([&] { return sim->node().state() == canopen::NmtState::Operational; }));
  auto peer = vbus->attach();  // speaks as the device and sees what the tool sends
  const auto id = sim->node_id();
  const auto pre_operational = drivers::CanFrame::make(0x700U + id, Bytes{0x7F});

  driver->fail_send(drivers::DriverError{drivers::DriverError::Simulated{"refused"}});
  peer->send(pre_operational);
  ASSERT_TRUE(eventually([&] {
    return log->contains(Level::Error, "tellurix_can::heartbeat", "Error sending start ");
  }));
  driver->fail_send(std::nullopt);

  sim->set_alarm(5, true);
  EXPECT_TRUE(eventually([&] {
    const auto acks = sim->acknowledgements();
    return std::find(acks.begin(), acks.end(), 1) != acks.end();
  })) << "the alarm PDO after the failed send is acknowledged";
  peer->send(pre_operational);
  bool started = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!started) {
    const auto f = peer->receive_until(deadline);
    if (!f) break;
    started = *f == drivers::CanFrame::make(0x000, Bytes{0x01, id});
  }
  EXPECT_TRUE(started) << "the next non-operational heartbeat gets its StartNode";
}

TEST_F(DeviceTest, ActionsAreWrittenAsEncodedExpeditedUpToFourBytes) {
  start();
  auto sniffer = Sniffer{vbus->attach()};
  ASSERT_TRUE(device->action({Action::ForcePin{OutputPin::DisFwd, true}}));
  ASSERT_TRUE(device->action({Action::DeviceStop{}}));
  ASSERT_TRUE(device->action({Action::SetVoltage{52000}}));
  ASSERT_TRUE(device->action({Action::DeviceStart{}}));
  const auto actions = sim->actions();
  ASSERT_EQ(actions.size(), 4U);
  EXPECT_EQ(actions[0], (Bytes{0, 0, 0, 0, 0x81}));
  EXPECT_EQ(actions[1], (Bytes{5, 0, 0, 0}));

  // The download requests to 0x3004:00 as they went out: segmented (0x21) for 5 bytes,
  // expedited with 4 bytes indicated (0x23) for the stop.
  std::vector<std::uint8_t> commands;
  for (const auto& f : sniffer.drain())
    if (f.id == 0x600U + sim->node_id() && f.data[1] == 0x04 && f.data[2] == 0x30) commands.push_back(f.data[0]);
  ASSERT_GE(commands.size(), 2U);
  EXPECT_EQ(commands[0], 0x21);
  EXPECT_EQ(commands[1], 0x23);

  // The device runs at the setpoint once started.
  ASSERT_TRUE(events->wait([&](const Recorder::Log&) {
    const auto m = device->measures();
    return m && m->state.kind() == DeviceState::Kind::Normal && m->vout == 52000;
  }));
  EXPECT_EQ(device->measures()->out_pins.dis_fwd, PinState::ForcedOn);
  EXPECT_TRUE(device->action({Action::Command241{{1, 2, 3}}}));
  EXPECT_EQ(sim->actions().back(), (Bytes{241, 0, 0, 0, 1, 2, 3}));

  // A refused command comes back as the client's error.
  const auto refused = device->action({Action::ForcePin{static_cast<OutputPin>(5), true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()),
            "CanError(SdoError { index: 12292, subindex: 0, reason: InvalidValueParameter })");
}

TEST_F(DeviceTest, RecordWritesAreStoredOrRefusedByName) {
  start();
  auto values = device->config()->values();
  values[3] = 50000;  // v_nom
  ASSERT_TRUE(device->write_config(values));
  EXPECT_EQ(sim->config_values()[3], 50000U);
  EXPECT_EQ(device->config()->values()[3], 50000U) << "the record is read again after a write";

  const struct {
    std::size_t address;
    std::uint32_t value;
    std::optional<Bytes> listed;  // what the device lists at :05 instead of its own numbers
    std::vector<std::string> names;
  } cases[] = {
      {1, 99, std::nullopt, {"canopen_bit_timing"}},
      {1, 99, words({3, 40}), {"canopen_bit_timing", "Unknown 40"}},
      {0, 0, std::nullopt, {"canopen_id"}},
  };
  for (const auto& c : cases) {
    sim->answer_with(0x3001, 5, c.listed ? std::optional<tl::expected<Bytes, canopen::AbortCode>>(*c.listed) : std::nullopt);
    auto bad = device->config()->values();
    bad[c.address] = c.value;
    const auto refused = device->write_config(bad);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<TellurixError::InvalidConfig>()) << fmt::format("{}", refused.error());
    EXPECT_EQ(refused.error().get_if<TellurixError::InvalidConfig>()->names, c.names);
  }
  EXPECT_EQ(sim->config_values()[3], 50000U) << "a refused write stores nothing";

  // Factory numbers are counted from 0x10001.
  auto factory = device->factory()->values();
  factory[1] = 99;  // variant
  const auto refused = device->write_factory(factory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{}", refused.error()), "InvalidConfig([\"variant\"])");

  // Without the list the write's failure stands.
  sim->answer_with(0x3001, 5, tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::ObjectNotExists)));
  auto bad = device->config()->values();
  bad[1] = 99;
  const auto unlisted = device->write_config(bad);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(fmt::format("{}", unlisted.error()),
            "CanError(SdoError { index: 12289, subindex: 5, reason: ObjectNotExists })");
}

// A record whose first read failed holds zeros, not the device's values: the library writes no
// whole record until the device has returned it.
TEST_F(DeviceTest, RecordsAreWrittenOnlyOnceRead) {
  const struct {
    std::uint16_t index;
    bool config;
  } records[] = {{0x3001, true}, {0x3002, false}};
  for (const auto& r : records) {
    SCOPED_TRACE(r.config ? "config" : "factory");
    device.reset();
    sim.reset();
    make_sim(sim_config());
    const auto sim_values = [&] { return r.config ? sim->config_values() : sim->factory_values(); };
    const auto before = sim_values();
    sim->answer_with(r.index, 1, tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::GeneralError)));
    start_device();
    const auto cached = [&] { return r.config ? device->config()->values_read : device->factory()->values_read; };
    const auto write = [&]() -> tl::expected<void, TellurixError> {
      if (r.config) return device->write_config(device->config()->values());
      return device->write_factory(device->factory()->values());
    };
    ASSERT_FALSE(cached());
    const auto refused = write();
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), "RecordNotRead");
    EXPECT_EQ(sim_values(), before) << "no zeros over the device's values";

    // Once the device answers, the write goes through with the values it returned.
    sim->answer_with(r.index, 1, std::nullopt);
    r.config ? device->read_config() : device->read_factory();
    ASSERT_TRUE(cached());
    ASSERT_TRUE(write());
    EXPECT_EQ(sim_values(), before);
  }
}

// Only a write the device refused leaves a list at :05 that belongs to it; a write that timed out
// gives the time-out, whatever an earlier write left there.
TEST_F(DeviceTest, AWriteThatTimesOutIsNotTakenForAnEarlierRefusal) {
  make_sim(sim_config());
  auto idle = quick_timing();
  idle.poll_period = std::chrono::hours(1);  // after the first pass the next request is the test's
  start_device(true, true, idle);
  auto values = device->config()->values();
  values[1] = 99;  // canopen_bit_timing above its maximum
  const auto refused = device->write_config(values);
  ASSERT_FALSE(refused);
  ASSERT_EQ(fmt::format("{}", refused.error()), R"(InvalidConfig(["canopen_bit_timing"]))");

  sim->node().drop_answers(1);
  values[1] = device->config()->values()[1];
  const auto timed_out = device->write_config(values);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(fmt::format("{}", timed_out.error()), "CanError(Timeout)");
}

// Nodes that name themselves as another kind of device are refused; a node without a name (the
// simulated device gives none) passes.
TEST(TellurixDeviceName, OnlyNodesKnownToBeOtherDevicesAreRefused) {
  struct Case {
    std::optional<std::string> name;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {std::nullopt, nullptr},
      {"TELLURIX-PSU", nullptr},
      {"QDR-450_CON", "DeviceIsNotTellurix(\"QDR-450_CON\")"},
      {"PeltaGUI demo node", "DeviceIsNotTellurix(\"PeltaGUI demo node\")"},
  };
  for (const auto& c : cases) {
    auto vbus = std::make_shared<sim::VirtualBus>();
    sim::CanOpenNode node(vbus, {.node_id = 7, .identity = {1, 2, 3, 4}});
    if (c.name)
      node.dictionary().add(0x1008, 0, sim::DataType::VisibleString, sim::Access::ReadOnly,
                            Bytes(c.name->begin(), c.name->end()));
    auto bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
    auto client = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{7}}, 1s);
    ASSERT_TRUE(client);
    const auto checked = check_device_name(**client);
    if (c.error) {
      ASSERT_FALSE(checked) << *c.name;
      EXPECT_EQ(fmt::format("{}", checked.error()), c.error);
    } else {
      EXPECT_TRUE(checked) << c.name.value_or("(none)");
    }
  }
}

TEST_F(DeviceTest, VerificationUnlockAnswersTheChallenge) {
  auto config = sim_config();
  config.verification.key[0] ^= 0xFF;  // a device with another key
  const auto other_key = config;
  start();
  ASSERT_TRUE(device->unlock_verification());
  EXPECT_TRUE(sim->verification_unlocked());
  ASSERT_TRUE(events->wait([&](const Recorder::Log&) {
    const auto m = device->measures();
    return m && m->state.kind() == DeviceState::Kind::Verification;
  }));
  ASSERT_TRUE(device->action({Action::DisableVerification{}}));
  EXPECT_FALSE(sim->verification_unlocked());

  // A challenge of 8 bytes: VerifError, and no answer goes out.
  sim->answer_with(0x3005, 1, Bytes(8, 0x11));
  auto sniffer = Sniffer{vbus->attach()};
  const auto short_challenge = device->unlock_verification();
  ASSERT_FALSE(short_challenge);
  EXPECT_TRUE(short_challenge.error().is<TellurixError::VerifError>());
  for (const auto& f : sniffer.drain())
    EXPECT_FALSE(f.id == 0x600U + sim->node_id() && (f.data[0] & 0xE0) == 0x20 && f.data[1] == 0x05 && f.data[2] == 0x30)
        << "a download to 0x3005";
  sim->answer_with(0x3005, 1, std::nullopt);

  // The device refuses an answer under another key.
  device.reset();
  sim.reset();
  start(other_key);
  const auto wrong = device->unlock_verification();
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is<TellurixError::CanError>());
  EXPECT_FALSE(sim->verification_unlocked());
}

TEST_F(DeviceTest, ReleasingTheDeviceStopsItsTraffic) {
  start(sim_config(), true, false);  // the default events: they log
  ASSERT_TRUE(device->wait_initialized(5s));
  auto sniffer = Sniffer{vbus->attach()};
  std::weak_ptr<TellurixDevice> weak = device;
  const auto released_at = std::chrono::steady_clock::now();
  device.reset();
  EXPECT_TRUE(weak.expired());
  // Within the transfer under way (its time-out is `node_sdo_timeout`), with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - released_at, 5s);
  // Frames sent before the threads ended were delivered already (the virtual bus delivers on the
  // sending thread): they are not traffic after the release.
  (void)sniffer.drain();
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can", "TelluRix|Stop SDO processing"));
  EXPECT_TRUE(log->contains(Level::Info, "tellurix_can", "TelluRix|Stop PDO NMT processing"));
  // From here on only the device talks (heartbeats, status PDOs): no request of the tool in
  // several polling periods.
  for (const auto& f : sniffer.drain(200ms)) {
    EXPECT_NE(f.id, 0x600U + sim->node_id()) << "an SDO request after the release";
    EXPECT_NE(f.id, 0x000U) << "an NMT command after the release";
    EXPECT_NE(f.id, 0x300U + sim->node_id()) << "an acknowledgement after the release";
  }
}

}  // namespace
