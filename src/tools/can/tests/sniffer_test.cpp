#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "can_trace/filter.hpp"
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

// A new filter chooses the rows again from the frames already taken: the rows are the newest 200
// that pass, whatever filter was in force when they came, and frames taken while paused stay out.
TEST_F(Sniffer, ANewFilterChoosesTheRowsFromTheFramesAlreadyTaken) {
  // 300 frames of node 1, numbered 0..299, with a frame of node 2 after every tenth one.
  std::vector<CanFrame> frames;
  for (std::size_t i = 0; i < 300; ++i) {
    frames.push_back(numbered(0x181, i));
    if (i % 10 == 0) frames.push_back(numbered(0x182, i));
  }
  sim.receive(frames);
  sniffer.collect();
  sniffer.set_paused(true);
  sim.receive({numbered(0x182, 1000), numbered(0x181, 1000)});
  sniffer.collect();

  struct Case {
    const char* filter;
    std::uint32_t id;  // every row has it; 0: node 1 and node 2 mixed
    std::size_t first, last, rows;
  };
  const Case cases[] = {
      {"node=2", 0x182, 0, 290, 30},    // all 30 of node 2, the paused one left out
      {"node=1", 0x181, 100, 299, 200}, // the newest 200 of node 1
      {"id=0x182-0x7FF", 0x182, 0, 290, 30},
      {"", 0, 118, 299, 200},           // both nodes again: 182 of node 1 and 18 of node 2
  };
  for (const auto& c : cases) {
    sniffer.set_filter(can_trace::parse_filter(c.filter).value());
    const auto& entries = sniffer.entries();
    ASSERT_EQ(entries.size(), c.rows) << c.filter;
    EXPECT_EQ(number_of(entries[0]), c.first) << c.filter;
    EXPECT_EQ(number_of(entries.back()), c.last) << c.filter;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (c.id != 0) {
        ASSERT_EQ(entries[i].frame.id, c.id) << c.filter << " row " << i;
      }
      ASSERT_TRUE(entries[i].message) << "rows chosen again are decoded";
      if (i > 0) {
        ASSERT_LE(number_of(entries[i - 1]), number_of(entries[i])) << c.filter << " row " << i;
      }
    }
  }

  // Resumed, frames pass the filter in force as they come, after the rows chosen again.
  sniffer.set_filter(can_trace::parse_filter("node=2").value());
  sniffer.set_paused(false);
  sim.receive({numbered(0x181, 2000), numbered(0x182, 2000)});
  sniffer.collect();
  ASSERT_EQ(sniffer.entries().size(), 32u);
  EXPECT_EQ(sniffer.entries()[30].not_shown, 2u) << "the mark of the two frames taken while paused";
  EXPECT_EQ(number_of(sniffer.entries().back()), 2000u);
  EXPECT_EQ(sniffer.entries().back().frame.id, 0x182u);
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
  const auto row = ui.row_of(*id);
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
  const auto tx_row = ui.row_of(*request);
  ASSERT_EQ(tx_row.size(), 5u);
  EXPECT_EQ(tx_row[1], "Tx");
  EXPECT_EQ(tx_row[2], "0x605");
  EXPECT_EQ(tx_row[3], "40 00 10 00 00 00 00 00");

  const auto response = ui.find_containing("Node: 5 SdoResponse UploadInitiate");
  ASSERT_TRUE(response) << ui.dump();
  const auto rx_row = ui.row_of(*response);
  ASSERT_EQ(rx_row.size(), 5u);
  EXPECT_EQ(rx_row[1], "Rx");
  EXPECT_EQ(rx_row[2], "0x585");
  EXPECT_EQ(rx_row[3], "43 00 10 00 92 01 02 00");
  EXPECT_LT(request->min.y, response->min.y) << "oldest row first";
}

}  // namespace

namespace {

// Each window of the meter becomes a sample of the bus's load and frames per second, and of each
// node's frames per second (frames from and to it over the time that really passed).
TEST(TrafficHistory, EachWindowIsASampleOfTheBusAndOfEveryNode) {
  const auto start = can::TrafficAnalysis::Clock::now();
  can::TrafficAnalysis analysis(250000, start);
  const auto add = [&](std::uint32_t id, std::size_t count, bool sent) {
    const auto frame = CanFrame::make(id, std::vector<std::uint8_t>(8, 0x11));
    for (std::size_t i = 0; i < count; ++i)
      analysis.add(frame, canopen::decode(frame).value(), sent, chrono::floor<chrono::microseconds>(chrono::system_clock::now()));
  };
  add(0x185, 30, false);  // node 5's first transmit PDO
  add(0x206, 10, true);   // node 6's first receive PDO, sent by the tool
  EXPECT_FALSE(analysis.update(start + chrono::milliseconds(500))) << "the window is not over";
  ASSERT_TRUE(analysis.update(start + chrono::seconds(1)));
  add(0x185, 12, false);
  ASSERT_TRUE(analysis.update(start + chrono::seconds(3)));  // a window of two seconds

  const auto means = [&](const char* key) {
    std::vector<double> out;
    const auto series = analysis.history.series(key);
    for (const auto& p : series->points) out.push_back(p.mean);
    return out;
  };
  EXPECT_EQ(means("bus/frames"), (std::vector<double>{40, 6}));
  EXPECT_EQ(means("node/5"), (std::vector<double>{30, 6}));
  EXPECT_EQ(means("node/6"), (std::vector<double>{10, 0}));
  const auto load = means("bus/load");
  ASSERT_EQ(load.size(), 2U);
  EXPECT_NEAR(load[0], 40 * 135 * 100.0 / 250000, 1e-9);  // an 8-byte frame is 135 bits
  EXPECT_NEAR(load[1], 6 * 135 * 100.0 / 250000, 1e-9);
  EXPECT_NEAR(analysis.history.series("bus/load")->points[1].t, 3.0, 1e-9) << "at the window's end";
}

}  // namespace
