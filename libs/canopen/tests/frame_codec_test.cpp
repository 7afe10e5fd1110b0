/*
 * Checks the translation between CAN frames and CANopen messages in both directions, mostly
 * through tables of cases. A decode case turns an identifier and bytes into a frame, decodes it
 * and compares the debug text of the message or error, so these cases also depend on the
 * formatters. An encode case goes the other way and compares identifier, payload and padding.
 * Separate tests cover what a table cannot express: a frame with a broken length, typed access to
 * a decoded message, raw SDO bytes that differ from the decoded part, and the conversion of a time
 * of day to a calendar date.
 */
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canopen/message.hpp"

namespace canopen {
namespace {

drivers::CanFrame frame(std::uint32_t id, std::vector<std::uint8_t> bytes) {
  return drivers::CanFrame::make(id, bytes);
}

// The debug form of what decode gives: the message, or the error.
std::string decoded_text(const drivers::CanFrame& f) {
  // Success and failure share one string form, so a single table can hold both. The "error "
  // prefix keeps an error from being mistaken for a message.
  const auto r = decode(f);
  return r ? fmt::format("{}", *r) : fmt::format("error {}", r.error());
}

struct DecodeCase {
  const char* what;
  std::uint32_t id;
  std::vector<std::uint8_t> bytes;
  std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and names the case by its
// description instead of dumping the bytes of the struct. It has to stay in the namespace of the
// struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

// The parameterised cases run under prefixed suite names such as Nmt/Decode, which keeps them
// apart from the plain Decode tests further down.
class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheMessageOrTheError) {
  const auto& c = GetParam();
  EXPECT_EQ(decoded_text(frame(c.id, c.bytes)), c.expected) << c.what;
}

// Bits 7 to 10 of the identifier select the function and the low 7 bits carry the node, so 0x705
// is a heartbeat from node 5. For an NMT command the node comes from the second byte instead, and
// 0x07F decodes like 0x000. The bytes 0x03, 0x00 are wrong in both places and fix the order of the
// checks: the command error wins. A heartbeat state is matched as a whole byte, so 0x85 is refused
// and not read as 0x05 with a flag.
INSTANTIATE_TEST_SUITE_P(
    Nmt, Decode,
    testing::Values(
        DecodeCase{"start node 5", 0x000, {0x01, 0x05}, "Broadcast(Nmt { command: StartNode, node_id: 5 })"},
        DecodeCase{"low identifier bits ignored", 0x07F, {0x01, 0x05}, "Broadcast(Nmt { command: StartNode, node_id: 5 })"},
        DecodeCase{"reset communication", 0x000, {0x82, 0x7F}, "Broadcast(Nmt { command: ResetCommunication, node_id: 127 })"},
        DecodeCase{"all nodes refused", 0x000, {0x01, 0x00}, "error NmtInvalidNodeId(0)"},
        DecodeCase{"node above 127", 0x000, {0x01, 0x80}, "error NmtInvalidNodeId(128)"},
        DecodeCase{"unknown command", 0x000, {0x03, 0x05}, "error InvalidNmtRequest(3)"},
        DecodeCase{"command checked before node", 0x000, {0x03, 0x00}, "error InvalidNmtRequest(3)"},
        DecodeCase{"three bytes", 0x000, {0x01, 0x05, 0x00}, "error NmtInvalidSize"},
        DecodeCase{"heartbeat", 0x705, {0x05}, "Node { node_id: 5, message: NmtState(Operational) }"},
        DecodeCase{"boot-up", 0x77F, {0x00}, "Node { node_id: 127, message: NmtState(BootUp) }"},
        DecodeCase{"guarding toggle bit", 0x705, {0x85}, "error NmtInvalidState(133)"},
        DecodeCase{"heartbeat of two bytes", 0x705, {0x05, 0x00}, "error NmtInvalidSize"},
        DecodeCase{"empty heartbeat", 0x705, {}, "error NmtInvalidSize"}));

// Identifiers 0x080 and 0x081 share a function code: node 0 means sync, node 1 an emergency from
// that node. Time values are little-endian, so 00 5C 26 05 is 0x05265C00, or 86400000 ms, and 0A
// 00 is day 10. A full day of milliseconds is accepted, since the limit tested is the 28-bit
// width: 0x0FFFFFFF passes, while 0x10000000 is refused instead of being masked.
INSTANTIATE_TEST_SUITE_P(
    SyncEmcyTime, Decode,
    testing::Values(
        DecodeCase{"sync without counter", 0x080, {}, "error InvalidSyncLength"},
        DecodeCase{"sync counter zero", 0x080, {0x00}, "error SyncValueZero"},
        DecodeCase{"sync 42", 0x080, {0x2A}, "Broadcast(Sync(42))"},
        DecodeCase{"sync of two bytes", 0x080, {0x2A, 0x00}, "error InvalidSyncLength"},
        DecodeCase{"emcy of 7 bytes", 0x081, {1, 2, 3, 4, 5, 6, 7}, "error InvalidTimeOfDayLength"},
        DecodeCase{"emcy", 0x081, {0x10, 0x81, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06},
                   "Node { node_id: 1, message: Emcy(Emcy { eec: 33040, er: 1, msef: [2, 3, 4, 5, 6] }) }"},
        DecodeCase{"time millis above 28 bits", 0x100, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00}, "error InvalidTimeOfDayLengthMs"},
        DecodeCase{"time of a full day", 0x100, {0x00, 0x5C, 0x26, 0x05, 0x0A, 0x00},
                   "Broadcast(Time(TimeOfDay { days: 10, millis: 86400000 }))"},
        DecodeCase{"time on a node identifier", 0x17F, {0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF},
                   "Broadcast(Time(TimeOfDay { days: 65535, millis: 268435455 }))"},
        DecodeCase{"time of 5 bytes", 0x100, {0, 0, 0, 0, 0}, "error InvalidTimeOfDayLength"}));

// Requests use 0x7E5 and responses 0x7E4, each with its own set of codes, so 0x44 is refused on
// the first and 0x04 on the second. Multi-byte numbers are low byte first (E8 03 is 1000), but
// four-byte identity fields stay as bytes in frame order. The switch flag is true for 7 as well as
// for 1.
INSTANTIATE_TEST_SUITE_P(
    Lss, Decode,
    testing::Values(
        DecodeCase{"selective product code", 0x7E5, {0x41, 1, 2, 3, 4, 0, 0, 0},
                   "Broadcast(LssRequest(SwitchModeSelectiveProductCode([1, 2, 3, 4])))"},
        DecodeCase{"activate bit timing", 0x7E5, {0x15, 0xE8, 0x03, 0, 0, 0, 0, 0},
                   "Broadcast(LssRequest(ActivateBitTiming(1000)))"},
        DecodeCase{"switch with byte 1 of 7", 0x7E5, {0x04, 0x07, 0, 0, 0, 0, 0, 0},
                   "Broadcast(LssRequest(SwitchToConfiguration(true)))"},
        DecodeCase{"inquire node id, filler ignored", 0x7E5, {0x5E, 9, 9, 9, 9, 9, 9, 9},
                   "Broadcast(LssRequest(InquireNodeId))"},
        DecodeCase{"response code on the request identifier", 0x7E5, {0x44, 0, 0, 0, 0, 0, 0, 0},
                   "error InvalidLssCode(68)"},
        DecodeCase{"node id answer", 0x7E4, {0x5E, 0x05, 0, 0, 0, 0, 0, 0}, "Broadcast(LssResponse(NodeId(5)))"},
        DecodeCase{"configure node id answer", 0x7E4, {0x11, 0x01, 0x02, 0, 0, 0, 0, 0},
                   "Broadcast(LssResponse(ConfigureNodeId(1, 2)))"},
        DecodeCase{"serial number answer", 0x7E4, {0x5D, 0x78, 0x56, 0x34, 0x12, 0, 0, 0},
                   "Broadcast(LssResponse(SerialNumber([120, 86, 52, 18])))"},
        DecodeCase{"response of 7 bytes", 0x7E4, {0x5E, 0, 0, 0, 0, 0, 0}, "error InvalidLssSize"},
        DecodeCase{"unknown response code", 0x7E4, {0x99, 0, 0, 0, 0, 0, 0, 0}, "error InvalidLssCode(153)"},
        DecodeCase{"request code on the response identifier", 0x7E4, {0x04, 1, 0, 0, 0, 0, 0, 0},
                   "error InvalidLssCode(4)"}));

// Identifier 0x190 splits into function code 3 and node 0x10, which is 16. A short PDO is padded
// with zeros, and len tells real bytes from padding. In the SDO answer, command 0x4B marks two of
// the four data bytes as unused, which gives Some(2). An SDO request that cannot be decoded still
// yields a message, with Raw beside its bytes, whereas a wrong frame size is an error. The low 11
// bits of 0x18FF0185 are 0x185, which as a standard identifier would be a PDO from node 5.
INSTANTIATE_TEST_SUITE_P(
    PdoSdoAndInvalid, Decode,
    testing::Values(
        DecodeCase{"tpdo1 of node 16", 0x190, {0x01, 0xA0},
                   "Node { node_id: 16, message: Pdo1Produce(Pdo { data: [1, 160, 0, 0, 0, 0, 0, 0], len: 2 }) }"},
        DecodeCase{"empty rpdo1", 0x205, {}, "Node { node_id: 5, message: Pdo1Consume(Pdo { data: [0, 0, 0, 0, 0, 0, 0, 0], len: 0 }) }"},
        DecodeCase{"tpdo4 of node 127", 0x4FF, {1, 2, 3, 4, 5, 6, 7, 8},
                   "Node { node_id: 127, message: Pdo4Produce(Pdo { data: [1, 2, 3, 4, 5, 6, 7, 8], len: 8 }) }"},
        DecodeCase{"rpdo4 of node 0", 0x500, {0xFF}, "Node { node_id: 0, message: Pdo4Consume(Pdo { data: [255, 0, 0, 0, 0, 0, 0, 0], len: 1 }) }"},
        DecodeCase{"sdo upload answer", 0x585, {0x4B, 0x00, 0x10, 0x01, 0x2A, 0x00, 0x00, 0x00},
                   "Node { node_id: 5, message: SdoResponse(UploadInitiate { index: 4096, subindex: 1, transmition: "
                   "Expedited { data: [42, 0, 0, 0], len: Some(2) } }, [75, 0, 16, 1, 42, 0, 0, 0]) }"},
        DecodeCase{"undecodable sdo request keeps its bytes", 0x605, {0xE0, 1, 2, 3, 4, 5, 6, 7},
                   "Node { node_id: 5, message: SdoRequest(Raw, [224, 1, 2, 3, 4, 5, 6, 7]) }"},
        DecodeCase{"sdo of 7 bytes", 0x605, {0x40, 0, 0x10, 0, 0, 0, 0}, "error InvalidSdoSize"},
        DecodeCase{"function code 13", 0x68A, {}, "error InvalidFunctionCode(13)"},
        DecodeCase{"function code 15", 0x7E6, {1, 2}, "error InvalidFunctionCode(15)"},
        // The payload is the 4-bit field, as for any identifier; the frame never aliases a TPDO.
        DecodeCase{"extended identifier is no tpdo", 0x18FF0185, {1}, "error InvalidFunctionCode(3)"},
        DecodeCase{"extended identifier, top function code", 0x1FFFFFFF, {1}, "error InvalidFunctionCode(15)"}));

TEST(Decode, RefusesAPdoLengthAboveEight) {
  drivers::CanFrame f = frame(0x185, {1, 2, 3, 4, 5, 6, 7, 8});
  f.len = 9;  // breaks the frame's invariant; must not be read past the data
  const auto r = decode(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CanOpenError{CanOpenError::Kind::InvalidPdoSize, 0}));
}

