#include "canopen_client/node.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace canopen_client {

namespace {

using Clock = std::chrono::steady_clock;
using canopen::CanOpenMessage;
using canopen::LssRequest;
using canopen::LssResponse;
using canopen::SdoRequest;
using canopen::SdoResponse;
using AbortKind = canopen::AbortCode::Kind;

// A closed listener, as transfers and LSS waits report it.
ClientError disconnected() { return ClientError::ChannelTimeoutError{common::RecvError::Disconnected}; }

std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8U), static_cast<std::uint8_t>(v >> 16U),
          static_cast<std::uint8_t>(v >> 24U)};
}

tl::expected<void, ClientError> send_lss(Bus& bus, LssRequest::Value request) {
  return bus.send(CanOpenMessage::lss_request(LssRequest{std::move(request)}));
}

// The first LSS response of kind T before the deadline; everything else is skipped.
template <typename T>
tl::expected<T, ClientError> wait_lss(Listener& listener, Clock::time_point deadline) {
  while (true) {
    auto frame = listener.recv_until(deadline);
    if (!frame) {
      if (frame.error() == common::RecvError::Disconnected) return tl::unexpected(disconnected());
      return tl::unexpected(ClientError::Timeout{});
    }
    auto message = canopen::decode(*frame);
    if (!message) continue;
    if (const auto* lss = message->as<canopen::BroadcastMessage::LssResponse>())
      if (const auto* wanted = lss->response.get_if<T>()) return *wanted;
  }
}

// The first SDO response of the node before the deadline, skipping everything else.
tl::expected<SdoResponse, common::RecvError> wait_sdo(Listener& listener, std::uint8_t node_id,
                                                      Clock::time_point deadline) {
  while (true) {
    auto frame = listener.recv_until(deadline);
    if (!frame) return tl::unexpected(frame.error());
    auto message = canopen::decode(*frame);
    if (!message) continue;
    if (const auto* sdo = message->node_message<canopen::NodeMessage::SdoResponse>(node_id)) return sdo->response;
  }
}

bool same_object(std::uint16_t index, std::uint8_t subindex, std::uint16_t want_index, std::uint8_t want_subindex) {
  return index == want_index && subindex == want_subindex;
}

// Inquires the node id of the node in configuration state, then switches every node back to
// waiting (also when the inquiry failed).
tl::expected<std::uint8_t, ClientError> inquire_node_id(Bus& bus, Listener& listener) {
  if (auto sent = send_lss(bus, LssRequest::InquireNodeId{}); !sent) return tl::unexpected(sent.error());
  auto answer = wait_lss<LssResponse::NodeId>(listener, Clock::now() + bus.timeout());
  auto back = send_lss(bus, LssRequest::SwitchToConfiguration{false});
  if (!answer) return tl::unexpected(answer.error());
  if (!back) return tl::unexpected(back.error());
  if (answer->value == 0xFF) return tl::unexpected(ClientError::NodeNotConfigured{});
  return answer->value;
}

}  // namespace

Node::Node(std::shared_ptr<Bus> bus, std::uint8_t node_id, std::chrono::milliseconds timeout)
    : timeout_(timeout), bus_(std::move(bus)), node_id_(node_id) {}

tl::expected<std::shared_ptr<Node>, ClientError> Node::create(std::shared_ptr<Bus> bus, const NodeSelector& selector,
                                                              std::optional<std::chrono::milliseconds> timeout) {
  const auto node_timeout = timeout.value_or(bus->timeout());
  const auto make = [&](std::uint8_t id) { return std::shared_ptr<Node>(new Node(bus, id, node_timeout)); };

  if (const auto* id = std::get_if<NodeSelector::Id>(&selector.value)) return make(id->node_id);

  Listener listener = bus->subscribe();  // before the first request, so no answer is missed
  if (std::holds_alternative<NodeSelector::Inquire>(selector.value)) {
    if (auto sent = send_lss(*bus, LssRequest::SwitchToConfiguration{true}); !sent) return tl::unexpected(sent.error());
  } else {
    const auto& identity = std::get<NodeSelector::Identity>(selector.value);
    for (auto request : {LssRequest::Value{LssRequest::SwitchToConfiguration{false}},
                         LssRequest::Value{LssRequest::SwitchModeSelectiveVendor{le32(identity.vendor_id)}},
                         LssRequest::Value{LssRequest::SwitchModeSelectiveProductCode{le32(identity.product_code)}},
                         LssRequest::Value{LssRequest::SwitchModeSelectiveRevision{le32(identity.revision_number)}},
                         LssRequest::Value{LssRequest::SwitchModeSelectiveSerial{le32(identity.serial_number)}}}) {
      if (auto sent = send_lss(*bus, request); !sent) return tl::unexpected(sent.error());
    }
    if (auto selected = wait_lss<LssResponse::SwitchModeSelective>(listener, Clock::now() + bus->timeout()); !selected)
      return tl::unexpected(selected.error());
  }
  return inquire_node_id(*bus, listener).map(make);
}

