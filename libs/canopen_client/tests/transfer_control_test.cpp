// Transfers that end early: stopped by the caller, given up after a time-out, cut off by a dead
// driver; what the server is told then; progress reports; node ids that address no node.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "canopen_client/node.hpp"
#include "common/stop.hpp"
#include "sim/canopen_node.hpp"
#include "sim_fixture.hpp"

namespace canopen_client {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = canopen::AbortCode::Kind;
using ::testing::ElementsAre;
using Progress = std::vector<std::pair<std::size_t, std::size_t>>;

class TransferTest : public ::testing::Test {
 protected:
  TransferTest() {
    server.dictionary().add(0x2000, 1, sim::DataType::U16, sim::Access::ReadWrite, sim::le_bytes<std::uint16_t>(0x1234));
    server.dictionary().add(0x2001, 0, sim::DataType::OctetString, sim::Access::ReadWrite, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    server.dictionary().add(0x2002, 0, sim::DataType::Domain, sim::Access::ReadWrite);
  }

  std::shared_ptr<Node> node(std::uint8_t id = 5) { return Node::create(s.bus, NodeSelector{NodeSelector::Id{id}}).value(); }

  // Waits until the server has seen `count` SDO requests.
  void wait_for_requests(std::uint64_t count) {
    ASSERT_TRUE(eventually([&] { return server.sdo_requests() >= count; }, 10s));
  }

  std::vector<canopen::SdoRequest::Abort> aborts_after(std::size_t count) {
    EXPECT_TRUE(eventually([&] { return server.aborts_received().size() >= count; }, 10s));
    return server.aborts_received();
  }

  SimBus s;
  sim::CanOpenNode server{s.vbus, {.node_id = 5}};
};

// ---- stop ----

TEST_F(TransferTest, StopEndsAWaitingTransferAndAbortsItOnTheServer) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::uint64_t requests_before_stop;  // the request whose answer never comes
    std::uint16_t index;
    std::function<tl::expected<void, ClientError>(Node&, const TransferControl&)> transfer;
  };
  const Case cases[] = {
      {"upload initiate", [&] { server.drop_answers(1); }, 1, 0x2001,
       [](Node& n, const TransferControl& c) { return n.read(0x2001, 0, 30s, c).map([](auto&&) {}); }},
      {"upload segment", [&] { server.drop_segment_answers(1); }, 2, 0x2001,
       [](Node& n, const TransferControl& c) { return n.read(0x2001, 0, 30s, c).map([](auto&&) {}); }},
      {"download segment", [&] { server.drop_segment_answers(1); }, 2, 0x2002,
       [](Node& n, const TransferControl& c) { return n.write(0x2002, 0, sim::Bytes(20, 7), 30s, c); }},
  };
  auto n = node();
  std::size_t aborts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    const auto requests = server.sdo_requests();
    std::stop_source stop;
    tl::expected<void, ClientError> result;
    std::jthread transfer([&] { result = c.transfer(*n, TransferControl{stop.get_token(), {}}); });
    wait_for_requests(requests + c.requests_before_stop);
    const auto stopped_at = Clock::now();
    common::request_stop(stop);
    transfer.join();
    EXPECT_LT(Clock::now() - stopped_at, 5s);  // not the 30 s time-out
    EXPECT_EQ(error_text(result), "Cancelled");
    const auto received = aborts_after(++aborts);
    ASSERT_EQ(received.size(), aborts);
    EXPECT_EQ(received.back().reason, canopen::AbortCode(Kind::GeneralError));
    EXPECT_EQ(received.back().index, c.index);
  }
  // The server's transfer was closed: the next one runs normally.
  EXPECT_THAT(n->read(0x2000, 1, 1s).value(), ElementsAre(0x34, 0x12));
}

TEST_F(TransferTest, StoppedBeforeItStartsSendsNothing) {
  Listener sent = s.bus->subscribe_sent();
  std::stop_source stop;
  common::request_stop(stop);
  auto n = node();
  const TransferControl control{stop.get_token(), {}};
  EXPECT_EQ(error_text(n->read(0x2000, 1, 1s, control)), "Cancelled");
  EXPECT_EQ(error_text(n->write(0x2000, 1, sim::Bytes{1, 2}, 1s, control)), "Cancelled");
  Listener own = s.bus->subscribe();
  EXPECT_EQ(error_text(n->read_on(own, 0x2000, 1, 1s, control)), "Cancelled");
  EXPECT_TRUE(drain(sent).empty());
}

