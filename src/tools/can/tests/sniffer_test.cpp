#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "canopen_client/node.hpp"
#include "imgui_harness.hpp"
#include "sim/canopen_node.hpp"
#include "sim_bus.hpp"
#include "tools/can/canopen_sniffer.hpp"

namespace {

using canopen::CanOpenMessage;
using canopen::NodeMessage;
using drivers::CanFrame;
using peltagui::tools::can::SnifferEntry;
using peltagui::tools::can::SnifferState;
using peltagui::tools::can::testing::SimBus;
namespace can = peltagui::tools::can;
namespace chrono = std::chrono;

CanFrame numbered(std::uint32_t id, std::size_t n) {
  const std::uint8_t bytes[] = {static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
  return CanFrame::make(id, bytes);
}

std::size_t number_of(const SnifferEntry& entry) { return entry.frame.data[0] | std::size_t{entry.frame.data[1]} << 8; }

std::vector<CanFrame> numbered_frames(std::size_t count) {
  std::vector<CanFrame> frames;
  for (std::size_t i = 0; i < count; ++i) frames.push_back(numbered(0x181, i));
  return frames;
}

// Every text of the row drawn on the same line as `anchor`, left to right.
std::vector<std::string> row_of(const peltagui::testing::ImGuiHarness& ui, const peltagui::testing::DrawnText& anchor) {
  std::vector<peltagui::testing::DrawnText> row;
  for (const auto& text : ui.texts())
    if (text.min.y == anchor.min.y) row.push_back(text);
  std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.min.x < b.min.x; });
  std::vector<std::string> out;
  for (const auto& text : row) out.push_back(text.text);
  return out;
}

void draw_in_window(SnifferState& sniffer) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("sniffer", nullptr, ImGuiWindowFlags_NoDecoration);
  sniffer.show();
  ImGui::End();
}

const std::regex time_cell(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");

struct Sniffer : ::testing::Test {
  SimBus sim;
  SnifferState sniffer{sim.bus};
  peltagui::testing::ImGuiHarness ui;
  std::function<void()> draw = [this] { draw_in_window(sniffer); };
};

TEST_F(Sniffer, TwoHundredFiftyWaitingFramesEndAsTheLatest200) {
  sim.receive(numbered_frames(250));
  ASSERT_EQ(sniffer.waiting(), 250u);
  EXPECT_EQ(sniffer.collect(), 250u);
  EXPECT_EQ(sniffer.waiting(), 0u);
  const auto& entries = sniffer.entries();
  ASSERT_EQ(entries.size(), 200u);
  for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(number_of(entries[i]), 50 + i) << "entry " << i;
  EXPECT_FALSE(entries.back().sent);
  ASSERT_TRUE(entries.back().message);
  EXPECT_EQ(can::meaning_text(entries.back().message), "Node: 1 Pdo1 Produce F9 00");

  // Later frames push the oldest out, one for one.
  sim.receive(numbered_frames(3));
  EXPECT_EQ(sniffer.collect(), 3u);
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(number_of(entries[0]), 53u);
  EXPECT_EQ(number_of(entries.back()), 2u);
}

// The bus can carry far more frames than the window draws; one show must catch up with all of
// them, or the table shows old traffic as current and the listeners grow without bound.
TEST_F(Sniffer, OneShowEmptiesTwentyThousandWaitingFramesKeepingTheNewest200) {
  sim.receive(numbered_frames(20000));
  ASSERT_EQ(sniffer.waiting(), 20000u);
  ui.frame(draw);
  EXPECT_EQ(sniffer.waiting(), 0u);
  const auto& entries = sniffer.entries();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(number_of(entries[0]), 19800u);
  EXPECT_EQ(number_of(entries.back()), 19999u);
  // The view follows the newest row (scrolling takes effect from the next frame).
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Node: 1 Pdo1 Produce 1F 4E")) << ui.dump();
}

TEST_F(Sniffer, EachPassTakesOneSentThenOneReceivedFrame) {
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(sim.bus->send(CanOpenMessage::sync(static_cast<std::uint8_t>(i + 1))));
  sim.receive({numbered(0x181, 0), numbered(0x181, 1), numbered(0x181, 2), numbered(0x181, 3), numbered(0x181, 4)});
  ASSERT_EQ(sniffer.collect(), 8u);
  std::vector<std::string> order;
  const auto& entries = sniffer.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) order.push_back(can::meaning_text(entries[i].message));
  EXPECT_EQ(order, (std::vector<std::string>{"Sync 01", "Node: 1 Pdo1 Produce 00 00", "Sync 02",
                                             "Node: 1 Pdo1 Produce 01 00", "Sync 03", "Node: 1 Pdo1 Produce 02 00",
                                             "Node: 1 Pdo1 Produce 03 00", "Node: 1 Pdo1 Produce 04 00"}));
  EXPECT_TRUE(entries[0].sent);
  EXPECT_FALSE(entries[1].sent);
}