tl::expected<Bytes, ClientError> Node::read(std::uint16_t index, std::uint8_t subindex,
                                            std::chrono::milliseconds timeout, const TransferControl& control) {
  // The lock comes first and the listener second: a listener subscribed while another thread's
  // transfer to this node is still running would queue that transfer's answers, and this one
  // would take them for its own.
  std::lock_guard lock(lock_);
  Listener listener = bus_->subscribe();
  return upload(listener, index, subindex, timeout, control);
}

tl::expected<Bytes, ClientError> Node::read_on(Listener& listener, std::uint16_t index, std::uint8_t subindex,
                                               std::chrono::milliseconds timeout, const TransferControl& control) {
  std::lock_guard lock(lock_);
  return upload(listener, index, subindex, timeout, control);
}

tl::expected<void, ClientError> Node::write(std::uint16_t index, std::uint8_t subindex,
                                            std::span<const std::uint8_t> data, std::chrono::milliseconds timeout,
                                            const TransferControl& control) {
  if (data.size() > std::numeric_limits<std::uint32_t>::max())
    return tl::unexpected(ClientError::Other{"CANOpen does not support this size"});
  std::lock_guard lock(lock_);  // before subscribing, as in `read`
  Listener listener = bus_->subscribe();
  return download(listener, index, subindex, data, timeout, control);
}

tl::expected<void, ClientError> Node::write_on(Listener& listener, std::uint16_t index, std::uint8_t subindex,
                                               std::span<const std::uint8_t> data, std::chrono::milliseconds timeout,
                                               const TransferControl& control) {
  if (data.size() > std::numeric_limits<std::uint32_t>::max())
    return tl::unexpected(ClientError::Other{"CANOpen does not support this size"});
  std::lock_guard lock(lock_);
  return download(listener, index, subindex, data, timeout, control);
}

tl::expected<Bytes, ClientError> Node::upload(Listener& listener, std::uint16_t index, std::uint8_t subindex,
                                              std::chrono::milliseconds timeout, [[maybe_unused]] const TransferControl& control) {
  const auto sdo_timeout = [&] { return ClientError::SdoTimeout{index, subindex}; };
  const auto fail = [&](common::RecvError e) -> ClientError {
    if (e == common::RecvError::Disconnected) return disconnected();
    return sdo_timeout();
  };
  const auto abort = [&](canopen::AbortCode reason) { return ClientError::SdoError{index, subindex, reason}; };

  if (auto sent = bus_->send(CanOpenMessage::sdo_request(node_id_, SdoRequest::upload(index, subindex))); !sent)
    return tl::unexpected(sent.error());
  auto deadline = Clock::now() + timeout;

  std::optional<canopen::Transmission> transmission;
  while (!transmission) {
    auto response = wait_sdo(listener, node_id_, deadline);
    if (!response) return tl::unexpected(fail(response.error()));
    if (const auto* init = response->get_if<SdoResponse::UploadInitiate>();
        init != nullptr && same_object(init->index, init->subindex, index, subindex)) {
      transmission = init->transmition;
      continue;
    }
    if (const auto* ab = response->get_if<SdoResponse::Abort>();
        ab != nullptr && same_object(ab->index, ab->subindex, index, subindex))
      return tl::unexpected(abort(ab->reason));
  }

  if (const auto* expedited = std::get_if<canopen::Transmission::Expedited>(&transmission->value)) {
    const std::size_t len = std::min<std::size_t>(expedited->len.value_or(4), 4);
    return Bytes(expedited->data.begin(), expedited->data.begin() + static_cast<std::ptrdiff_t>(len));
  }

  const std::uint32_t announced = std::get<canopen::Transmission::Segmented>(transmission->value).size;
  Bytes buffer;
  buffer.reserve(std::min<std::uint32_t>(announced, 1U << 16U));  // the size comes from the wire
  bool toggle = false;
  while (true) {
    if (auto sent = bus_->send(CanOpenMessage::sdo_request(node_id_, SdoRequest::upload_segment(toggle))); !sent)
      return tl::unexpected(sent.error());
    deadline = Clock::now() + timeout;
    std::optional<SdoResponse::UploadSegment> segment;
    while (!segment) {
      auto next = wait_sdo(listener, node_id_, deadline);
      if (!next) return tl::unexpected(fail(next.error()));
      if (const auto* seg = next->get_if<SdoResponse::UploadSegment>()) segment = *seg;
      if (const auto* ab = next->get_if<SdoResponse::Abort>();
          ab != nullptr && same_object(ab->index, ab->subindex, index, subindex))
        return tl::unexpected(abort(ab->reason));
    }
    if (segment->toggle_bit != toggle) return tl::unexpected(abort(AbortKind::ToggleBit));
    const std::size_t len = std::min<std::size_t>(segment->len, 7);
    buffer.insert(buffer.end(), segment->data.begin(), segment->data.begin() + static_cast<std::ptrdiff_t>(len));
    toggle = !toggle;
    // More data than announced can never come right; stop asking instead of reading on.
    if (buffer.size() > announced) return tl::unexpected(abort(AbortKind::DataLengthMismatch));
    if (!segment->more_segments) break;
  }
  if (buffer.size() != announced) return tl::unexpected(abort(AbortKind::DataLengthMismatch));
  return buffer;
}

