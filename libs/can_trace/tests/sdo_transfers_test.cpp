/*
 * Replays timed SDO requests and responses into SdoTransferTracker and checks that the frames of
 * one transfer become one row. A table of steps goes through run(), which feeds a new tracker and
 * prints its transfers with rows(), so a case is compared as plain text. The tracker follows a
 * transfer per node, so transfers to different nodes may overlap. A transfer ends by its last
 * answer, an abort, a newer request to the same node or a time-out. Time comes from the steps and
 * from expire(), not from a clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "can_trace/explain.hpp"
#include "can_trace/sdo_transfers.hpp"

namespace {

using canopen::AbortCode;
using canopen::CanOpenMessage;
using canopen::SdoRequest;
using canopen::SdoResponse;
using can_trace::SdoTransferTracker;
using can_trace::TraceTime;
using namespace std::chrono_literals;

TraceTime at_ms(int ms) { return TraceTime{std::chrono::milliseconds(ms)}; }

// Steps are added in the order given, so their times should rise within a case.
struct Step {
  int ms;
  CanOpenMessage message;
};

// Short names keep the tables below readable: rq goes from client to node, rs from node to client.
CanOpenMessage rq(std::uint8_t node, const SdoRequest& r) { return CanOpenMessage::sdo_request(node, r); }
CanOpenMessage rs(std::uint8_t node, const SdoResponse& r) { return CanOpenMessage::sdo_response(node, r); }
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// One line per transfer: node, direction, object, size, data, outcome, duration.
std::string rows(const SdoTransferTracker& tracker) {
  std::string out;
  // Ended transfers come first, in the order they ended, and open ones follow. In the interleaved
  // case node 16 is therefore listed before node 5, although its request came later.
  for (const auto* t : tracker.transfers()) {
    // The size is the announced one and shows as \"-\" when none was given, so it can differ from
    // the number of bytes listed: the transfer cut by the client's abort announces 20 and holds 7.
    out += fmt::format("{} {} {:04X}:{:02X} {} [{}] {}", t->node, can_trace::direction_text(t->direction), t->index,
                       t->subindex, t->announced_size ? fmt::format("{}", *t->announced_size) : "-",
                       can_trace::hex_text(t->data), can_trace::outcome_text(*t));
    if (t->abort) out += " " + can_trace::abort_text(*t->abort);
    // The duration ends at the transfer's own last frame. A request that got no answer shows 0ms,
    // however late its time-out was noticed.
    out += fmt::format(" {}ms\n", std::chrono::duration_cast<std::chrono::milliseconds>(t->duration()).count());
  }
  return out;
}

// The time-out is 500 ms. Without expire_at, a transfer times out only when a later frame for its
// node arrives, so one left open at the end stays \"In progress\".
std::string run(const std::vector<Step>& steps, std::optional<int> expire_at = std::nullopt) {
  SdoTransferTracker tracker(500ms);
  for (const auto& step : steps) tracker.add(at_ms(step.ms), step.message);
  if (expire_at) tracker.expire(at_ms(*expire_at));
  return rows(tracker);
}

const auto name = bytes("PSU-100");  // seven bytes: one segment

TEST(SdoTransfers, EachKindOfTransferIsOneRow) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* rows;
  };
  // The expedited transfers use all four bytes for the upload and the first two for the download.
  const std::uint8_t word[] = {0x91, 0x01, 0x0F, 0x00};
  // Twelve bytes need two segments: seven in the first, five in the second.
  const auto twelve = bytes("0123456789AB");
  // The first flag of a segment is its toggle, false at first and then alternating. The last flag
  // differs by direction: in upload_segment answers true means that more follows, in
  // download_segment requests true marks the final segment. A new request ends an open transfer as
  // \"Cut\" when it comes within the time-out, as at 100 ms, and as \"Timed out\" when it comes
  // later, as at 900 ms.
  const Case cases[] = {
      {"expedited upload",
       {{0, rq(5, SdoRequest::upload(0x1000, 0))}, {3, rs(5, SdoResponse::upload_expedited(0x1000, 0, word))}},
       "5 Read 1000:00 4 [91 01 0F 00] Done 3ms\n"},
      {"segmented upload",
       {{0, rq(5, SdoRequest::upload(0x1008, 0))},
        {2, rs(5, SdoResponse::upload_segmented(0x1008, 0, 7))},
        {4, rq(5, SdoRequest::upload_segment(false))},
        {7, rs(5, SdoResponse::upload_segment(false, name, false))}},
       "5 Read 1008:00 7 [50 53 55 2D 31 30 30] Done 7ms\n"},
      {"expedited download",
       {{0, rq(16, SdoRequest::download_expedited(0x1017, 0, std::span(word, 2)))},
        {1, rs(16, SdoResponse::download_initiate(0x1017, 0))}},
       "16 Write 1017:00 2 [91 01] Done 1ms\n"},
      {"segmented download",
       {{0, rq(5, SdoRequest::download_segmented(0x2000, 1, 12))},
        {1, rs(5, SdoResponse::download_initiate(0x2000, 1))},
        {2, rq(5, SdoRequest::download_segment(false, std::span(twelve).first(7), false))},
        {3, rs(5, SdoResponse{SdoResponse::DownloadSegment{false}})},
        {4, rq(5, SdoRequest::download_segment(true, std::span(twelve).subspan(7), true))},
        {6, rs(5, SdoResponse{SdoResponse::DownloadSegment{true}})}},
       "5 Write 2000:01 12 [30 31 32 33 34 35 36 37 38 39 41 42] Done 6ms\n"},
      {"upload aborted by the server",
       {{0, rq(5, SdoRequest::upload(0x3000, 0))},
        {2, rs(5, SdoResponse{SdoResponse::Abort{0x3000, 0, AbortCode::Kind::ObjectNotExists}})}},
       "5 Read 3000:00 - [] Aborted by server ObjectNotExists (0x06020000): object does not exist in the object "
       "dictionary 2ms\n"},
      {"segmented upload cut by the client's abort",
       {{0, rq(5, SdoRequest::upload(0x1008, 0))},
        {1, rs(5, SdoResponse::upload_segmented(0x1008, 0, 20))},
        {2, rq(5, SdoRequest::upload_segment(false))},
        {3, rs(5, SdoResponse::upload_segment(false, name, true))},
        {9, rq(5, SdoRequest::abort(0x1008, 0, AbortCode::Kind::SDOTimeout))}},
       "5 Read 1008:00 20 [50 53 55 2D 31 30 30] Aborted by client SDOTimeout (0x05040000): SDO protocol timed out "
       "9ms\n"},
      {"transfers to two nodes interleaved",
       {{0, rq(5, SdoRequest::upload(0x1008, 0))},
        {1, rq(16, SdoRequest::upload(0x1000, 0))},
        {2, rs(5, SdoResponse::upload_segmented(0x1008, 0, 7))},
        {3, rs(16, SdoResponse::upload_expedited(0x1000, 0, word))},
        {4, rq(5, SdoRequest::upload_segment(false))},
        {5, rs(5, SdoResponse::upload_segment(false, name, false))}},
       "16 Read 1000:00 4 [91 01 0F 00] Done 2ms\n5 Read 1008:00 7 [50 53 55 2D 31 30 30] Done 5ms\n"},
      {"a new request cuts the one left open",
       {{0, rq(5, SdoRequest::upload(0x1008, 0))}, {100, rq(5, SdoRequest::upload(0x1009, 0))}},
       "5 Read 1008:00 - [] Cut 0ms\n5 Read 1009:00 - [] In progress 0ms\n"},
      {"a lost answer times out at the next frame of that node",
       {{0, rq(5, SdoRequest::upload(0x1008, 0))},
        {200, rq(16, SdoRequest::upload(0x1000, 0))},  // another node's frame ends nothing
        {201, rs(16, SdoResponse::upload_expedited(0x1000, 0, word))},
        {900, rq(5, SdoRequest::upload(0x1000, 0))},
        {902, rs(5, SdoResponse::upload_expedited(0x1000, 0, word))}},
       "16 Read 1000:00 4 [91 01 0F 00] Done 1ms\n5 Read 1008:00 - [] Timed out 0ms\n"
       "5 Read 1000:00 4 [91 01 0F 00] Done 2ms\n"},
      {"answers without their request are not transfers",
       {{0, rs(5, SdoResponse::upload_segment(false, name, false))},
        {1, rs(5, SdoResponse::download_initiate(0x2000, 0))}},
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.rows) << c.what;
}

TEST(SdoTransfers, ExpiryEndsOnlyTransfersOlderThanTheTimeOut) {
  // The second request starts 300 ms after the first, so the two reach the time-out at different
  // moments.
  const std::vector<Step> steps = {{0, rq(5, SdoRequest::upload(0x1008, 0))},
                                   {300, rq(16, SdoRequest::upload(0x1000, 0))}};
  // An age of exactly 500 ms is not yet too old. Node 5 expires at 501 and node 16, started at
  // 300, at 801.
  EXPECT_EQ(run(steps, 500), "5 Read 1008:00 - [] In progress 0ms\n16 Read 1000:00 - [] In progress 0ms\n");
  EXPECT_EQ(run(steps, 501), "5 Read 1008:00 - [] Timed out 0ms\n16 Read 1000:00 - [] In progress 0ms\n");
  EXPECT_EQ(run(steps, 801), "5 Read 1008:00 - [] Timed out 0ms\n16 Read 1000:00 - [] Timed out 0ms\n");
}

TEST(SdoTransfers, OnlyTheNewestEndedTransfersAreKeptWhenBounded) {
  // The second argument limits how many ended transfers are kept.
  SdoTransferTracker tracker(500ms, 3);
  const std::uint8_t word[] = {1, 2, 3, 4};
  for (std::uint8_t sub = 0; sub < 5; ++sub) {
    tracker.add(at_ms(sub * 10), rq(5, SdoRequest::upload(0x2000, sub)));
    // The answer ends the transfer before the next request starts, so subindexes 0 to 4 end in
    // that order.
    tracker.add(at_ms(sub * 10 + 1), rs(5, SdoResponse::upload_expedited(0x2000, sub, word)));
  }
  // Subindexes 0 and 1 were dropped as the oldest. The size check is fatal because front() and
  // back() need a list that is not empty.
  ASSERT_EQ(tracker.ended().size(), 3u);
  EXPECT_EQ(tracker.ended().front().subindex, 2);
  EXPECT_EQ(tracker.ended().back().subindex, 4);
}

}  // namespace
