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

constexpr std::uint32_t lss_response_id = 0x7E4;
constexpr std::uint32_t sdo_response_base = 0x580;

bool valid_node_id(unsigned id) { return id >= 1 && id <= 127; }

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

// Inquires the node id of the node in configuration state, then switches every node back to
// waiting (also when the inquiry failed).
tl::expected<std::uint8_t, ClientError> inquire_node_id(Bus& bus, Listener& listener) {
  if (auto sent = send_lss(bus, LssRequest::InquireNodeId{}); !sent) return tl::unexpected(sent.error());
  auto answer = wait_lss<LssResponse::NodeId>(listener, Clock::now() + bus.timeout());
  auto back = send_lss(bus, LssRequest::SwitchToConfiguration{false});
  if (!answer) return tl::unexpected(answer.error());
  if (!back) return tl::unexpected(back.error());
  if (answer->value == 0xFF) return tl::unexpected(ClientError::NodeNotConfigured{});
  if (!valid_node_id(answer->value)) return tl::unexpected(ClientError::InvalidNodeId{answer->value});
  return answer->value;
}

// One SDO transfer's dealings with the bus: requests, the wait for each answer, and how the
// client gives up. The state of the transfer itself (toggle, buffer) lives in the caller.
class Exchange {
 public:
  Exchange(Bus& bus, Listener& listener, std::uint8_t node_id, std::uint16_t index, std::uint8_t subindex,
           std::chrono::milliseconds timeout, const TransferControl& control, ClientError late)
      : bus_(bus),
        listener_(listener),
        node_id_(node_id),
        index_(index),
        subindex_(subindex),
        timeout_(timeout),
        control_(control),
        late_(std::move(late)) {}

  // Sends a request and starts the clock of its answer.
  tl::expected<void, ClientError> send(const SdoRequest& request) {
    if (auto sent = bus_.send(CanOpenMessage::sdo_request(node_id_, request)); !sent) return sent;
    deadline_ = Clock::now() + timeout_;
    return {};
  }

  // Waits for the answer that `wanted` picks out of the node's SDO responses, until the deadline
  // of the last request (or the one given). An abort of the server for this object ends the
  // transfer with `SdoError`; every other frame is skipped. A late answer or a stop ends it after
  // telling the server; a closed listener ends it at once. An answer already received wins over a
  // stop requested meanwhile: the server has acted on the request, so the transfer did happen.
  template <typename Wanted>
  tl::expected<SdoResponse, ClientError> answer(Wanted wanted) {
    const std::stop_token& stop = control_.stop;
    while (true) {
      auto frame = listener_.recv_until(deadline_, stop);
      if (!frame) {
        if (frame.error() == common::RecvError::Disconnected) return tl::unexpected(disconnected());
        if (stop.stop_requested()) return tl::unexpected(give_up(AbortKind::GeneralError, ClientError::Cancelled{}));
        return tl::unexpected(give_up(AbortKind::SDOTimeout, late_));
      }
      if (auto message = canopen::decode(*frame)) {
        if (const auto* sdo = message->node_message<canopen::NodeMessage::SdoResponse>(node_id_)) {
          if (wanted(sdo->response)) return sdo->response;
          if (const auto* ab = sdo->response.get_if<SdoResponse::Abort>(); ab != nullptr && is_this_object(*ab))
            return tl::unexpected(ClientError::SdoError{index_, subindex_, ab->reason});
        }
      }
      // Other traffic never holds off a stop.
      if (stop.stop_requested()) return tl::unexpected(give_up(AbortKind::GeneralError, ClientError::Cancelled{}));
    }
  }

  // A protocol fault of the server while its transfer is still open: abort it and report why.
  ClientError fault(canopen::AbortCode reason) { return give_up(reason, ClientError::SdoError{index_, subindex_, reason}); }

  // The fault found after the server's last segment: nothing is left open to abort.
  [[nodiscard]] ClientError ended_with(canopen::AbortCode reason) const {
    return ClientError::SdoError{index_, subindex_, reason};
  }

  void progress(std::size_t done, std::size_t total) const {
    if (control_.progress) control_.progress(done, total);
  }

  [[nodiscard]] bool is_this_object(std::uint16_t index, std::uint8_t subindex) const {
    return index == index_ && subindex == subindex_;
  }
  template <typename M>
  [[nodiscard]] bool is_this_object(const M& m) const {
    return is_this_object(m.index, m.subindex);
  }

 private:
  // The abort is best effort: when it cannot be sent, the reason for giving up still stands.
  ClientError give_up(canopen::AbortCode reason, ClientError result) {
    (void)bus_.send(CanOpenMessage::sdo_request(node_id_, SdoRequest::abort(index_, subindex_, reason)));
    return result;
  }