TEST_F(Sniffer, UndecodableFrameIsListedWithAnEmptyMeaning) {
  const std::uint8_t bytes[] = {0x01, 0xA0, 0xFF};
  sim.receive({CanFrame::make(0x7E6, bytes)});
  ui.frame(draw);
  ASSERT_EQ(sniffer.entries().size(), 1u);
  EXPECT_FALSE(sniffer.entries()[0].message);
  const auto id = ui.find("0x7E6");
  ASSERT_TRUE(id) << ui.dump();
  const auto row = row_of(ui, *id);
  ASSERT_EQ(row.size(), 4u) << "time, direction, identifier, data and no meaning:\n" << ui.dump();
  EXPECT_TRUE(std::regex_match(row[0], time_cell)) << row[0];
  EXPECT_EQ(row[1], "Rx");
  EXPECT_EQ(row[3], "01 A0 FF");  // each byte is followed by a space; the trailing one draws nothing
}

TEST_F(Sniffer, SdoUploadShowsTheRequestAsTxAndTheAnswerAsRx) {
  sim::CanOpenNode server(sim.wire, {.node_id = 5, .device_type = 0x00020192});
  auto node = canopen_client::Node::create(sim.bus, {canopen_client::NodeSelector::Id{5}});
  ASSERT_TRUE(node);
  auto value = (*node)->read(0x1000, 0, chrono::seconds(2));
  ASSERT_TRUE(value) << fmt::format("{}", value.error());
  ui.frame(draw);

  const auto request = ui.find("Node: 5 SdoRequest UploadInitiate { index: 4096, subindex: 0 }");
  ASSERT_TRUE(request) << ui.dump();
  const auto tx_row = row_of(ui, *request);
  ASSERT_EQ(tx_row.size(), 5u);
  EXPECT_EQ(tx_row[1], "Tx");
  EXPECT_EQ(tx_row[2], "0x605");
  EXPECT_EQ(tx_row[3], "40 00 10 00 00 00 00 00");

  const auto response = ui.find_containing("Node: 5 SdoResponse UploadInitiate");
  ASSERT_TRUE(response) << ui.dump();
  const auto rx_row = row_of(ui, *response);
  ASSERT_EQ(rx_row.size(), 5u);
  EXPECT_EQ(rx_row[1], "Rx");
  EXPECT_EQ(rx_row[2], "0x585");
  EXPECT_EQ(rx_row[3], "43 00 10 00 92 01 02 00");
  EXPECT_LT(request->min.y, response->min.y) << "oldest row first";
}

TEST(SnifferCells, IdentifierAndData) {
  EXPECT_EQ(can::identifier_text(0x005), "0x005");
  EXPECT_EQ(can::identifier_text(0x701), "0x701");
  EXPECT_EQ(can::identifier_text(0x7E6), "0x7E6");
  EXPECT_EQ(can::data_text(CanFrame{}), "");
  const std::uint8_t bytes[] = {0x01, 0xA0, 0x00};
  EXPECT_EQ(can::data_text(CanFrame::make(0x181, bytes)), "01 A0 00 ");
}

TEST(SnifferCells, TimeIsShownInLocalTimeWithMilliseconds) {
  using namespace std::chrono_literals;
  const auto utc = chrono::sys_days{chrono::year{2024} / 3 / 1} + 13h + 5min + 9s + 123ms;
  EXPECT_EQ(can::time_text({utc, 1h}), "2024-03-01 14:05:09.123");
  EXPECT_EQ(can::time_text({utc, -14h}), "2024-02-29 23:05:09.123");
  EXPECT_EQ(can::time_text({utc, 0s}), "2024-03-01 13:05:09.123");
}

TEST(SnifferCells, TakenTimesCarryTheLocalOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  ::tzset();
  const auto now = can::LocalTime::now();
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(now.utc_offset, chrono::hours(2));
  EXPECT_LE(chrono::abs(now.utc - chrono::floor<chrono::milliseconds>(chrono::system_clock::now())), chrono::seconds(5));
}

struct MeaningCase {
  const char* name;
  CanOpenMessage message;
  const char* text;
};

