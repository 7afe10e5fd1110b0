/*
 * Exercises the simulated CANopen node over an in-memory bus, and its object dictionary directly.
 * Most tests follow one pattern: `Wire` attaches to a new bus, a node is built on the same bus,
 * and raw frames or encoded messages go out while the answers are picked by identifier. The wire
 * has to attach before the node is built, or it would miss the boot-up message. Node state that no
 * frame reports is polled in short sleeps with an upper bound, so a failure ends the wait instead
 * of hanging the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim/canopen_node.hpp"

namespace sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using canopen::CanOpenMessage;
using Kind = canopen::AbortCode::Kind;

// A test's own attachment: sends messages and waits for the node's answers.
struct Wire {
  std::shared_ptr<BusPort> port;
  // value() throws if the message cannot be encoded, so a badly built message fails the test at
  // once instead of sending nothing.
  void send(const CanOpenMessage& m) const { port->send(canopen::encode(m).value()); }
  void send_raw(std::uint32_t id, std::vector<std::uint8_t> bytes) const { port->send(drivers::CanFrame::make(id, bytes)); }
  // The next frame with this identifier within a second.
  std::optional<drivers::CanFrame> next(std::uint32_t id) const {
    // One deadline covers the whole search, so other traffic cannot extend it. Frames with other
    // identifiers are taken off the queue and dropped, so a test has to ask for messages in the
    // order they arrive.
    const auto deadline = Clock::now() + 1s;
    while (auto f = port->receive_until(deadline))
      if (f->id == id) return f;
    return std::nullopt;
  }
  canopen::SdoResponse sdo(std::uint8_t node, const canopen::SdoRequest& request) const {
    send(CanOpenMessage::sdo_request(node, request));
    // SDO answers come on 0x580 plus the node id, 0x586 for node 6. A second of silence turns into
    // an empty Raw response, which the stopped-node test takes as proof that nothing was answered.
    const auto f = next(0x580U + node);
    if (!f) return canopen::SdoResponse{canopen::SdoResponse::Raw{}};
    return canopen::decode_response(std::span<const std::uint8_t, 8>(f->data));
  }
};

TEST(ObjectDictionary, AccessRulesAndHooks) {
  ObjectDictionary od;
  std::atomic<std::uint32_t> live{41};
  // The stored value is empty and the hook counts up before it answers, so reading 42 from a start
  // of 41 shows that the hook ran exactly once and supplied the data.
  od.add(0x2000, 0, DataType::U32, Access::ReadOnly, {}, {.on_read = [&] { return tl::expected<Bytes, canopen::AbortCode>(le_bytes<std::uint32_t>(++live)); }});
  od.add(0x2001, 1, DataType::U16, Access::ReadWrite, le_bytes<std::uint16_t>(5),
         {.on_write = [](std::span<const std::uint8_t> d) -> tl::expected<void, canopen::AbortCode> {
           // The hook reads the second byte, so it depends on the length check running first: the
           // one-byte case below has to be refused before it gets here.
           if (d[1] != 0) return tl::unexpected(canopen::AbortCode(Kind::ValueTooHigh));
           return {};
         }});
  od.add(0x2002, 0, DataType::U8, Access::WriteOnly);
  od.add(0x2003, 0, DataType::VisibleString, Access::Const, text_bytes("v1"));

  EXPECT_EQ(od.read(0x2000, 0).value(), le_bytes<std::uint32_t>(42));
  struct Case {
    std::uint16_t index;
    std::uint8_t subindex;
    Bytes data;
    std::optional<Kind> write_error;
  };
  // The cases run in order on one dictionary. For 0x2001 sub 1, {1, 1} reaches the hook and is
  // refused for its high byte, then {9, 0} is accepted and replaces the initial 5.
  const Case cases[] = {
      {0x3000, 0, {1}, Kind::ObjectNotExists},     {0x2001, 2, {1}, Kind::SubindexNotExists},
      {0x2000, 0, {1, 2, 3, 4}, Kind::AttemptWriteReadOnly}, {0x2003, 0, {1}, Kind::AttemptWriteReadOnly},
      {0x2001, 1, {1}, Kind::DataLengthTooLow},    {0x2001, 1, {1, 0, 0}, Kind::DataLengthTooHigh},
      {0x2001, 1, {1, 1}, Kind::ValueTooHigh},     {0x2001, 1, {9, 0}, std::nullopt},
      {0x2002, 0, {3}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:04X}sub{}", c.index, c.subindex));
    auto result = od.write(c.index, c.subindex, c.data);
    if (c.write_error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), canopen::AbortCode(*c.write_error));
    } else {
      EXPECT_TRUE(result);
    }
  }
  EXPECT_EQ(od.value(0x2001, 1), (Bytes{9, 0}));  // the refused write stored nothing
  EXPECT_EQ(od.read(0x2002, 0).error(), canopen::AbortCode(Kind::AttemptReadWriteOnly));
  EXPECT_EQ(od.read(0x3000, 0).error(), canopen::AbortCode(Kind::ObjectNotExists));
  EXPECT_EQ(od.read(0x2001, 7).error(), canopen::AbortCode(Kind::SubindexNotExists));
}

TEST(CanOpenNode, BootUpNmtAndHeartbeat) {
  auto bus = std::make_shared<VirtualBus>();
  Wire wire{bus->attach()};
  CanOpenNode node(bus, {.node_id = 7, .heartbeat_ms = 10});
  // Boot-up and heartbeat share the identifier 0x700 plus the node id, here 0x707, and differ only
  // in the state byte.
  EXPECT_EQ(wire.next(0x707)->data[0], 0x00);  // boot-up
  EXPECT_EQ(wire.next(0x707)->data[0], 0x7F);  // heartbeat, pre-operational
  struct Step {
    std::vector<std::uint8_t> nmt;
    std::uint8_t state;
  };
  // Each NMT command is a command byte and a target node. Target 0 addresses all nodes, so the
  // stop reaches node 7; target 8 is another node, so the start leaves node 7 at 0x7F. The reset,
  // 0x81, shows up as a new boot-up message with state 0x00.
  const Step steps[] = {{{0x01, 7}, 0x05}, {{0x02, 0}, 0x04}, {{0x80, 7}, 0x7F}, {{0x01, 8}, 0x7F}, {{0x81, 7}, 0x00}};
  for (const auto& step : steps) {
    wire.send_raw(0x000, step.nmt);
    // The first heartbeat after the command may have left before it was handled.
    std::optional<drivers::CanFrame> f;
    // Looks at up to three frames, which leaves room for heartbeats queued before the command took
    // effect.
    for (int i = 0; i < 3 && (!f || f->data[0] != step.state); ++i) f = wire.next(0x707);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data[0], step.state) << "after NMT " << int(step.nmt[0]);
  }
}

TEST(CanOpenNode, StoppedNodeServesNoSdoAndSendsNoPdo) {
  auto bus = std::make_shared<VirtualBus>();
  Wire wire{bus->attach()};
  CanOpenNode node(bus, {.node_id = 3});
  EXPECT_TRUE(wire.sdo(3, canopen::SdoRequest::upload(0x1000, 0)).is<canopen::SdoResponse::UploadInitiate>());
  EXPECT_FALSE(node.send_pdo(1, std::vector<std::uint8_t>{1}));  // pre-operational
  wire.send(CanOpenMessage::nmt(canopen::NmtCommand::StopNode, 3));
  // Polls for about a second at most; asking by SDO before the node has stopped could still get an
  // answer.
  for (int i = 0; i < 1000 && node.state() != canopen::NmtState::Stopped; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(wire.sdo(3, canopen::SdoRequest::upload(0x1000, 0)).is<canopen::SdoResponse::Raw>());  // no answer
}

TEST(CanOpenNode, LssGivesAnUnconfiguredNodeItsId) {
  auto bus = std::make_shared<VirtualBus>();
  Wire wire{bus->attach()};
  // 0xFF marks a node without an id. The four identity numbers are what the selective switch
  // commands below have to match, one per command.
  CanOpenNode node(bus, {.node_id = 0xFF, .identity = {1, 2, 3, 4}});
  using R = canopen::LssRequest;
  wire.send(CanOpenMessage::lss_request({R::IdentifyNonConfigured{}}));
  EXPECT_EQ(wire.next(0x7E4)->data[0], 0x50);
  wire.send(CanOpenMessage::lss_request({R::SwitchModeSelectiveVendor{{1, 0, 0, 0}}}));
  wire.send(CanOpenMessage::lss_request({R::SwitchModeSelectiveProductCode{{2, 0, 0, 0}}}));
  wire.send(CanOpenMessage::lss_request({R::SwitchModeSelectiveRevision{{3, 0, 0, 0}}}));
  wire.send(CanOpenMessage::lss_request({R::SwitchModeSelectiveSerial{{4, 0, 0, 0}}}));
  // The first three selective commands get no answer; the node replies with 0x44 once the serial
  // number completes the match.
  EXPECT_EQ(wire.next(0x7E4)->data[0], 0x44);
  // 0x80 is 128, one above the highest CANopen node id, 127. Byte 1 of the answer is the error
  // code: 1 here, 0 for the accepted 0x21.
  wire.send(CanOpenMessage::lss_request({R::ConfigureNodeId{0x80}}));  // out of range
  EXPECT_EQ(wire.next(0x7E4)->data[1], 1);
  wire.send(CanOpenMessage::lss_request({R::ConfigureNodeId{0x21}}));
  EXPECT_EQ(wire.next(0x7E4)->data[1], 0);
  // Leaving configuration mode puts the new id to use: the boot-up message comes on 0x700 + 0x21 =
  // 0x721.
  wire.send(CanOpenMessage::lss_request({R::SwitchToConfiguration{false}}));
  EXPECT_EQ(wire.next(0x721)->data[0], 0x00);  // boots with its new id
  EXPECT_EQ(node.node_id(), 0x21);
}

TEST(CanOpenNode, PeriodicPdosOnlyWhileOperationalAndHookSeesReceivePdos) {
  auto bus = std::make_shared<VirtualBus>();
  Wire wire{bus->attach()};
  CanOpenNode node(bus, {.node_id = 4});
  std::atomic<int> rpdos{0};
  // The counter is atomic because the hook may run on a different thread from the test.
  node.set_message_hook([&](const CanOpenMessage& m) {
    if (m.node_message<canopen::NodeMessage::Pdo1Consume>(4) != nullptr) ++rpdos;
  });
  node.add_periodic_pdo(2, 5ms, [] { return Bytes{0xAB}; });
  // 30 ms covers several of the 5 ms periods, so a PDO sent too early would be seen. PDO 2 of node
  // 4 uses 0x280 + 4 = 0x284.
  const auto quiet_until = Clock::now() + 30ms;
  while (auto f = wire.port->receive_until(quiet_until)) EXPECT_NE(f->id, 0x284U) << "PDO while pre-operational";
  wire.send(CanOpenMessage::nmt(canopen::NmtCommand::StartNode, 4));
  const auto pdo = wire.next(0x284);
  ASSERT_TRUE(pdo);
  EXPECT_EQ(pdo->data[0], 0xAB);
  wire.send(CanOpenMessage::pdo<canopen::NodeMessage::Pdo1Consume>(4, canopen::Pdo::from_bytes(std::vector<std::uint8_t>{1}).value()));
  for (int i = 0; i < 1000 && rpdos == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rpdos.load(), 1);
}

TEST(CanOpenNode, SdoServerChecksTheClientsToggle) {
  auto bus = std::make_shared<VirtualBus>();
  Wire wire{bus->attach()};
  CanOpenNode node(bus, {.node_id = 6});
  // Twenty bytes do not fit the four of an expedited transfer, so the upload below has to be
  // segmented and stays open after its first answer.
  node.dictionary().add(0x2000, 0, DataType::Domain, Access::ReadWrite, Bytes(20, 1));
  using Q = canopen::SdoRequest;
  ASSERT_TRUE(wire.sdo(6, Q::upload(0x2000, 0)).is<canopen::SdoResponse::UploadInitiate>());
  // The first segment of a transfer has toggle false, so true is refused. The abort names the
  // object of the open transfer and closes it.
  EXPECT_EQ(wire.sdo(6, Q::upload_segment(true)), canopen::SdoResponse::abort(0x2000, 0, Kind::ToggleBit));
  ASSERT_TRUE(wire.sdo(6, Q::download_segmented(0x2000, 0, 8)).is<canopen::SdoResponse::DownloadInitiate>());
  // Seven of the eight announced bytes. The next segment should carry toggle true; sending false
  // again aborts the download, and the bytes received so far are never stored.
  ASSERT_TRUE(wire.sdo(6, Q::download_segment(false, std::vector<std::uint8_t>(7, 2), false))
                  .is<canopen::SdoResponse::DownloadSegment>());
  EXPECT_EQ(wire.sdo(6, Q::download_segment(false, std::vector<std::uint8_t>{2}, true)),
            canopen::SdoResponse::abort(0x2000, 0, Kind::ToggleBit));
  EXPECT_EQ(node.dictionary().value(0x2000, 0), Bytes(20, 1));  // unchanged
  // With no transfer open, a segment request has no object to name, so the abort carries index 0
  // and subindex 0.
  EXPECT_EQ(wire.sdo(6, Q::upload_segment(false)), canopen::SdoResponse::abort(0, 0, Kind::CommandSpecifier));
}

TEST(CanOpenNode, ServerTimeOutAbortsAnOpenTransferAndAClientAbortClosesIt) {
  auto bus = std::make_shared<VirtualBus>();
  Wire wire{bus->attach()};
  CanOpenNode node(bus, {.node_id = 6});
  node.dictionary().add(0x2000, 0, DataType::Domain, Access::ReadWrite, Bytes(20, 1));
  node.set_server_timeout(50ms);
  using Q = canopen::SdoRequest;
  // Left open: the server gives up by itself.
  ASSERT_TRUE(wire.sdo(6, Q::upload(0x2000, 0)).is<canopen::SdoResponse::UploadInitiate>());
  // Nothing is sent in between: this frame is the abort that the server issues by itself after 50
  // ms.
  const auto late = wire.next(0x586);
  ASSERT_TRUE(late);
  EXPECT_EQ(canopen::decode_response(std::span<const std::uint8_t, 8>(late->data)),
            canopen::SdoResponse::abort(0x2000, 0, Kind::SDOTimeout));
  // Closed by the client: nothing more, and the transfer is gone.
  ASSERT_TRUE(wire.sdo(6, Q::download_segmented(0x2000, 0, 8)).is<canopen::SdoResponse::DownloadInitiate>());
  wire.send(CanOpenMessage::sdo_request(6, Q::abort(0x2000, 0, Kind::SDOTimeout)));
  // Waits four times the server timeout and accepts no frame of any identifier, so a late time-out
  // abort would fail here.
  EXPECT_FALSE(wire.port->receive_until(Clock::now() + 200ms));
  EXPECT_EQ(wire.sdo(6, Q::download_segment(false, std::vector<std::uint8_t>(7, 2), false)),
            canopen::SdoResponse::abort(0, 0, Kind::CommandSpecifier));
  // Only the abort sent by the client is listed; the aborts the server sent itself are not.
  ASSERT_EQ(node.aborts_received().size(), 1U);
  EXPECT_EQ(node.aborts_received()[0].reason, canopen::AbortCode(Kind::SDOTimeout));
}

TEST(CanOpenNode, EmptyValuesBothWays) {
  auto bus = std::make_shared<VirtualBus>();
  Wire wire{bus->attach()};
  CanOpenNode node(bus, {.node_id = 6});
  // Starts with a non-empty value, so that reading it back as empty shows the download took
  // effect.
  node.dictionary().add(0x2000, 0, DataType::VisibleString, Access::ReadWrite, text_bytes("old"));
  using Q = canopen::SdoRequest;
  using R = canopen::SdoResponse;
  // Written: a segmented download of size 0 with one last segment without data.
  ASSERT_EQ(wire.sdo(6, Q::download_segmented(0x2000, 0, 0)), R::download_initiate(0x2000, 0));
  EXPECT_EQ(wire.sdo(6, Q::download_segment(false, {}, true)), R::download_segment(false));
  EXPECT_EQ(node.dictionary().value(0x2000, 0), Bytes{});
  // Read: announced as 0 bytes (sized) or not at all (unsized), then one empty last segment.
  EXPECT_EQ(wire.sdo(6, Q::upload(0x2000, 0)), R::upload_segmented(0x2000, 0, 0));
  // On the answering side the last argument is false for the final segment, whereas
  // Q::download_segment takes true for it.
  EXPECT_EQ(wire.sdo(6, Q::upload_segment(false)), R::upload_segment(false, {}, false));
  node.set_upload_size_indicated(false);
  EXPECT_EQ(wire.sdo(6, Q::upload(0x2000, 0)),
            (R{R::UploadInitiate{0x2000, 0, {canopen::Transmission::SegmentedUnsized{}}}}));
  EXPECT_EQ(wire.sdo(6, Q::upload_segment(false)), R::upload_segment(false, {}, false));
}

}  // namespace
}  // namespace sim
