/*
 * Groups the single SDO frames of a trace into whole transfers and formats them as rows. The
 * tracker holds at most one open transfer for each node in open_: an initiate request begins it,
 * segments add data and renew its time, and the closing response, an abort, a timeout or a new
 * initiate ends it. finish then moves it to ended_, where the oldest may be dropped. Frames must
 * come in time order, and expire has to be called to time out nodes that have gone silent.
 */
#include "can_trace/sdo_transfers.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "can_trace/explain.hpp"
#include "common/overloaded.hpp"

namespace can_trace {

namespace {
using canopen::NodeMessage;
using canopen::SdoRequest;
using canopen::SdoResponse;
using canopen::Transmission;

// The bytes an expedited initiate carries: `len` when the size is told, else all four.
void append_expedited(std::vector<std::uint8_t>& data, const Transmission::Expedited& expedited) {
  // The cap of 4 is the room an expedited frame has for data, so a larger told length does not
  // read past it.
  const std::size_t len = expedited.len ? std::min<std::size_t>(*expedited.len, 4) : 4;
  data.insert(data.end(), expedited.data.begin(), expedited.data.begin() + static_cast<std::ptrdiff_t>(len));
}
}  // namespace

std::string_view direction_text(SdoDirection direction) noexcept {
  return direction == SdoDirection::Read ? "Read" : "Write";
}

std::string outcome_text(const SdoTransfer& transfer) {
  switch (transfer.outcome) {
    case SdoOutcome::InProgress: return "In progress";
    case SdoOutcome::Done: return "Done";
    case SdoOutcome::Aborted: return transfer.aborted_by_client ? "Aborted by client" : "Aborted by server";
    case SdoOutcome::TimedOut: return "Timed out";
    case SdoOutcome::Cut: return "Cut";
  }
  // Reached only by a value that none of the cases name.
  return {};
}

// Builds the table texts. The text column stays empty when the data is not printable, and an abort
// adds its meaning to the result after a colon.
SdoRowText row_text(const SdoTransfer& transfer) {
  SdoRowText row;
  row.node = fmt::format("{}", transfer.node);
  row.direction = direction_text(transfer.direction);
  row.object = fmt::format("0x{:04X}:{:02X}", transfer.index, transfer.subindex);
  // Shows both sizes only when they differ: 7 bytes collected out of 20 announced read "7 of 20",
  // and a complete transfer reads "20".
  row.size = transfer.announced_size && *transfer.announced_size != transfer.data.size()
                 ? fmt::format("{} of {}", transfer.data.size(), *transfer.announced_size)
                 : fmt::format("{}", transfer.data.size());
  row.data = hex_text(transfer.data);
  row.text = printable_text(transfer.data);
  row.result = outcome_text(transfer);
  if (transfer.abort) row.result += ": " + abort_text(*transfer.abort);
  row.duration = fmt::format("{:.1f} ms", static_cast<double>(transfer.duration().count()) / 1000.0);
  return row;
}

// Passes SDO frames on to request or response and ignores the rest. Identifiers above 127 are
// turned away because the node number indexes open_.
void SdoTransferTracker::add(TraceTime time, const canopen::CanOpenMessage& message) {
  const auto* node = std::get_if<canopen::CanOpenMessage::Node>(&message.value);
  if (node == nullptr || node->node_id > 127) return;
  if (const auto* request = std::get_if<NodeMessage::SdoRequest>(&node->message.value)) {
    // Old transfers expire before the frame is handled. Otherwise a late frame would renew a dead
    // transfer, or a new initiate would mark it as cut instead of timed out.
    expire_node(node->node_id, time);
    this->request(time, node->node_id, request->request);
  } else if (const auto* response = std::get_if<NodeMessage::SdoResponse>(&node->message.value)) {
    expire_node(node->node_id, time);
    this->response(time, node->node_id, response->response);
  }
}

void SdoTransferTracker::expire(TraceTime now) {
  for (std::size_t node = 0; node < open_.size(); ++node) expire_node(static_cast<std::uint8_t>(node), now);
}

void SdoTransferTracker::expire_node(std::uint8_t node, TraceTime now) {
  auto& open = open_[node];
  // The limit runs from the last frame of the transfer, not from its start, so a long segmented
  // transfer stays open while frames keep coming. A silence of exactly timeout_ is still allowed.
  if (open && now - open->transfer.last > timeout_) finish(node, SdoOutcome::TimedOut);
}

void SdoTransferTracker::begin(TraceTime time, std::uint8_t node, SdoDirection direction, std::uint16_t index,
                               std::uint8_t subindex) {
  // A new initiate while a transfer is open means the old one will not complete, so it is kept as
  // cut, with the data it had.
  if (open_[node]) finish(node, SdoOutcome::Cut);
  Open open;
  open.transfer.node = node;
  open.transfer.direction = direction;
  open.transfer.index = index;
  open.transfer.subindex = subindex;
  open.transfer.start = open.transfer.last = time;
  // Assigns into the existing slot, so a reference to open_[node] taken by the caller before begin
  // now sees the new transfer.
  open_[node] = std::move(open);
}

// Needs an open transfer, as it does not check for one. After it the slot is empty and references
// into the transfer are dead, so callers make it their last step.
void SdoTransferTracker::finish(std::uint8_t node, SdoOutcome outcome) {
  auto& open = open_[node];
  open->transfer.outcome = outcome;
  ended_.push_back(std::move(open->transfer));
  open.reset();
  // A max_kept_ of 0 means no limit. One transfer is added at a time, so dropping one from the
  // front is enough.
  if (max_kept_ != 0 && ended_.size() > max_kept_) ended_.pop_front();
}

// Handles what the client sends. Requests begin transfers and carry the data of writes; apart from
// an abort, completion is left to the response.
void SdoTransferTracker::request(TraceTime time, std::uint8_t node, const SdoRequest& request) {
  auto& open = open_[node];
  std::visit(common::overloaded{
                 [&](const SdoRequest::UploadInitiate& r) {
                   begin(time, node, SdoDirection::Read, r.index, r.subindex);
                 },
                 [&](const SdoRequest::DownloadInitiate& r) {
                   begin(time, node, SdoDirection::Write, r.index, r.subindex);
                   auto& t = open->transfer;
                   std::visit(common::overloaded{
                                  [&](const Transmission::Expedited& e) {
                                    append_expedited(t.data, e);
                                    // With a told length of 2, two bytes are stored and 2 is
                                    // announced; without a length all four bytes are stored and no
                                    // size is claimed.
                                    if (e.len) t.announced_size = *e.len;
                                  },
                                  [&](const Transmission::Segmented& s) {
                                    t.segmented = true;
                                    t.announced_size = s.size;
                                  },
                                  [&](const Transmission::SegmentedUnsized&) { t.segmented = true; },
                              },
                              r.transmition.value);
                 },
                 [&](const SdoRequest::DownloadSegment& r) {
                   // A segment without an open write is ignored, for example when the trace starts
                   // in the middle of a transfer.
                   if (!open || open->transfer.direction != SdoDirection::Write) return;
                   open->transfer.data.insert(open->transfer.data.end(), r.data.begin(),
                                              r.data.begin() + std::min<std::size_t>(r.len, 7));
                   open->transfer.last = time;
                   // Only remembered here: the write is done when the server confirms this last
                   // segment, so a missing confirmation ends as a timeout.
                   open->last_segment_sent = r.no_more_segments;
                 },
                 [&](const SdoRequest::UploadSegment&) {
                   // The request for a segment holds no data; it only keeps the transfer from
                   // expiring.
                   if (open) open->transfer.last = time;
                 },
                 [&](const SdoRequest::Abort& r) {
                   // An abort without an open transfer still gets a row of its own, entered as a
                   // read, with start and end at the same time.
                   if (!open) begin(time, node, SdoDirection::Read, r.index, r.subindex);
                   open->transfer.last = time;
                   open->transfer.abort = r.reason;
                   open->transfer.aborted_by_client = true;
                   finish(node, SdoOutcome::Aborted);
                 },
                 [&](const auto&) {},  // block transfers and raw frames are not grouped
             },
             request.value);
}

// Handles what the server sends. Responses carry the data of reads and confirm writes, and one
// that does not match the direction of the open transfer is ignored.
void SdoTransferTracker::response(TraceTime time, std::uint8_t node, const SdoResponse& response) {
  auto& open = open_[node];
  std::visit(common::overloaded{
                 [&](const SdoResponse::UploadInitiate& r) {
                   if (!open || open->transfer.direction != SdoDirection::Read) return;
                   auto& t = open->transfer;
                   t.last = time;
                   std::visit(common::overloaded{
                                  [&](const Transmission::Expedited& e) {
                                    append_expedited(t.data, e);
                                    if (e.len) t.announced_size = *e.len;
                                    // An expedited read is complete with this one response. The
                                    // segmented forms below stay open until their last segment
                                    // arrives.
                                    finish(node, SdoOutcome::Done);
                                  },
                                  [&](const Transmission::Segmented& s) {
                                    t.segmented = true;
                                    t.announced_size = s.size;
                                  },
                                  [&](const Transmission::SegmentedUnsized&) { t.segmented = true; },
                              },
                              r.transmition.value);
                 },
                 [&](const SdoResponse::UploadSegment& r) {
                   if (!open || open->transfer.direction != SdoDirection::Read) return;
                   auto& t = open->transfer;
                   // Seven bytes is the most a segment holds. A read of 10 bytes comes as segments
                   // of 7 and 3, and the second one ends it.
                   t.data.insert(t.data.end(), r.data.begin(), r.data.begin() + std::min<std::size_t>(r.len, 7));
                   t.last = time;
                   if (!r.more_segments) finish(node, SdoOutcome::Done);
                 },
                 [&](const SdoResponse::DownloadInitiate&) {
                   if (!open || open->transfer.direction != SdoDirection::Write) return;
                   open->transfer.last = time;
                   // An expedited write ends with this confirmation, while for a segmented one it
                   // only opens the way for the segments.
                   if (!open->transfer.segmented) finish(node, SdoOutcome::Done);
                 },
                 [&](const SdoResponse::DownloadSegment&) {
                   if (!open || open->transfer.direction != SdoDirection::Write) return;
                   open->transfer.last = time;
                   // The flag was set by the latest segment request, so confirmations of earlier
                   // segments only renew the time.
                   if (open->last_segment_sent) finish(node, SdoOutcome::Done);
                 },
                 [&](const SdoResponse::Abort& r) {
                   if (!open) begin(time, node, SdoDirection::Read, r.index, r.subindex);
                   open->transfer.last = time;
                   open->transfer.abort = r.reason;
                   open->transfer.aborted_by_client = false;
                   finish(node, SdoOutcome::Aborted);
                 },
                 [&](const auto&) {},
             },
             response.value);
}

// Lists ended transfers in the order they ended, then open ones by start time. The pointers lead
// into the tracker's own storage, so use them before the next add or expire, which may move or
// drop a transfer.
std::vector<const SdoTransfer*> SdoTransferTracker::transfers() const {
  std::vector<const SdoTransfer*> rows;
  rows.reserve(ended_.size() + in_progress());
  for (const auto& t : ended_) rows.push_back(&t);
  const auto first_open = rows.size();
  for (const auto& open : open_)
    if (open) rows.push_back(&open->transfer);
  // open_ is ordered by node, so only this tail needs sorting; the ended part is left as it is.
  std::sort(rows.begin() + static_cast<std::ptrdiff_t>(first_open), rows.end(),
            [](const SdoTransfer* a, const SdoTransfer* b) { return a->start < b->start; });
  return rows;
}

std::size_t SdoTransferTracker::in_progress() const noexcept {
  return static_cast<std::size_t>(std::count_if(open_.begin(), open_.end(), [](const auto& o) { return o.has_value(); }));
}

}  // namespace can_trace