tl::expected<void, ClientError> Node::download(Listener& listener, std::uint16_t index, std::uint8_t subindex,
                                               std::span<const std::uint8_t> data, std::chrono::milliseconds timeout,
                                               [[maybe_unused]] const TransferControl& control) {
  const auto fail = [](common::RecvError e) -> ClientError {
    if (e == common::RecvError::Disconnected) return disconnected();
    return ClientError::Timeout{};
  };
  const auto abort = [&](canopen::AbortCode reason) { return ClientError::SdoError{index, subindex, reason}; };

  auto deadline = Clock::now() + timeout;  // the clock starts before the first send
  const SdoRequest initiate = [&] {
    if (data.size() > 4) return SdoRequest::download_segmented(index, subindex, static_cast<std::uint32_t>(data.size()));
    // Built here rather than with download_expedited, which takes 1..4 bytes: 0 bytes is a valid
    // expedited write with the size indicated (command byte 0x23).
    canopen::Transmission::Expedited expedited;
    std::copy(data.begin(), data.end(), expedited.data.begin());
    expedited.len = static_cast<std::uint8_t>(data.size());
    return SdoRequest{SdoRequest::DownloadInitiate{index, subindex, canopen::Transmission{expedited}}};
  }();
  if (auto sent = bus_->send(CanOpenMessage::sdo_request(node_id_, initiate)); !sent)
    return tl::unexpected(sent.error());
  while (true) {
    auto response = wait_sdo(listener, node_id_, deadline);
    if (!response) return tl::unexpected(fail(response.error()));
    if (const auto* ok = response->get_if<SdoResponse::DownloadInitiate>();
        ok != nullptr && same_object(ok->index, ok->subindex, index, subindex))
      break;
    if (const auto* ab = response->get_if<SdoResponse::Abort>();
        ab != nullptr && same_object(ab->index, ab->subindex, index, subindex))
      return tl::unexpected(abort(ab->reason));
  }
  if (data.size() <= 4) return {};

  bool toggle = false;
  for (std::size_t offset = 0; offset < data.size(); offset += 7) {
    const auto chunk = data.subspan(offset, std::min<std::size_t>(7, data.size() - offset));
    const bool last = offset + chunk.size() >= data.size();
    if (auto sent = bus_->send(CanOpenMessage::sdo_request(node_id_, SdoRequest::download_segment(toggle, chunk, last)));
        !sent)
      return tl::unexpected(sent.error());
    deadline = Clock::now() + timeout;
    while (true) {
      auto response = wait_sdo(listener, node_id_, deadline);
      if (!response) return tl::unexpected(fail(response.error()));
      if (const auto* seg = response->get_if<SdoResponse::DownloadSegment>()) {
        if (seg->toggle_bit != toggle) return tl::unexpected(abort(AbortKind::ToggleBit));
        break;
      }
      if (const auto* ab = response->get_if<SdoResponse::Abort>();
          ab != nullptr && same_object(ab->index, ab->subindex, index, subindex))
        return tl::unexpected(abort(ab->reason));
    }
    toggle = !toggle;
  }
  return {};
}

}  // namespace canopen_client