TEST_F(TransferTest, StopEndsTheWaitForAnotherThreadsTransfer) {
  // One thread's read is held up by a slow server; a second thread waiting for the node's lock
  // is stopped and leaves without sending anything, while the first read still succeeds.
  server.set_answer_delay(1s);
  auto n = node();
  tl::expected<Bytes, ClientError> first = tl::unexpected(ClientError::Timeout{});
  std::atomic<bool> first_done{false};
  std::jthread holder([&] {
    first = n->read(0x2000, 1, 30s);
    first_done = true;
  });
  wait_for_requests(1);
  Listener sent = s.bus->subscribe_sent();
  std::stop_source stop;
  tl::expected<Bytes, ClientError> second = tl::unexpected(ClientError::Timeout{});
  std::jthread waiter([&] { second = n->read(0x2001, 0, 30s, TransferControl{stop.get_token(), {}}); });
  common::request_stop(stop);
  waiter.join();
  EXPECT_EQ(error_text(second), "Cancelled");
  EXPECT_FALSE(first_done.load());  // the stopped thread did not wait for the other transfer
  holder.join();
  EXPECT_THAT(first.value(), ElementsAre(0x34, 0x12));
  EXPECT_TRUE(drain(sent).empty());
}

// ---- progress ----

TEST_F(TransferTest, ProgressAfterEachSegmentAndAtTheEndOfAnExpeditedTransfer) {
  auto n = node();
  Progress seen;
  const TransferControl control{{}, [&](std::size_t done, std::size_t total) { seen.emplace_back(done, total); }};
  struct Case {
    const char* name;
    std::function<bool()> transfer;
    Progress expected;
  };
  const Case cases[] = {
      {"expedited read", [&] { return n->read(0x2000, 1, 1s, control).has_value(); }, {{2, 2}}},
      {"segmented read", [&] { return n->read(0x2001, 0, 1s, control).has_value(); }, {{7, 10}, {10, 10}}},
      {"expedited write", [&] { return n->write(0x2000, 1, sim::Bytes{1, 2}, 1s, control).has_value(); }, {{2, 2}}},
      {"segmented write", [&] { return n->write(0x2002, 0, sim::Bytes(15, 1), 1s, control).has_value(); },
       {{7, 15}, {14, 15}, {15, 15}}},
      {"empty write", [&] { return n->write(0x2002, 0, sim::Bytes{}, 1s, control).has_value(); }, {{0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    EXPECT_TRUE(c.transfer());
    EXPECT_EQ(seen, c.expected);
  }
}

// ---- giving up after a time-out ----

TEST_F(TransferTest, TimeOutAbortsTheTransferOnTheServer) {
  auto n = node();
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::function<std::string()> transfer;
    std::uint16_t index;
    const char* result;
  };
  const Case cases[] = {
      {"upload initiate", [&] { server.drop_answers(1); }, [&] { return error_text(n->read(0x2001, 0, 50ms)); },
       0x2001, "SdoTimeout { index: 8193, subindex: 0 }"},
      {"upload segment", [&] { server.drop_segment_answers(1); }, [&] { return error_text(n->read(0x2001, 0, 50ms)); },
       0x2001, "SdoTimeout { index: 8193, subindex: 0 }"},
      {"download initiate", [&] { server.drop_answers(1); },
       [&] { return error_text(n->write(0x2002, 0, sim::Bytes{1}, 50ms)); }, 0x2002, "Timeout"},
      {"download segment", [&] { server.drop_segment_answers(1); },
       [&] { return error_text(n->write(0x2002, 0, sim::Bytes(9, 1), 50ms)); }, 0x2002, "Timeout"},
  };
  std::size_t aborts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    EXPECT_EQ(c.transfer(), c.result);
    const auto received = aborts_after(++aborts);
    ASSERT_EQ(received.size(), aborts);
    EXPECT_EQ(received.back().index, c.index);
    EXPECT_EQ(received.back().subindex, 0);
    EXPECT_EQ(received.back().reason, canopen::AbortCode(Kind::SDOTimeout));
  }
}

TEST_F(TransferTest, AServersOwnTimeOutNeverSpoilsTheNextTransferOnAKeptListener) {
  // A server that keeps a transfer open aborts it after its own time-out. Had the client left
  // without telling it, that late abort would wait in the kept listener and be taken for the
  // answer of the next read of the same object.
  // The client's time-out is generous (the initiate must be answered in time even on a loaded
  // machine); the server's is longer, so the client gives up first.
  server.set_server_timeout(1000ms);
  auto n = node();
  Listener kept = s.bus->subscribe();
  server.drop_segment_answers(1);
  EXPECT_EQ(error_text(n->read_on(kept, 0x2001, 0, 300ms)), "SdoTimeout { index: 8193, subindex: 0 }");
  // Initiate (answered), segment (not answered), the client's abort.
  ASSERT_TRUE(eventually([&] { return server.aborts_received().size() == 1; }, 10s));
  EXPECT_EQ(server.sdo_requests(), 3U);
  // Long enough for the server's time-out to pass; the server stays quiet.
  const auto sdo_answers = [&] {
    std::size_t count = 0;
    for (const auto& f : drain(kept)) count += f.id == 0x585 ? 1 : 0;
    return count;
  };
  EXPECT_FALSE(eventually([&] { return kept.size() > 0; }, 1500ms)) << sdo_answers() << " late answers";
  EXPECT_THAT(n->read_on(kept, 0x2001, 0, 1s).value(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
}

// ---- protocol faults of the server ----

TEST_F(TransferTest, ToggleFaultAbortsTheOpenTransfer) {
  server.dictionary().add(0x2003, 0, sim::DataType::Domain, sim::Access::ReadWrite, sim::Bytes(20, 3));
  auto n = node();
  server.wrong_toggle_once();  // first of three segments
  EXPECT_EQ(error_text(n->read(0x2003, 0, 1s)), "SdoError { index: 8195, subindex: 0, reason: ToggleBit }");
  const auto received = aborts_after(1);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].reason, canopen::AbortCode(Kind::ToggleBit));
  EXPECT_THAT(n->read(0x2000, 1, 1s).value(), ElementsAre(0x34, 0x12));
}

// ---- a driver that dies mid-transfer ----

TEST_F(TransferTest, DeadDriverEndsEveryWaitingTransferAtOnce) {
  sim::CanOpenNode server9(s.vbus, {.node_id = 9});
  server9.dictionary().add(0x2001, 0, sim::DataType::OctetString, sim::Access::ReadOnly, sim::Bytes(20, 9));
  server.drop_segment_answers(1);
  server9.drop_answers(1);
  auto n5 = node();
  auto n9 = node(9);
  Listener kept = s.bus->subscribe();
  std::string r5, r9, w5;
  {
    std::jthread a([&] { r5 = error_text(n5->read(0x2001, 0, 60s)); });
    std::jthread b([&] { r9 = error_text(n9->read_on(kept, 0x2001, 0, 60s)); });
    ASSERT_TRUE(eventually([&] { return server.sdo_requests() >= 2 && server9.sdo_requests() >= 1; }, 10s));
    const auto failed_at = Clock::now();
    s.driver->fail_receive(drivers::DriverError{drivers::DriverError::Simulated{"unplugged"}});
    a.join();
    b.join();
    EXPECT_LT(Clock::now() - failed_at, 10s);  // not the 60 s time-out
  }
  EXPECT_EQ(r5, "ChannelTimeoutError(Disconnected)");
  EXPECT_EQ(r9, "ChannelTimeoutError(Disconnected)");
  // A transfer started afterwards ends at once as well.
  const auto start = Clock::now();
  EXPECT_EQ(error_text(n5->write(0x2002, 0, sim::Bytes{1}, 60s)), "ChannelTimeoutError(Disconnected)");
  EXPECT_LT(Clock::now() - start, 10s);
}

// ---- node ids ----

TEST(NodeIds, OutsideOneToOneHundredTwentySevenAreRefusedAndNothingIsSent) {
  SimBus s;
  sim::CanOpenNode server5(s.vbus, {.node_id = 5});
  server5.dictionary().add(0x2000, 0, sim::DataType::U8, sim::Access::ReadWrite);
  while (s.peer->try_receive()) {
  }  // the node's boot-up, sent as it was made
  Listener sent = s.bus->subscribe_sent();
  for (const unsigned id : {0U, 128U, 133U, 255U}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_text(Node::create(s.bus, NodeSelector{NodeSelector::Id{static_cast<std::uint8_t>(id)}})),
              fmt::format("InvalidNodeId({})", id));
    // Straight through the bus: 133 cut to seven bits would be a write to node 5.
    const auto written = s.bus->send(canopen::CanOpenMessage::sdo_request(
        static_cast<std::uint8_t>(id), canopen::SdoRequest::download_expedited(0x2000, 0, std::vector<std::uint8_t>{1})));
    EXPECT_EQ(error_text(written), fmt::format("InvalidNodeId({})", id));
  }
  EXPECT_EQ(error_text(s.bus->send(canopen::CanOpenMessage::nmt(canopen::NmtCommand::StopNode, 133))),
            "InvalidNodeId(133)");
  EXPECT_TRUE(drain(sent).empty());
  EXPECT_FALSE(s.peer->try_receive());
  EXPECT_EQ(server5.sdo_requests(), 0U);
  EXPECT_EQ(server5.dictionary().value(0x2000, 0), sim::Bytes{0});
}

TEST(NodeIds, AnLssAnswerOutsideTheRangeIsRefused) {
  SimBus s;
  // A node that answers the inquiry with 0x80 (neither an id nor "not configured").
  s.peer->set_on_frame([port = s.peer.get()](const drivers::CanFrame& f) {
    if (f.id == 0x7E5 && f.data[0] == 0x5E) port->send(frame(0x7E4, {0x5E, 0x80, 0, 0, 0, 0, 0, 0}));
  });
  EXPECT_EQ(error_text(Node::create(s.bus, NodeSelector{NodeSelector::Inquire{}})), "InvalidNodeId(128)");
  s.peer->set_on_frame({});
}

}  // namespace
}  // namespace canopen_client