// Both lookups return a null pointer on a mismatch: node_message checks the node as well as the
// type, as checks the type alone. The ASSERT_NE lines stop the test before a null pointer is
// dereferenced.
TEST(Decode, GivesTypedAccessToTheParts) {
  const auto hb = decode(frame(0x70A, {0x7F}));
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->node_id(), 10);
  ASSERT_NE(hb->node_message<NodeMessage::NmtState>(10), nullptr);
  EXPECT_EQ(hb->node_message<NodeMessage::NmtState>(10)->state, NmtState::PreOperational);
  EXPECT_EQ(hb->node_message<NodeMessage::NmtState>(11), nullptr);
  EXPECT_EQ(hb->as<NodeMessage::Emcy>(), nullptr);
  EXPECT_EQ(hb->as<BroadcastMessage::Sync>(), nullptr);

  const auto sync = decode(frame(0x080, {7}));
  ASSERT_TRUE(sync);
  // A broadcast has no sender, so node_id is empty here and not 0.
  EXPECT_FALSE(sync->node_id());
  ASSERT_NE(sync->as<BroadcastMessage::Sync>(), nullptr);
  EXPECT_EQ(sync->as<BroadcastMessage::Sync>()->counter, 7);
}

struct EncodeCase {
  const char* what;
  CanOpenMessage message;
  std::uint32_t id;
  std::vector<std::uint8_t> bytes;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.what; }

