/*
 * Drives the simulated power module through the client library and checks its records, actions,
 * alarms, text output and calibration. The fixture puts the module and a client driver on one
 * virtual bus: requests go out through `node`, and what the module sends unasked arrives in
 * `heard`. Actions are byte strings written to object 0x3004, and their effects are read back from
 * the records at 0x3000 to 0x3003 or from the module object itself. PDOs need start_node() first,
 * while SDO reads and writes also work before it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "canopen/message.hpp"
#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "sim/qdr450_module.hpp"
#include "sim/virtual_bus.hpp"
#include "sim/virtual_bus_driver.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Module = sim::Qdr450Module;

constexpr std::uint8_t id = 0x20;

// Builds an action: the code as four little-endian bytes, then its arguments. command(12,
// f32_bytes(24.0f)) gives 0C 00 00 00 00 00 C0 41, as 24.0f is 0x41C00000.
std::vector<std::uint8_t> command(std::uint32_t code, const std::vector<std::uint8_t>& args = {}) {
  std::vector<std::uint8_t> out;
  for (unsigned shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(code >> shift));
  for (const auto b : args) out.push_back(b);
  return out;
}
std::vector<std::uint8_t> f32_bytes(float v) {
  const auto w = std::bit_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8U), static_cast<std::uint8_t>(w >> 16U),
          static_cast<std::uint8_t>(w >> 24U)};
}
float f32(std::uint32_t w) { return std::bit_cast<float>(w); }

// Polls every millisecond and tests the condition before the deadline, so a condition that is
// already true passes without sleeping.
template <typename F>
bool eventually(F condition, std::chrono::seconds within = 5s) {
  const auto deadline = Clock::now() + within;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The module on a virtual bus, a client node for it, and a listener of what it sends.
struct ModuleOnBus : ::testing::Test {
  // Members are built in this order and destroyed in reverse: the module has to be on the bus
  // before the client node is created, and the client goes away before the module does.
  std::shared_ptr<sim::VirtualBus> vbus = std::make_shared<sim::VirtualBus>();
  // Short periods keep the waits brief, and with noise off the readings can be compared with fixed
  // values.
  Module module{vbus, {.node_id = id, .heartbeat_ms = 20, .tick = 2ms, .repeat_period = 30ms, .soft_start = 40ms,
                       .noise = false}};
  std::shared_ptr<canopen_client::Bus> bus = canopen_client::Bus::create(std::make_shared<sim::VirtualBusDriver>(vbus));
  canopen_client::Listener heard = bus->subscribe(canopen_client::accept_node(id));
  std::shared_ptr<canopen_client::Node> node =
      canopen_client::Node::create(bus, {canopen_client::NodeSelector::Id{id}}).value();

  // Reads a record as 32-bit words. A failed read is recorded and gives an empty vector, because
  // ASSERT macros cannot be used in a function that returns a value.
  std::vector<std::uint32_t> words(std::uint16_t index, std::uint8_t sub) {
    auto w = node->read_as<std::vector<std::uint32_t>>(index, sub, 2s);
    EXPECT_TRUE(w) << fmt::format("{:04X}:{} {}", index, sub, w ? std::string() : fmt::format("{}", w.error()));
    return w.value_or(std::vector<std::uint32_t>{});
  }
  // Returns the result instead of checking it, as some tests expect the action to be refused.
  tl::expected<void, canopen_client::ClientError> act(std::vector<std::uint8_t> bytes) {
    return node->write(0x3004, 0, bytes, 2s);
  }
  // A successful send does not show that the module has changed state, so the state is polled
  // before the test goes on.
  void start_node() {
    ASSERT_TRUE(bus->send(canopen::CanOpenMessage::nmt(canopen::NmtCommand::StartNode, id)));
    ASSERT_TRUE(eventually([&] { return module.node().state() == canopen::NmtState::Operational; }));
  }
  // The next PDO `number` the module sends, within a few seconds.
  std::optional<canopen::Pdo> next_pdo(unsigned number) {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      const auto frame = heard.recv_until(deadline);
      // PDO n is sent on n * 0x100 + 0x80 + id, so PDO 2 of node 0x20 is 0x2A0. Other frames read
      // on the way are dropped, so PDOs of different numbers have to be asked for in the order
      // they are sent.
      if (frame && frame->id == 0x100U * number + 0x80U + id) return canopen::Pdo::from_bytes(frame->payload()).value();
    }
    return std::nullopt;
  }
  // Text lines from the PDO4 frames until `count` lines are complete.
  std::vector<std::string> lines(std::size_t count) {
    std::vector<std::string> out;
    std::string buffer;
    while (out.size() < count) {
      // Text is cut into pieces of up to eight bytes without regard to line ends. The buffer joins
      // them, so a "\r\n" split over two frames is still found. A time-out ends the loop with
      // fewer lines than asked for.
      const auto pdo = next_pdo(4);
      if (!pdo) break;
      EXPECT_LE(pdo->len, 8);
      buffer.append(pdo->data.begin(), pdo->data.begin() + pdo->len);
      for (std::size_t end; (end = buffer.find("\r\n")) != std::string::npos;) {
        // One frame can complete more than one line, so the result may be longer than `count`. An
        // unfinished line is lost on return.
        out.push_back(buffer.substr(0, end));
        buffer.erase(0, end + 2);
      }
    }
    return out;
  }
};

TEST_F(ModuleOnBus, IdentityAndObjectSizes) {
  EXPECT_EQ(node->read_as<std::string>(0x1008, 0, 2s).value(), "QDR-450_CON");
  EXPECT_EQ(node->read_as<std::string>(0x100A, 0, 2s).value(), "1.4.2");
  EXPECT_EQ(node->read_as<std::uint32_t>(0x2001, 0, 2s).value(), 450001u);
  EXPECT_EQ(node->read_as<std::int32_t>(0x3102, 0, 2s).value(), 1);
  EXPECT_EQ(node->read_as<std::string>(0x5003, 0, 2s).value(), "QDR450|1.4.2|2024-05-17|release");
  // Sizes are counted in 32-bit words, so the 11 words of sub 1 are 44 bytes.
  for (const auto& [sub, size] : std::vector<std::pair<std::uint8_t, std::size_t>>{{1, 11}, {2, 10}, {3, 9}, {4, 9}, {5, 5}})
    EXPECT_EQ(words(0x3000, sub).size(), size) << int{sub};
  for (const auto& [index, size] : std::vector<std::pair<std::uint16_t, std::size_t>>{{0x3001, 33}, {0x3002, 14}}) {
    EXPECT_EQ(words(index, 1).size(), size);
    EXPECT_EQ(words(index, 4).size(), size);
    for (const std::uint8_t sub : std::vector<std::uint8_t>{2, 3}) {
      // Limits are read with presence information, as an entry may have none; the map still has
      // one place for each value of the record.
      const auto limits = node->read_as<canopen_client::OptionalMap>(index, sub, 2s);
      ASSERT_TRUE(limits);
      EXPECT_EQ(limits->size(), size);
    }
    EXPECT_TRUE(words(index, 5).empty()) << "nothing refused yet";
  }
  // Some limits are absent: no maximum for the controller gains, no limits for can_pdo_func.
  const auto max = node->read_as<canopen_client::OptionalMap>(0x3001, 3, 2s).value();
  EXPECT_FALSE(max[18]);
  EXPECT_FALSE(max[32]);
  EXPECT_TRUE(max[0]);
  EXPECT_EQ(node->read(0x3003, 0, 2s).value().size(), Module::alarm_count);
  EXPECT_FALSE(node->read(0x3004, 0, 2s)) << "the action object is write-only";
}

TEST_F(ModuleOnBus, SilentUntilStartedThenGreets) {
  // Both are requested before the node is started. The alarm is kept and sent after the start; the
  // first line of text is the greeting, not "early".
  module.set_alarm(3, true);
  module.send_text("early");
  // Three heartbeat periods (many model steps) pass with heartbeats only.
  for (int heartbeats = 0; heartbeats < 3;) {
    const auto frame = heard.recv_for(5s);
    ASSERT_TRUE(frame);
    // Three heartbeats 20 ms apart span more than the 30 ms repeat period, so a PDO that was due
    // would show up here and fail the test.
    ASSERT_EQ(frame->id, 0x700U + id) << "a pre-operational module sends no PDOs";
    EXPECT_EQ(frame->data[0], 0x7F);
    ++heartbeats;
  }
  start_node();
  EXPECT_EQ(lines(1), std::vector<std::string>{"QDR-450 ready, firmware QDR450|1.4.2|2024-05-17|release"});
  const auto alarm = next_pdo(2);
  ASSERT_TRUE(alarm);
  EXPECT_EQ(std::vector<std::uint8_t>(alarm->data.begin(), alarm->data.begin() + 2), (std::vector<std::uint8_t>{1, 3}));
}

TEST_F(ModuleOnBus, AlarmAndEventPdosRepeatUntilAcknowledged) {
  start_node();
  module.set_alarm(3, true);
  module.send_event(7, 2);
  // Nothing is acknowledged in this loop, so the second pass can only be met by a repeat.
  for (int i = 0; i < 2; ++i) {  // sent, then sent again
    const auto alarm = next_pdo(2);
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->data[0], 1);
    EXPECT_EQ(alarm->data[1], 3);
  }
  EXPECT_EQ(module.unacknowledged(), 2u);
  // The alarm is acknowledged with 1, the first byte of its PDO, and the event with 7, the first
  // value given to send_event. Both are needed to bring the count from 2 to 0.
  ASSERT_TRUE(bus->send(canopen::CanOpenMessage::pdo<canopen::NodeMessage::Pdo2Consume>(id, canopen::Pdo{{1}, 1})));
  ASSERT_TRUE(bus->send(canopen::CanOpenMessage::pdo<canopen::NodeMessage::Pdo3Consume>(id, canopen::Pdo{{7}, 1})));
  EXPECT_TRUE(eventually([&] { return module.unacknowledged() == 0; }));
}

TEST_F(ModuleOnBus, ConverterFollowsTheActions) {
  start_node();
  // Each call reads the record again, so it shows the effect of the action just before it.
  const auto state = [&] { return words(0x3000, 1); };
  EXPECT_EQ(state()[9], 1u);  // Stop
  EXPECT_EQ(node->read(0x3003, 0, 2s).value()[12], 1) << "a stopped module reports device_disabled";

  ASSERT_TRUE(act(command(2)));  // Device Start
  EXPECT_EQ(module.device_state(), Module::DeviceState::Normal);
  ASSERT_TRUE(eventually([&] { return module.converter_state() == Module::ConverterState::OperationOn; }));
  // One snapshot, so the checks below describe the same moment.
  const auto running = state();
  EXPECT_EQ(running[10], 3u);
  EXPECT_NEAR(f32(running[3]), 54.0f, 0.5f) << "the output reaches the configured setpoint";
  EXPECT_GT(f32(running[6]), 5.0f);
  // The shift binds tighter than the `&`: the mask is 0x300, and the two-bit field at bits 8 and 9
  // has to hold 1.
  EXPECT_EQ(running[1] & 0x3U << 8U, 1U << 8U) << "led1 shows normal operation";
  EXPECT_EQ(node->read(0x3003, 0, 2s).value()[12], 0);

  ASSERT_TRUE(act(command(3)));  // Device Stop
  EXPECT_EQ(state()[9], 1u);
  EXPECT_EQ(state()[10], 1u);

  // Verification mode: setpoints show in `control` and drive the output.
  ASSERT_TRUE(act(command(4)));
  ASSERT_TRUE(act(command(12, f32_bytes(24.0f))));
  ASSERT_TRUE(act(command(13, f32_bytes(1.5f))));
  ASSERT_TRUE(act(command(11, f32_bytes(0.25f))));
  ASSERT_TRUE(act(command(9)));
  ASSERT_TRUE(eventually([&] { return module.converter_state() == Module::ConverterState::Verification; }));
  // The three setpoints do not land in the order of their codes: 11 goes to word 5, 12 to word 6
  // and 13 to word 7.
  const auto control = words(0x3000, 2);
  EXPECT_EQ(f32(control[6]), 24.0f);
  EXPECT_EQ(f32(control[7]), 1.5f);
  EXPECT_EQ(f32(control[5]), 0.25f);
  EXPECT_EQ(state()[9], 0u);
  EXPECT_EQ(state()[10], 12u);
  ASSERT_TRUE(act(command(7)));  // open loop
  EXPECT_EQ(words(0x3000, 5)[1], 1u);

  // Forcing pins.
  ASSERT_TRUE(act(command(0, {0x83})));
  ASSERT_TRUE(act(command(0, {0x00})));
  // Each output has two bits, the upper one set while it is forced and the lower one giving its
  // level. 0xC02 is therefore 3 for led2 at bits 10 and 11, and 2 for the error output at bits 0
  // and 1.
  EXPECT_EQ(state()[1] & 0xC03U, 0xC02U) << "led2 (pin 3) forced on, the error output (pin 0) forced off";
  // Releases pin 3, which takes the pin without a level.
  ASSERT_TRUE(act(command(1, {0x03})));
  EXPECT_EQ(state()[1] & 0xC00U, 0x000U);
  // Codes 2, 3, 4, 12, 13, 11, 9, 7, 0, 0 and 1, in the order given.
  EXPECT_EQ(module.actions().size(), 11u);
}

TEST_F(ModuleOnBus, ActionsReportTheirStateChangesAsEventsAndText) {
  start_node();
  // Reads the greeting away first, so that the next line can only come from the action.
  EXPECT_EQ(lines(1).size(), 1u);  // the greeting
  ASSERT_TRUE(act(command(2)));
  // next_pdo(3) drops the text frames it passes, so this order needs the event to reach the bus
  // before the text.
  const auto event = next_pdo(3);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data[0], 4) << "the new device state";
  EXPECT_EQ(lines(1), std::vector<std::string>{"Device start"});
}

TEST_F(ModuleOnBus, MalformedOrUnknownCommandsAreRefused) {
  // In turn: an argument too many, a missing setpoint, a pin number out of range, an unknown code,
  // and one byte where the code needs four.
  for (const auto& bytes : {command(2, {0}), command(12), command(0, {0x08}), command(99), std::vector<std::uint8_t>{2}}) {
    const auto result = act(bytes);
    EXPECT_FALSE(result) << bytes.size();
  }
  EXPECT_FALSE(act(command(5))) << "disable outside verification";
  ASSERT_TRUE(act(command(6)));
  ASSERT_TRUE(act(command(41, {1, 2, 3, 4})));
  EXPECT_EQ(module.device_state(), Module::DeviceState::Stop);
}

// The inverse of words(): each word becomes four little-endian bytes.
std::vector<std::uint8_t> words_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out;
  for (const auto w : words)
    for (unsigned s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(w >> s));
  return out;
}

TEST_F(ModuleOnBus, OutOfRangeWritesAreRefusedAndListed) {
  auto values = module.config_values();
  values[0] = std::bit_cast<std::uint32_t>(70.0f);  // converter_setpoint_v above 60
  values[26] = 0;                                    // can_manual_id below 1
  values[32] = 0xFFFFFFFF;                           // can_pdo_func has no limits
  EXPECT_FALSE(node->write(0x3001, 1, words_bytes(values), 2s));
  // The list gives the position plus 2: value 0 is reported as 2 and value 26 as 28. Value 32 is
  // absent, since it has no limits to break.
  EXPECT_EQ(words(0x3001, 5), (std::vector<std::uint32_t>{2, 28}));
  // `values` holds the edited copy, so a difference means the module kept its old record.
  EXPECT_NE(module.config_values(), values) << "nothing stored";

  values[0] = std::bit_cast<std::uint32_t>(48.0f);
  values[26] = 5;
  ASSERT_TRUE(node->write(0x3001, 1, words_bytes(values), 2s));
  EXPECT_EQ(words(0x3001, 1), values);
  // An accepted write clears the list of refused entries.
  EXPECT_TRUE(words(0x3001, 5).empty());

  auto factory = module.factory_values();
  factory[0] = 777;
  ASSERT_TRUE(node->write(0x3002, 1, words_bytes(factory), 2s));
  EXPECT_EQ(node->read_as<std::uint32_t>(0x2001, 0, 2s).value(), 777u) << "the serial is the factory's";
  // 13 words instead of 14.
  factory.pop_back();
  EXPECT_FALSE(node->write(0x3002, 1, words_bytes(factory), 2s)) << "a record is written whole";
}

TEST_F(ModuleOnBus, CalibrationFindsTheTrueFactorAndOffset) {
  const auto v_input = [&] { return f32(words(0x3000, 1)[2]); };
  EXPECT_GT(std::abs(v_input() - 400.0f), 1.0f) << "uncalibrated, the module reads off";
  // Two points: 100 V and 400 V applied.
  ASSERT_TRUE(act(command(16, [] {
    auto a = std::vector<std::uint8_t>{0};
    for (auto b : f32_bytes(100.0f)) a.push_back(b);
    for (auto b : std::vector<std::uint8_t>{1, 0, 0, 0}) a.push_back(b);
    return a;
  }())));
  ASSERT_TRUE(act(command(16, [] {
    auto a = std::vector<std::uint8_t>{0};
    for (auto b : f32_bytes(400.0f)) a.push_back(b);
    for (auto b : std::vector<std::uint8_t>{2, 0, 0, 0}) a.push_back(b);
    return a;
  }())));
  EXPECT_NEAR(v_input(), 400.0f, 0.5f);
  const auto factory = module.factory_values();
  EXPECT_NEAR(f32(factory[2]), 0.2508f, 0.0005f);
  // The offset is signed but stored in an unsigned word, so it is cast back before comparing.
  EXPECT_EQ(static_cast<std::int32_t>(factory[3]), -12);

  // Zero point of the output voltage, then one point.
  ASSERT_TRUE(act(command(14, {1})));
  EXPECT_EQ(static_cast<std::int32_t>(module.factory_values()[5]), 7);
  auto one = std::vector<std::uint8_t>{1};
  for (auto b : f32_bytes(50.0f)) one.push_back(b);
  ASSERT_TRUE(act(command(15, one)));
  EXPECT_NEAR(f32(module.factory_values()[4]), 0.0199f, 0.0001f);
  EXPECT_FALSE(act(command(14, {5}))) << "no channel 5";
}

TEST_F(ModuleOnBus, AnswersCanBeReplaced) {
  // Five bytes are not a whole number of words: the replacement is sent as given, without regard
  // to the layout of the record.
  module.answer_with(0x3000, 1, sim::Bytes{1, 2, 3, 4, 5});
  EXPECT_EQ(node->read(0x3000, 1, 2s).value(), (sim::Bytes{1, 2, 3, 4, 5}));
  module.answer_with(0x3001, 3, tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::GeneralError)));
  // 12289 is 0x3001 in decimal.
  EXPECT_EQ(fmt::format("{}", node->read(0x3001, 3, 2s).error()),
            "SdoError { index: 12289, subindex: 3, reason: GeneralError }");
  // An empty optional removes the replacement, and the real record of 11 words is back.
  module.answer_with(0x3000, 1, std::nullopt);
  EXPECT_EQ(words(0x3000, 1).size(), 11u);
}

TEST(ModuleDemo, OneModuleAnswersTheInquiry) {
  auto bus = canopen_client::Bus::create(sim::open_module_demo_driver());
  // No id is given here: the client has to find the module by asking the bus, and the check below
  // confirms which id it found.
  auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Inquire{}});
  ASSERT_TRUE(node) << fmt::format("{}", node.error());
  EXPECT_EQ((*node)->node_id(), 0x20);
  EXPECT_EQ((*node)->read_as<std::string>(0x1008, 0, 2s).value(), "QDR-450_CON");
}

}  // namespace
