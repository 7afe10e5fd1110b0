/*
 * Exercises Node against a simulated CANopen device on a virtual bus: finding a node by LSS, SDO
 * reads and writes, their failures, and use from several threads. NodeTest supplies the bus and a
 * server for node 5 with a small object dictionary, and the tests make their own Node on that bus.
 * Faults such as dropped answers or a wrong toggle are armed on the server just before the call
 * they should hit. Where the frames themselves matter, a listener for sent frames must be
 * subscribed before the call, since it gets only later ones. Effects on the server that no answer
 * confirms are polled with eventually.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "canopen_client/node.hpp"
#include "sim/canopen_node.hpp"
#include "sim_fixture.hpp"
#include "test_platform.hpp"

namespace canopen_client {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Kind = canopen::AbortCode::Kind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The second device in IdentitySelectsOneOfSeveralNodes shares all of these values but the last,
// so a match on fewer than four would pick both.
const sim::LssIdentity identity5{0x000001A2, 0x00450001, 0x00010002, 0x12345678};

class NodeTest : public ::testing::Test {
 protected:
  NodeTest() {
    auto& od = server.dictionary();
    // Each object serves one kind of case: 0x2000 fits in one expedited frame, 0x2001 is over four
    // bytes and needs segments, 0x2002 takes a value of any length, 0x2003 refuses writes and
    // 0x2004 refuses reads. Changing a size or type here changes the frames and errors expected
    // below.
    od.add(0x2000, 1, sim::DataType::U16, sim::Access::ReadWrite, sim::le_bytes<std::uint16_t>(0x1234));
    od.add(0x2001, 0, sim::DataType::OctetString, sim::Access::ReadWrite, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    od.add(0x2002, 0, sim::DataType::Domain, sim::Access::ReadWrite);
    od.add(0x2003, 0, sim::DataType::U32, sim::Access::ReadOnly, sim::le_bytes<std::uint32_t>(7));
    od.add(0x2004, 0, sim::DataType::U32, sim::Access::WriteOnly);
  }

  // Selecting by Id needs no LSS exchange. If creation failed, value() would throw and end the
  // test.
  std::shared_ptr<Node> node() { return Node::create(s.bus, NodeSelector{NodeSelector::Id{5}}).value(); }

  // Must stay declared before server, which is built on its virtual bus and has to be destroyed
  // before it.
  SimBus s;
  sim::CanOpenNode server{s.vbus, {.node_id = 5, .identity = identity5}};
};

// SDO request frames the bus sent to node 5, skipping everything else.
std::vector<drivers::CanFrame> sdo_requests(Listener& sent) {
  // Draining empties the listener, so a second call returns only the requests sent since the
  // first. The id 0x605 is 0x600 plus node 5.
  std::vector<drivers::CanFrame> out;
  for (const auto& f : drain(sent))
    if (f.id == 0x605) out.push_back(f);
  return out;
}

// ---- LSS ----

TEST_F(NodeTest, InquireFindsTheNodeAndSwitchesItBack) {
  Listener sent = s.bus->subscribe_sent();
  auto found = Node::create(s.bus, NodeSelector{NodeSelector::Inquire{}});
  ASSERT_TRUE(found) << error_text(found);
  EXPECT_EQ((*found)->node_id(), 5);
  EXPECT_EQ((*found)->timeout(), 200ms);
  // The first byte of an LSS frame is its command: 04 switches the state, 5E asks for the node id,
  // and the second 04 switches back. Without that last frame the node would stay in configuration
  // state.
  std::vector<std::uint8_t> specifiers;
  for (const auto& f : drain(sent)) specifiers.push_back(f.data[0]);
  EXPECT_THAT(specifiers, ElementsAre(0x04, 0x5E, 0x04));
  // Polled, because create can return before the simulated node has handled the switch back.
  EXPECT_TRUE(eventually([&] { return !server.lss_configuration(); }));
}

TEST_F(NodeTest, IdentitySelectsOneOfSeveralNodes) {
  const sim::LssIdentity identity9{0x000001A2, 0x00450001, 0x00010002, 0x0000BEEF};
  sim::CanOpenNode other(s.vbus, {.node_id = 9, .identity = identity9});
  // The time-out passed here becomes the node's own, in place of the 200 ms it would otherwise
  // take from the bus.
  auto found = Node::create(s.bus,
                            NodeSelector{NodeSelector::Identity{identity9.vendor_id, identity9.product_code,
                                                                identity9.revision_number, identity9.serial_number}},
                            50ms);
  ASSERT_TRUE(found) << error_text(found);
  EXPECT_EQ((*found)->node_id(), 9);
  EXPECT_EQ((*found)->timeout(), 50ms);
  // Both devices are checked, since the one that did not match must not be left in configuration
  // state either.
  EXPECT_TRUE(eventually([&] { return !other.lss_configuration() && !server.lss_configuration(); }));

  // No device has this identity, so none answers, and the search ends as a plain Timeout.
  auto nobody = Node::create(s.bus, NodeSelector{NodeSelector::Identity{1, 2, 3, 4}});
  EXPECT_EQ(error_text(nobody), "Timeout");
}

TEST(NodeLss, InquireWithoutAnswerTimesOutAfterTheBusTimeout) {
  // The bus's time-out as built (200 ms), and as a command line sets it for a slow rig.
  for (const std::optional<std::chrono::milliseconds> set : {std::optional<std::chrono::milliseconds>{}, {700ms}}) {
    SCOPED_TRACE(set ? set->count() : 0);
    SimBus s;
    if (set) s.bus->set_timeout(*set);
    // The lower bound is exact, so with 700 ms set, a search that still used the built-in 200 ms
    // would fail. The upper bound leaves five seconds for slow machines.
    const auto expected = set.value_or(200ms);
    EXPECT_EQ(s.bus->timeout(), expected);
    const auto start = std::chrono::steady_clock::now();
    auto found = Node::create(s.bus, NodeSelector{NodeSelector::Inquire{}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error_text(found), "Timeout");
    EXPECT_GE(took, expected);
    EXPECT_LT(took, expected + 5s);
  }
}

TEST(NodeLss, UnconfiguredNodeGivesNodeNotConfigured) {
  SimBus s;
  // 0xFF is the LSS value for a device without a node id. It does answer the inquiry, so the
  // result has to differ from the Timeout of an empty bus, and the device has to be switched back
  // on this path too.
  sim::CanOpenNode unconfigured(s.vbus, {.node_id = 0xFF, .identity = identity5});
  EXPECT_EQ(error_text(Node::create(s.bus, NodeSelector{NodeSelector::Inquire{}})), "NodeNotConfigured");
  EXPECT_TRUE(eventually([&] { return !unconfigured.lss_configuration(); }));
}

// ---- upload ----

TEST_F(NodeTest, ExpeditedUploadWithTwoBytes) {
  auto n = node();
  EXPECT_THAT(n->read(0x2000, 1, 200ms).value(), ElementsAre(0x34, 0x12));
  EXPECT_EQ(n->read_as<std::uint16_t>(0x2000, 1, 200ms).value(), 0x1234);
  // The transfer itself succeeds with four bytes; only the conversion to a two-byte number fails,
  // so the error is not an SDO one.
  EXPECT_EQ(error_text(n->read_as<std::uint16_t>(0x2003, 0, 200ms)),
            R"(InvalidConversion("Invalid SDO u16 conversion"))");
}

TEST_F(NodeTest, AbortForAnotherSubindexIsSkipped) {
  // This abort reaches the client ahead of the real answer and differs from the request only in
  // its subindex, 2 instead of 1. A reader that compared just the node or the index would end with
  // GeneralError.
  server.send_before_next_answer(
      canopen::encode(canopen::CanOpenMessage::sdo_response(5, canopen::SdoResponse::abort(0x2000, 2, Kind::GeneralError)))
          .value());
  EXPECT_THAT(node()->read(0x2000, 1, 200ms).value(), ElementsAre(0x34, 0x12));
}

TEST_F(NodeTest, SegmentedUploadOfTenBytesTakesTwoSegments) {
  Listener sent = s.bus->subscribe_sent();
  EXPECT_THAT(node()->read(0x2001, 0, 200ms).value(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  const auto requests = sdo_requests(sent);
  // One request opens the transfer, and ten bytes at seven per segment need two more. The toggle
  // is bit 4, so the segment requests alternate between 0x60 and 0x70.
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[1].data[0], 0x60);  // toggle 0
  EXPECT_EQ(requests[2].data[0], 0x70);  // toggle 1
}

TEST_F(NodeTest, UploadFailures) {
  auto n = node();
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::uint16_t index;
    std::uint8_t subindex;
    std::string expected;
  };
  // A wrong size is caught in both directions: with 12 announced the last segment comes after only
  // 10 bytes, with 3 announced the first segment already brings too many. The expected texts give
  // the index in decimal, so 0x2001 appears as 8193.
  const Case cases[] = {
      {"announced 12, sent 10", [&] { server.announce_size_once(12); }, 0x2001, 0,
       "SdoError { index: 8193, subindex: 0, reason: DataLengthMismatch }"},
      {"announced 3, sent 10", [&] { server.announce_size_once(3); }, 0x2001, 0,
       "SdoError { index: 8193, subindex: 0, reason: DataLengthMismatch }"},
      {"toggle not alternated", [&] { server.wrong_toggle_once(); }, 0x2001, 0,
       "SdoError { index: 8193, subindex: 0, reason: ToggleBit }"},
      {"server abort", [&] { server.abort_next(Kind::AccessFailedHW); }, 0x2000, 1,
       "SdoError { index: 8192, subindex: 1, reason: AccessFailedHW }"},
      {"no object", [] {}, 0x1234, 0, "SdoError { index: 4660, subindex: 0, reason: ObjectNotExists }"},
      {"no subindex", [] {}, 0x2000, 9, "SdoError { index: 8192, subindex: 9, reason: SubindexNotExists }"},
      {"write-only", [] {}, 0x2004, 0, "SdoError { index: 8196, subindex: 0, reason: AttemptReadWriteOnly }"},
      {"no answer", [&] { server.drop_answers(1); }, 0x2000, 1, "SdoTimeout { index: 8192, subindex: 1 }"},
      {"segment not answered", [&] { server.drop_segment_answers(1); }, 0x2001, 0,
       "SdoTimeout { index: 8193, subindex: 0 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    EXPECT_EQ(error_text(n->read(c.index, c.subindex, 50ms)), c.expected);
    // Clears any drop that the case did not use up, which would otherwise swallow an answer meant
    // for the next one. The same Node serves all cases, so a failed read must also leave it fit
    // for the next.
    server.drop_answers(0);
    server.drop_segment_answers(0);
  }
}

TEST_F(NodeTest, UploadOfMoreThanAnnouncedStopsAtTheFirstSegmentTooMany) {
  // Announced 3, the first segment already brings 7: no second segment is asked for, and the
  // server, which still holds the transfer open, is told.
  Listener sent = s.bus->subscribe_sent();
  server.announce_size_once(3);
  EXPECT_EQ(error_text(node()->read(0x2001, 0, 200ms)),
            "SdoError { index: 8193, subindex: 0, reason: DataLengthMismatch }");
  std::vector<std::uint8_t> specifiers;
  for (const auto& f : sdo_requests(sent)) specifiers.push_back(f.data[0]);
  EXPECT_THAT(specifiers, ElementsAre(0x40, 0x60, 0x80));  // initiate, one segment, abort
  // An SDO abort is never acknowledged, so the read returns without knowing whether the server has
  // taken it yet.
  EXPECT_TRUE(eventually([&] { return server.aborts_received().size() == 1; }));
  EXPECT_EQ(server.aborts_received().at(0).reason, canopen::AbortCode(Kind::DataLengthMismatch));
}

TEST_F(NodeTest, UploadWithoutSizeEndsAtTheLastSegment) {
  // Some servers start every segmented upload with 40 ii ii ss 00 00 00 00.
  server.set_upload_size_indicated(false);
  const std::string long_text = "a string of forty bytes, sent unsized..";
  server.dictionary().add(0x2010, 0, sim::DataType::VisibleString, sim::Access::ReadOnly, sim::text_bytes(long_text));
  server.dictionary().add(0x2011, 0, sim::DataType::VisibleString, sim::Access::ReadOnly, {});
  auto n = node();
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  TransferControl control{{}, [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); }};
  EXPECT_THAT(n->read(0x2001, 0, 200ms, control).value(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  // The first number is the running count of bytes, 7 and then 3 more. The total stays 0 because
  // the server never announced a size; a progress display must not divide by it.
  EXPECT_THAT(progress, ElementsAre(std::pair<std::size_t, std::size_t>{7, 0}, std::pair<std::size_t, std::size_t>{10, 0}));
  EXPECT_EQ(n->read_as<std::string>(0x2010, 0, 200ms).value(), long_text);
  // With no size announced, an empty value must still come back as success with no bytes, not as
  // an error.
  EXPECT_TRUE(n->read(0x2011, 0, 200ms).value().empty());
  EXPECT_THAT(n->read(0x2000, 1, 200ms).value(), ElementsAre(0x34, 0x12));  // short values stay expedited
}

TEST_F(NodeTest, EachSegmentHasItsOwnTimeOut) {
  // Every answer comes well within the time-out, the whole transfer takes several time-outs.
  server.dictionary().add(0x2012, 0, sim::DataType::Domain, sim::Access::ReadWrite, sim::Bytes(100, 0x42));
  server.set_answer_delay(20ms);
  auto n = node();
  const auto start = std::chrono::steady_clock::now();
  // At seven bytes per segment, 100 bytes take 15 segments, so the 16 answers need at least 320
  // ms. A single 150 ms limit over the whole transfer would fail here.
  auto bytes = n->read(0x2012, 0, 150ms);  // 1 + 15 answers
  ASSERT_TRUE(bytes) << error_text(bytes);
  EXPECT_EQ(bytes->size(), 100U);
  EXPECT_TRUE(n->write(0x2012, 0, sim::Bytes(100, 0x24), 150ms));
  // Shows that the delays really took place, 16 answers for the read and 16 for the write; without
  // them the test would prove nothing about the time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * 16 * 20ms);
  EXPECT_EQ(server.dictionary().value(0x2012, 0), sim::Bytes(100, 0x24));
}

TEST_F(NodeTest, LateAnswerIsATimeout) {
  server.set_answer_delay(80ms);
  auto n = node();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(n->read(0x2000, 1, 30ms)), "SdoTimeout { index: 8192, subindex: 1 }");
  // The answer is due only after 80 ms, so finishing sooner means that the read gave up on its own
  // 30 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 80ms);
  // A write reports a bare Timeout, without the index and subindex that a read gives.
  EXPECT_EQ(error_text(n->write(0x2000, 1, std::vector<std::uint8_t>{1, 2}, 30ms)), "Timeout");
}

// ---- download ----

TEST_F(NodeTest, WritesOfZeroFourFiveAndFourteenBytes) {
  auto n = node();
  Listener sent = s.bus->subscribe_sent();
  struct Case {
    std::size_t size;
    std::vector<std::vector<std::uint8_t>> frames;  // the SDO requests as sent
  };
  // Bytes 02 20 are index 0x2002 in little-endian order. In a segment's first byte, bit 0 marks
  // the last segment, bits 1 to 3 count the unused bytes and bit 4 is the toggle: five bytes leave
  // two unused, 2 * 2 + 1 = 0x05, and a full second segment that is also the last is 0x10 + 1 =
  // 0x11.
  const Case cases[] = {
      // An empty value: segmented with size 0 and one last segment without data. An expedited
      // initiate with no data (23 ...) would mean four zero bytes.
      {0, {{0x21, 0x02, 0x20, 0x00, 0, 0, 0, 0}, {0x0F, 0, 0, 0, 0, 0, 0, 0}}},
      {4, {{0x23, 0x02, 0x20, 0x00, 1, 2, 3, 4}}},
      {5, {{0x21, 0x02, 0x20, 0x00, 5, 0, 0, 0}, {0x05, 1, 2, 3, 4, 5, 0, 0}}},
      {14,
       {{0x21, 0x02, 0x20, 0x00, 14, 0, 0, 0}, {0x00, 1, 2, 3, 4, 5, 6, 7}, {0x11, 8, 9, 10, 11, 12, 13, 14}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> data(c.size);
    // Counting from 1 keeps the data distinct from the zero padding, so a shifted or short segment
    // shows.
    for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(n->write(0x2002, 0, data, 200ms));
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& f : sdo_requests(sent)) frames.emplace_back(f.data.begin(), f.data.end());
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(server.dictionary().value(0x2002, 0), data);
  }
}

TEST_F(NodeTest, WriteFailures) {
  auto n = node();
  // Ten bytes force a segmented write, which the toggle and segment faults below need in order to
  // take effect.
  const std::vector<std::uint8_t> ten(10, 0xAA);
  // Four bytes are the right size for this U32, so the access right is the only possible reason
  // for the refusal.
  EXPECT_EQ(error_text(n->write(0x2003, 0, std::vector<std::uint8_t>{1, 2, 3, 4}, 50ms)),
            "SdoError { index: 8195, subindex: 0, reason: AttemptWriteReadOnly }");
  EXPECT_EQ(error_text(n->write(0x2000, 1, std::vector<std::uint8_t>{1, 2, 3}, 50ms)),
            "SdoError { index: 8192, subindex: 1, reason: DataLengthTooHigh }");
  server.wrong_toggle_once();
  EXPECT_EQ(error_text(n->write(0x2002, 0, ten, 50ms)), "SdoError { index: 8194, subindex: 0, reason: ToggleBit }");
  server.drop_answers(1);
  EXPECT_EQ(error_text(n->write(0x2002, 0, ten, 50ms)), "Timeout");
  server.drop_segment_answers(1);  // a write's late segment answer is a `Timeout` as well
  EXPECT_EQ(error_text(n->write(0x2002, 0, ten, 50ms)), "Timeout");
  // The object is a two-byte number: three bytes above were one too many, none is too few. The
  // empty write is a real transfer that gets refused, not a call that does nothing.
  EXPECT_EQ(error_text(n->write(0x2000, 1, std::vector<std::uint8_t>{}, 50ms)),
            "SdoError { index: 8192, subindex: 1, reason: DataLengthTooLow }");
}

TEST_F(NodeTest, WriteOfFourGibibytesIsRefusedBeforeSending) {
  // Address space only: the pages are never touched.
  const std::size_t size = std::size_t{1} << 32U;
  const peltagui::test::ReservedAddressSpace area(size);
  // A machine that cannot reserve this much address space skips the test, as that says nothing
  // about the client.
  if (area.data() == nullptr) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  Listener sent = s.bus->subscribe_sent();
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(area.data()), size);
  EXPECT_EQ(error_text(node()->write(0x2002, 0, huge, 50ms)), R"(Other("CANOpen does not support this size"))");
  // The listener was there before node() ran, so this also shows that choosing a node by Id sends
  // nothing.
  EXPECT_FALSE(sent.try_recv());
}

TEST_F(NodeTest, DriverSendFailureEndsTheTransfer) {
  auto n = node();
  // The fault stays in force for both calls. Each must report the driver's error rather than wait
  // out its time-out.
  s.driver->fail_send(drivers::DriverError{drivers::DriverError::Simulated{"unplugged"}});
  EXPECT_TRUE(n->read(0x2000, 1, 50ms).error().is<ClientError::Driver>());
  EXPECT_TRUE(n->write(0x2002, 0, std::vector<std::uint8_t>(9), 50ms).error().is<ClientError::Driver>());
}

// ---- listeners held by the caller ----

TEST_F(NodeTest, ReadOnSkipsFiftyQueuedPdos) {
  auto n = node();
  Listener listener = s.bus->subscribe();
  ASSERT_TRUE(s.bus->send(canopen::CanOpenMessage::nmt(canopen::NmtCommand::StartNode, 5)));
  // PDOs belong to the operational state, and an NMT command gets no reply, so the server's state
  // is polled before the first PDO is sent.
  ASSERT_TRUE(eventually([&] { return server.state() == canopen::NmtState::Operational; }));
  for (std::uint8_t i = 0; i < 50; ++i) ASSERT_TRUE(server.send_pdo(1, std::vector<std::uint8_t>{i}));
  // Waits until all fifty are queued, so the SDO answer is certain to lie behind them on this
  // listener.
  ASSERT_TRUE(eventually([&] { return listener.size() >= 50; }));
  EXPECT_THAT(n->read_on(listener, 0x2001, 0, 200ms).value(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  // Uses the same listener again: a finished transfer must leave it usable for the next.
  ASSERT_TRUE(n->write_on(listener, 0x2000, 1, std::vector<std::uint8_t>{0x78, 0x56}, 200ms));
  EXPECT_EQ(server.dictionary().value(0x2000, 0x01), (sim::Bytes{0x78, 0x56}));
}

TEST_F(NodeTest, ClosedListenerIsChannelTimeoutError) {
  // The bus is destroyed when the lambda returns, which closes the listener. The node itself works
  // on the live bus, so the error can only come from the listener passed in.
  Listener orphan = [] {
    SimBus other;
    return other.bus->subscribe();
  }();
  auto n = node();
  EXPECT_EQ(error_text(n->read_on(orphan, 0x2000, 1, 200ms)), "ChannelTimeoutError(Disconnected)");
  EXPECT_EQ(error_text(n->write_on(orphan, 0x2000, 1, std::vector<std::uint8_t>{1, 2}, 200ms)),
            "ChannelTimeoutError(Disconnected)");
}

TEST_F(NodeTest, ReadSucceedsBehindFiveThousandQueuedFrames) {
  auto n = node();
  // Another device floods the bus; its frames queue in the driver ahead of the SDO answer. Taken
  // one per millisecond they would hold the answer back for about five seconds.
  for (int i = 0; i < 5000; ++i) s.peer->send(frame(0x185, {static_cast<std::uint8_t>(i)}));
  // The 200 ms limit is far below those five seconds, so the read succeeds only if the backlog is
  // taken in quickly.
  EXPECT_THAT(n->read(0x2000, 1, 200ms).value(), ElementsAre(0x34, 0x12));
}

// ---- threads ----

TEST_F(NodeTest, TwoNodesReadInParallel) {
  sim::CanOpenNode server9(s.vbus, {.node_id = 9});
  // Both servers hold the same indexes but different values and lengths, so an answer delivered to
  // the wrong reader is noticed.
  server9.dictionary().add(0x2000, 1, sim::DataType::U16, sim::Access::ReadOnly, sim::le_bytes<std::uint16_t>(0x0909));
  server9.dictionary().add(0x2001, 0, sim::DataType::OctetString, sim::Access::ReadOnly, sim::Bytes(20, 9));
  auto n5 = node();
  auto n9 = Node::create(s.bus, NodeSelector{NodeSelector::Id{9}}).value();
  std::atomic<int> failures{0};
  const auto reader = [&](const std::shared_ptr<Node>& n, std::uint16_t expected, std::size_t segmented_size) {
    for (int i = 0; i < 100; ++i) {
      // A failed read compares unequal to any value, so errors and wrong values both count here.
      // Failures are only counted in the threads and checked once, after both have ended.
      if (n->read_as<std::uint16_t>(0x2000, 1, 500ms) != expected) ++failures;
      auto long_read = n->read(0x2001, 0, 500ms);
      if (!long_read || long_read->size() != segmented_size) ++failures;
    }
  };
  {
    // The enclosing block joins both threads at its end, before the counter is read.
    std::jthread a(reader, n5, 0x1234, 10);
    std::jthread b(reader, n9, 0x0909, 20);
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(NodeTest, WriteWaitsForAnotherThreadsTransferAndGetsItsOwnAnswer) {
  // The server refuses the second value. The second writer starts while the first one's slow
  // answers are still on their way; it must wait for the node and get its own refusal, not take
  // the first transfer's answers for its own.
  const std::vector<std::uint8_t> accepted(14, 0xA1);
  const std::vector<std::uint8_t> refused(14, 0xEE);
  // Guards seen, which the server's write callback may fill on a thread other than the test's.
  std::mutex seen_mutex;
  std::vector<std::vector<std::uint8_t>> seen;
  server.dictionary().add(0x2100, 0, sim::DataType::Domain, sim::Access::ReadWrite, {},
                          {.on_write = [&](std::span<const std::uint8_t> data) -> tl::expected<void, canopen::AbortCode> {
                            std::lock_guard lock(seen_mutex);
                            seen.emplace_back(data.begin(), data.end());
                            // The value is recorded before it is refused, so seen shows both
                            // writes in the order they arrived.
                            if (data[0] == 0xEE) return tl::unexpected(canopen::AbortCode(Kind::ValueTooHigh));
                            return {};
                          }});
  // Fourteen bytes take one initiate and two segments, so the first write lasts at least 60 ms.
  // That leaves time for the second writer to start while it is still running.
  server.set_answer_delay(20ms);
  auto n = node();
  // Both results start as errors, so "success" can come only from a write that really finished.
  tl::expected<void, ClientError> first = tl::unexpected(ClientError::Timeout{});
  tl::expected<void, ClientError> second = tl::unexpected(ClientError::Timeout{});
  std::jthread a([&] { first = n->write(0x2100, 0, accepted, 500ms); });
  while (server.sdo_requests() == 0) std::this_thread::sleep_for(1ms);
  std::jthread b([&] { second = n->write(0x2100, 0, refused, 500ms); });
  // Joined by hand, because the results are written by the threads and must not be read before
  // both have ended.
  a.join();
  b.join();
  EXPECT_EQ(error_text(first), "success");
  EXPECT_EQ(error_text(second), "SdoError { index: 8448, subindex: 0, reason: ValueTooHigh }");
  EXPECT_THAT(seen, ElementsAre(accepted, refused));  // never interleaved
}

}  // namespace
}  // namespace canopen_client