  Bus& bus_;
  Listener& listener_;
  std::uint8_t node_id_;
  std::uint16_t index_;
  std::uint8_t subindex_;
  std::chrono::milliseconds timeout_;
  const TransferControl& control_;
  ClientError late_;
  Clock::time_point deadline_{};
};

// Holds a node's transfer lock until the end of the scope.
class LockHeld {
 public:
  explicit LockHeld(TransferLock& lock) : lock_(lock) {}
  ~LockHeld() { lock_.unlock(); }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;

 private:
  TransferLock& lock_;
};

bool too_large(std::span<const std::uint8_t> data) { return data.size() > std::numeric_limits<std::uint32_t>::max(); }

}  // namespace

bool TransferLock::lock(const std::stop_token& stop) {
  std::unique_lock guard(mutex_);
  if (!free_.wait(guard, stop, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void TransferLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    held_ = false;
  }
  free_.notify_one();
}

Node::Node(std::shared_ptr<Bus> bus, std::uint8_t node_id, std::chrono::milliseconds timeout)
    : timeout_(timeout), bus_(std::move(bus)), node_id_(node_id) {}

tl::expected<std::shared_ptr<Node>, ClientError> Node::create(std::shared_ptr<Bus> bus, const NodeSelector& selector,
                                                              std::optional<std::chrono::milliseconds> timeout) {
  const auto node_timeout = timeout.value_or(bus->timeout());
  const auto make = [&](std::uint8_t id) { return std::shared_ptr<Node>(new Node(bus, id, node_timeout)); };

  if (const auto* id = std::get_if<NodeSelector::Id>(&selector.value)) {
    if (!valid_node_id(id->node_id)) return tl::unexpected(ClientError::InvalidNodeId{id->node_id});
    return make(id->node_id);
  }

  // Subscribed before the first request, so no answer is missed; only LSS answers are queued.
  Listener listener = bus->subscribe(accept_ids({lss_response_id}));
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
  if (!lock_.lock(control.stop)) return tl::unexpected(ClientError::Cancelled{});
  LockHeld held(lock_);
  // Only this node's SDO answers reach the queue: a busy bus cannot grow it.
  Listener listener = bus_->subscribe(accept_ids({sdo_response_base + node_id_}));
  return upload(listener, index, subindex, timeout, control);
}

tl::expected<Bytes, ClientError> Node::read_on(Listener& listener, std::uint16_t index, std::uint8_t subindex,
                                               std::chrono::milliseconds timeout, const TransferControl& control) {
  if (!lock_.lock(control.stop)) return tl::unexpected(ClientError::Cancelled{});
  LockHeld held(lock_);
  return upload(listener, index, subindex, timeout, control);
}

tl::expected<void, ClientError> Node::write(std::uint16_t index, std::uint8_t subindex,
                                            std::span<const std::uint8_t> data, std::chrono::milliseconds timeout,
                                            const TransferControl& control) {
  if (too_large(data)) return tl::unexpected(ClientError::Other{"CANOpen does not support this size"});
  if (!lock_.lock(control.stop)) return tl::unexpected(ClientError::Cancelled{});
  LockHeld held(lock_);  // before subscribing, as in `read`
  Listener listener = bus_->subscribe(accept_ids({sdo_response_base + node_id_}));
  return download(listener, index, subindex, data, timeout, control);
}

tl::expected<void, ClientError> Node::write_on(Listener& listener, std::uint16_t index, std::uint8_t subindex,
                                               std::span<const std::uint8_t> data, std::chrono::milliseconds timeout,
                                               const TransferControl& control) {
  if (too_large(data)) return tl::unexpected(ClientError::Other{"CANOpen does not support this size"});
  if (!lock_.lock(control.stop)) return tl::unexpected(ClientError::Cancelled{});
  LockHeld held(lock_);
  return download(listener, index, subindex, data, timeout, control);
}

tl::expected<Bytes, ClientError> Node::upload(Listener& listener, std::uint16_t index, std::uint8_t subindex,
                                              std::chrono::milliseconds timeout, const TransferControl& control) {
  if (control.stop.stop_requested()) return tl::unexpected(ClientError::Cancelled{});
  Exchange x(*bus_, listener, node_id_, index, subindex, timeout, control, ClientError::SdoTimeout{index, subindex});

  if (auto sent = x.send(SdoRequest::upload(index, subindex)); !sent) return tl::unexpected(sent.error());
  auto initiate = x.answer([&](const SdoResponse& r) {
    const auto* init = r.get_if<SdoResponse::UploadInitiate>();
    return init != nullptr && x.is_this_object(*init);
  });
  if (!initiate) return tl::unexpected(initiate.error());
  const canopen::Transmission& transmission = initiate->get_if<SdoResponse::UploadInitiate>()->transmition;

  if (const auto* expedited = std::get_if<canopen::Transmission::Expedited>(&transmission.value)) {
    const std::size_t len = std::min<std::size_t>(expedited->len.value_or(4), 4);
    x.progress(len, len);
    return Bytes(expedited->data.begin(), expedited->data.begin() + static_cast<std::ptrdiff_t>(len));
  }

  // Segmented: with the size announced, or (a server's choice) up to the segment marked last.
  std::optional<std::uint32_t> announced;
  if (const auto* sized = std::get_if<canopen::Transmission::Segmented>(&transmission.value)) announced = sized->size;
  // No SDO object is longer than a 32-bit count can say.
  const std::size_t limit = announced.value_or(std::numeric_limits<std::uint32_t>::max());
  Bytes buffer;
  buffer.reserve(std::min<std::size_t>(limit, 1U << 16U));  // the size comes from the wire
  bool toggle = false;
  while (true) {
    if (auto sent = x.send(SdoRequest::upload_segment(toggle)); !sent) return tl::unexpected(sent.error());
    auto answer = x.answer([](const SdoResponse& r) { return r.is<SdoResponse::UploadSegment>(); });
    if (!answer) return tl::unexpected(answer.error());
    const auto& segment = *answer->get_if<SdoResponse::UploadSegment>();
    if (segment.toggle_bit != toggle)
      return tl::unexpected(segment.more_segments ? x.fault(AbortKind::ToggleBit) : x.ended_with(AbortKind::ToggleBit));
    const std::size_t len = std::min<std::size_t>(segment.len, 7);
    buffer.insert(buffer.end(), segment.data.begin(), segment.data.begin() + static_cast<std::ptrdiff_t>(len));
    toggle = !toggle;
    // More data than announced can never come right; stop asking instead of reading on.
    if (buffer.size() > limit) {
      if (!segment.more_segments) return tl::unexpected(x.ended_with(AbortKind::DataLengthMismatch));
      return tl::unexpected(x.fault(AbortKind::DataLengthMismatch));
    }
    x.progress(buffer.size(), announced.value_or(0));
    if (!segment.more_segments) break;
  }
  if (announced && buffer.size() != *announced) return tl::unexpected(x.ended_with(AbortKind::DataLengthMismatch));
  return buffer;
}

tl::expected<void, ClientError> Node::download(Listener& listener, std::uint16_t index, std::uint8_t subindex,
                                               std::span<const std::uint8_t> data, std::chrono::milliseconds timeout,
                                               const TransferControl& control) {
  if (control.stop.stop_requested()) return tl::unexpected(ClientError::Cancelled{});
  Exchange x(*bus_, listener, node_id_, index, subindex, timeout, control, ClientError::Timeout{});

  // 1 to 4 bytes go inside the initiate message. An empty value cannot: an expedited initiate with
  // no data reads as four data bytes, so it is a segmented download of size 0 with one empty last
  // segment.
  const bool expedited = !data.empty() && data.size() <= 4;
  const SdoRequest initiate = expedited
                                  ? SdoRequest::download_expedited(index, subindex, data)
                                  : SdoRequest::download_segmented(index, subindex, static_cast<std::uint32_t>(data.size()));
  if (auto sent = x.send(initiate); !sent) return tl::unexpected(sent.error());
  auto accepted = x.answer([&](const SdoResponse& r) {
    const auto* ok = r.get_if<SdoResponse::DownloadInitiate>();
    return ok != nullptr && x.is_this_object(*ok);
  });
  if (!accepted) return tl::unexpected(accepted.error());
  if (expedited) {
    x.progress(data.size(), data.size());
    return {};
  }

  bool toggle = false;
  std::size_t offset = 0;
  do {
    const auto chunk = data.subspan(offset, std::min<std::size_t>(7, data.size() - offset));
    const bool last = offset + chunk.size() >= data.size();
    if (auto sent = x.send(SdoRequest::download_segment(toggle, chunk, last)); !sent)
      return tl::unexpected(sent.error());
    auto answer = x.answer([](const SdoResponse& r) { return r.is<SdoResponse::DownloadSegment>(); });
    if (!answer) return tl::unexpected(answer.error());
    if (answer->get_if<SdoResponse::DownloadSegment>()->toggle_bit != toggle)
      return tl::unexpected(last ? x.ended_with(AbortKind::ToggleBit) : x.fault(AbortKind::ToggleBit));
    toggle = !toggle;
    offset += chunk.size();
    x.progress(offset, data.size());
  } while (offset < data.size());
  return {};
}

}  // namespace canopen_client