class Encode : public testing::TestWithParam<EncodeCase> {};

// The result is asserted first because the reference below looks into it and needs a value there.
TEST_P(Encode, GivesTheFrame) {
  const auto& c = GetParam();
  const auto encoded = encode(c.message);
  ASSERT_TRUE(encoded) << fmt::format("{}", encoded.error());
  const drivers::CanFrame& f = *encoded;
  EXPECT_EQ(f.id, c.id) << c.what;
  // The payload covers just the first len bytes, so this also checks the length. Stray bytes
  // behind it would go unnoticed without the comparison of the full data array that follows.
  EXPECT_EQ(std::vector<std::uint8_t>(f.payload().begin(), f.payload().end()), c.bytes) << c.what;
  EXPECT_EQ(f.data, frame(c.id, c.bytes).data) << c.what << ": bytes past the length are zero";
}

// Node messages add the node to a base identifier: 0x300 plus 4 gives 0x304. LSS and SDO frames
// are filled up to 8 bytes with zeros, while NMT, sync, heartbeat and PDO frames keep their
// natural length, down to 0 for an empty PDO. The abort reason is sent low byte first, so 00 00 02
// 06 stands for 0x06020000. Node 0 is a valid target for an NMT command when encoding, although
// the decode table refuses it.
INSTANTIATE_TEST_SUITE_P(
    Messages, Encode,
    testing::Values(
        EncodeCase{"nmt to all nodes", CanOpenMessage::nmt(NmtCommand::ResetNode, 0), 0x000, {0x81, 0x00}},
        EncodeCase{"sync", CanOpenMessage::sync(3), 0x080, {0x03}},
        EncodeCase{"time", CanOpenMessage::time(TimeOfDay{0x05265C00, 10}), 0x100, {0x00, 0x5C, 0x26, 0x05, 0x0A, 0x00}},
        EncodeCase{"activate bit timing", CanOpenMessage::lss_request({LssRequest::ActivateBitTiming{1000}}), 0x7E5,
                   {0x15, 0xE8, 0x03, 0, 0, 0, 0, 0}},
        EncodeCase{"switch to configuration", CanOpenMessage::lss_request({LssRequest::SwitchToConfiguration{true}}),
                   0x7E5, {0x04, 0x01, 0, 0, 0, 0, 0, 0}},
        EncodeCase{"identify vendor", CanOpenMessage::lss_request({LssRequest::IdentifyRemoteVendorId{{1, 2, 3, 4}}}),
                   0x7E5, {0x46, 1, 2, 3, 4, 0, 0, 0}},
        EncodeCase{"store configuration answer", CanOpenMessage::lss_response({LssResponse::StoreConfiguration{1, 2}}),
                   0x7E4, {0x17, 1, 2, 0, 0, 0, 0, 0}},
        EncodeCase{"emcy", CanOpenMessage::emcy(3, Emcy{0x8110, 1, {2, 3, 4, 5, 6}}), 0x083,
                   {0x10, 0x81, 0x01, 2, 3, 4, 5, 6}},
        EncodeCase{"empty pdo", CanOpenMessage::pdo<NodeMessage::Pdo2Consume>(4, Pdo{}), 0x304, {}},
        EncodeCase{"pdo", CanOpenMessage::pdo<NodeMessage::Pdo3Produce>(4, *Pdo::from_bytes(std::vector<std::uint8_t>{9, 8, 7})),
                   0x384, {9, 8, 7}},
        EncodeCase{"sdo upload request", CanOpenMessage::sdo_request(5, SdoRequest::upload(0x1000, 0)), 0x605,
                   {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}},
        EncodeCase{"sdo abort answer",
                   CanOpenMessage::sdo_response(5, SdoResponse::abort(0x1000, 0, AbortCode::Kind::ObjectNotExists)),
                   0x585, {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06}},
        EncodeCase{"heartbeat", CanOpenMessage::heartbeat(127, NmtState::Stopped), 0x77F, {0x04}}));