canopen::Pdo pdo(std::initializer_list<std::uint8_t> bytes) {
  return *canopen::Pdo::from_bytes(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

TEST(SnifferMeaning, EveryMessageKind) {
  using canopen::LssRequest;
  using canopen::LssResponse;
  using canopen::NmtCommand;
  using canopen::NmtState;
  const auto a0 = pdo({0x01, 0xA0});
  const MeaningCase cases[] = {
      {"nmt", CanOpenMessage::nmt(NmtCommand::StartNode, 5), "Nmt Order StartNode to 05"},
      {"nmt hex target", CanOpenMessage::nmt(NmtCommand::ResetCommunication, 0x7F),
       "Nmt Order ResetCommunication to 7F"},
      {"sync", CanOpenMessage::sync(0x2A), "Sync 2A"},
      {"time", CanOpenMessage::time({3723004, 1}),
       "Time TimeOfDay { days: 1, millis: 3723004 } (1984-01-02 01:02:03.004)"},
      {"lss request", CanOpenMessage::lss_request({LssRequest::SwitchModeSelectiveVendor{{1, 2, 3, 0xFA}}}),
       "LssRequest SwitchModeSelectiveVendor([1, 2, 3, FA])"},
      {"lss request word", CanOpenMessage::lss_request({LssRequest::ActivateBitTiming{1000}}),
       "LssRequest ActivateBitTiming(3E8)"},
      {"lss request flag", CanOpenMessage::lss_request({LssRequest::SwitchToConfiguration{true}}),
       "LssRequest SwitchToConfiguration(true)"},
      {"lss response", CanOpenMessage::lss_response({LssResponse::NodeId{0x7F}}), "LssResponse NodeId(7F)"},
      {"lss response pair", CanOpenMessage::lss_response({LssResponse::ConfigureNodeId{0, 0xFF}}),
       "LssResponse ConfigureNodeId(0, FF)"},
      {"emcy", CanOpenMessage::emcy(3, {0x8110, 1, {2, 3, 4, 5, 6}}),
       "Node: 3 Emcy Emcy { eec: 33040, er: 1, msef: [2, 3, 4, 5, 6] }"},
      {"pdo1 produce", CanOpenMessage::pdo<NodeMessage::Pdo1Produce>(16, a0), "Node: 16 Pdo1 Produce 01 A0"},
      {"pdo1 consume", CanOpenMessage::pdo<NodeMessage::Pdo1Consume>(16, a0), "Node: 16 Pdo1 Consume 01 A0"},
      {"pdo2 produce", CanOpenMessage::pdo<NodeMessage::Pdo2Produce>(16, a0), "Node: 16 Pdo2 Produce 01 A0"},
      {"pdo2 consume", CanOpenMessage::pdo<NodeMessage::Pdo2Consume>(16, a0), "Node: 16 Pdo2 Consume 01 A0"},
      {"pdo3 produce", CanOpenMessage::pdo<NodeMessage::Pdo3Produce>(16, a0), "Node: 16 Pdo3 Produce 01 A0"},
      {"pdo3 consume", CanOpenMessage::pdo<NodeMessage::Pdo3Consume>(16, a0), "Node: 16 Pdo3 Consume 01 A0"},
      {"pdo4 produce", CanOpenMessage::pdo<NodeMessage::Pdo4Produce>(16, a0), "Node: 16 Pdo4 Produce 01 A0"},
      {"pdo4 consume", CanOpenMessage::pdo<NodeMessage::Pdo4Consume>(16, a0), "Node: 16 Pdo4 Consume 01 A0"},
      {"empty pdo", CanOpenMessage::pdo<NodeMessage::Pdo1Produce>(1, pdo({})), "Node: 1 Pdo1 Produce"},
      {"full pdo", CanOpenMessage::pdo<NodeMessage::Pdo2Consume>(127, pdo({0, 1, 2, 3, 4, 5, 6, 0xFF})),
       "Node: 127 Pdo2 Consume 00 01 02 03 04 05 06 FF"},
      {"sdo request", CanOpenMessage::sdo_request(5, canopen::SdoRequest::upload(0x1000, 0)),
       "Node: 5 SdoRequest UploadInitiate { index: 4096, subindex: 0 }"},
      {"sdo response", CanOpenMessage::sdo_response(5, canopen::SdoResponse::abort(0x1018, 1, canopen::AbortCode::Kind::ObjectNotExists)),
       "Node: 5 SdoResponse Abort { index: 4120, subindex: 1, reason: ObjectNotExists }"},
      {"heartbeat", CanOpenMessage::heartbeat(5, NmtState::Operational), "Node: 5 Nmt Operational"},
      {"boot-up", CanOpenMessage::heartbeat(5, NmtState::BootUp), "Node: 5 Nmt BootUp"},
      {"stopped", CanOpenMessage::heartbeat(5, NmtState::Stopped), "Node: 5 Nmt Stopped"},
      {"pre-operational", CanOpenMessage::heartbeat(100, NmtState::PreOperational), "Node: 100 Nmt PreOperational"},
  };
  for (const auto& c : cases) {
    // Through the codec, as the sniffer sees it.
    const auto decoded = canopen::decode(canopen::encode(c.message));
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(can::meaning_text(*decoded), c.text) << c.name;
  }
  EXPECT_EQ(can::meaning_text(std::optional<CanOpenMessage>{}), "");
}

}  // namespace
