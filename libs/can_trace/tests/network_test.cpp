/*
 * Feeds decoded messages with chosen times into NetworkView and checks what it keeps for a node:
 * state, heartbeat period, frame counts and last emergency. The view has no clock of its own; the
 * current time is passed in when asking whether a heartbeat is lost. Messages are added in time
 * order, since the period comes from the gap between heartbeats.
 */
#include <gtest/gtest.h>

#include <vector>

#include "can_trace/network.hpp"

namespace {

using canopen::CanOpenMessage;
using canopen::NmtState;
using can_trace::NetworkView;
using can_trace::TraceTime;
using namespace std::chrono_literals;

TraceTime network_at_ms(int ms) { return TraceTime{std::chrono::milliseconds(ms)}; }

TEST(NetworkView, HeartbeatIsLostAfterTwoAndAHalfPeriods) {
  NetworkView network;
  network.add(network_at_ms(0), CanOpenMessage::heartbeat(5, NmtState::BootUp));
  network.add(network_at_ms(50), CanOpenMessage::heartbeat(5, NmtState::PreOperational));  // not a period
  network.add(network_at_ms(150), CanOpenMessage::heartbeat(5, NmtState::Operational));
  network.add(network_at_ms(250), CanOpenMessage::heartbeat(5, NmtState::Operational));
  const auto& node = network.nodes().at(5);
  EXPECT_EQ(node.state, NmtState::Operational);
  // The period is the 100 ms between heartbeats, not the 50 ms after the boot-up message.
  EXPECT_EQ(node.heartbeat_period, 100ms);
  struct Case {
    int now_ms;
    bool lost;
  };
  // The last heartbeat came at 250 ms and the limit is 2.5 x 100 ms, so the node is lost after 500
  // ms. Exactly 500 still counts as in time.
  for (const auto& c : {Case{250, false}, Case{400, false}, Case{500, false}, Case{501, true}, Case{5000, true}})
    EXPECT_EQ(network.heartbeat_lost(node, network_at_ms(c.now_ms)), c.lost) << c.now_ms;
  EXPECT_EQ(NetworkView::since_heartbeat(node, network_at_ms(400)), 150ms);
  // A boot-up starts the period again: nothing is lost until two heartbeats have come.
  network.add(network_at_ms(6000), CanOpenMessage::heartbeat(5, NmtState::BootUp));
  // 54 s have passed since the boot-up, yet with no period known there is no limit to exceed.
  EXPECT_FALSE(network.heartbeat_lost(network.nodes().at(5), network_at_ms(60000)));
}

TEST(NetworkView, CountsFramesByDirectionAndKeepsTheLastEmergency) {
  NetworkView network;
  const std::uint8_t one[] = {1};
  network.add(network_at_ms(0), CanOpenMessage::nmt(canopen::NmtCommand::StartNode, 16));
  network.add(network_at_ms(0), CanOpenMessage::nmt(canopen::NmtCommand::StartNode, 0));  // all nodes: nobody's
  network.add(network_at_ms(1), CanOpenMessage::sdo_request(16, canopen::SdoRequest::upload(0x1000, 0)));
  network.add(network_at_ms(2), CanOpenMessage::pdo<canopen::NodeMessage::Pdo1Consume>(16, *canopen::Pdo::from_bytes(one)));
  network.add(network_at_ms(3), CanOpenMessage::pdo<canopen::NodeMessage::Pdo1Produce>(16, *canopen::Pdo::from_bytes(one)));
  network.add(network_at_ms(4), CanOpenMessage::emcy(16, canopen::Emcy{0x3210, 0x05, {}}));
  network.add(network_at_ms(5), CanOpenMessage::emcy(16, canopen::Emcy{0x8130, 0x11, {}}));
  network.add(network_at_ms(6), CanOpenMessage::sync(1));
  // Neither the start command to all nodes nor the SYNC makes an entry, so node 16 stands alone.
  ASSERT_EQ(network.nodes().size(), 1u);
  const auto& node = network.nodes().at(16);
  // To the node go the start command, the SDO request and the PDO it consumes; from it come the
  // PDO it produces and two emergencies.
  EXPECT_EQ(node.frames_to, 3u);
  EXPECT_EQ(node.frames_from, 3u);
  ASSERT_TRUE(node.last_emcy);
  EXPECT_EQ(node.last_emcy->eec, 0x8130);
  EXPECT_EQ(node.last_emcy_time, network_at_ms(5));
  // A start command was seen, but it does not set the state: no heartbeat has confirmed it.
  EXPECT_FALSE(node.state);
  EXPECT_FALSE(network.heartbeat_lost(node, network_at_ms(100000)));  // never had a heartbeat
}

}  // namespace