TEST(Encode, SendsTheRawSdoBytesNotTheDecodedPart) {
  // A node message whose raw bytes disagree with its request: the raw bytes go on the bus.
  CanOpenMessage m = CanOpenMessage::sdo_request(2, SdoRequest::upload(0x1000, 0));
  // The reference edits the message in place; a copy would leave m unchanged and the test would
  // see the original bytes.
  auto& node = std::get<CanOpenMessage::Node>(m.value);
  std::get<NodeMessage::SdoRequest>(node.message.value).raw = {0xE0, 1, 2, 3, 4, 5, 6, 7};
  const auto f = encode(m);
  ASSERT_TRUE(f);
  // The identifier still comes from the node id, 0x600 plus 2; the raw bytes replace the data
  // alone.
  EXPECT_EQ(f->id, 0x602u);
  EXPECT_EQ(f->data, (std::array<std::uint8_t, 8>{0xE0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Encode, RefusesNodeIdsOutsideOneToOneHundredTwentySeven) {
  // Cut to 7 bits, node 133 would be node 5 and node 128 the broadcast of a function code.
  struct Case {
    CanOpenMessage message;
    const char* error;
  };
  const Case cases[] = {
      {CanOpenMessage::sdo_request(0, SdoRequest::upload(0x1000, 0)), "InvalidNodeId(0)"},
      {CanOpenMessage::sdo_request(128, SdoRequest::upload(0x1000, 0)), "InvalidNodeId(128)"},
      {CanOpenMessage::sdo_request(133, SdoRequest::upload(0x1000, 0)), "InvalidNodeId(133)"},
      {CanOpenMessage::sdo_response(255, SdoResponse::download_initiate(0x1000, 0)), "InvalidNodeId(255)"},
      {CanOpenMessage::heartbeat(200, NmtState::Operational), "InvalidNodeId(200)"},
      {CanOpenMessage::emcy(0, Emcy{}), "InvalidNodeId(0)"},
      {CanOpenMessage::pdo<NodeMessage::Pdo1Consume>(128, Pdo{}), "InvalidNodeId(128)"},
      {CanOpenMessage::nmt(NmtCommand::StartNode, 133), "NmtInvalidNodeId(133)"},
  };
  for (const auto& c : cases) {
    const auto f = encode(c.message);
    ASSERT_FALSE(f) << c.error;
    EXPECT_EQ(fmt::format("{}", f.error()), c.error);
  }
  // The two ends of the range must pass, which catches a check that is off by one.
  EXPECT_TRUE(encode(CanOpenMessage::sdo_request(1, SdoRequest::upload(0x1000, 0))));
  EXPECT_TRUE(encode(CanOpenMessage::sdo_request(127, SdoRequest::upload(0x1000, 0))));
  EXPECT_TRUE(encode(CanOpenMessage::nmt(NmtCommand::StartNode, 127)));
}

TEST(Pdo, RefusesMoreThanEightBytes) {
  const std::vector<std::uint8_t> nine(9, 1);
  EXPECT_EQ(Pdo::from_bytes(nine).error(), (CanOpenError{CanOpenError::Kind::InvalidPdoSize, 0}));
  // The view covers the first eight of the nine bytes, so the two calls sit on either side of the
  // limit.
  const auto eight = Pdo::from_bytes(std::span(nine).first(8));
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->len, 8);
}

TEST(TimeOfDay, CountsFrom1984) {
  using namespace std::chrono;
  const auto epoch = TimeOfDay{0, 0}.date_time();
  ASSERT_TRUE(epoch);
  EXPECT_EQ(*epoch, sys_days{year{1984} / January / 1});
  // The count is in milliseconds since 1970: 5113 days of 86400000 ms each.
  EXPECT_EQ(epoch->time_since_epoch().count(), 441763200000);

  // Day 0 is January 1, so day 10 is January 11. The time part adds up to 47109123 ms.
  const auto t = TimeOfDay{(13 * 3600 + 5 * 60 + 9) * 1000 + 123, 10}.date_time();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, sys_days{year{1984} / January / 11} + hours{13} + minutes{5} + seconds{9} + milliseconds{123});

  // The widest values still have a date.
  const auto last = TimeOfDay{0xFFFFFFFF, 0xFFFF}.date_time();
  ASSERT_TRUE(last);
  // A calendar date is built from whole days, so the time of day has to be floored away first.
  EXPECT_EQ(year_month_day{floor<days>(*last)}.year(), year{2163});
}

}  // namespace
}  // namespace canopen
