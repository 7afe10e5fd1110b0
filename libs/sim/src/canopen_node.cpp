/*
 * Simulates a CANopen node on a virtual bus: it follows NMT commands, answers SDO and LSS
 * requests, and sends heartbeats, emergencies and PDOs. One thread per node runs a loop that sends
 * what is due, aborts a stale SDO transfer, then waits for a frame until the next due time and
 * hands it on by its kind. The mutex guards state and faults set from other threads; it is
 * released before a frame is sent or a dictionary request is served. The upload or download in
 * progress is touched by the node's thread alone. The set faults are applied to an SDO request
 * before or while its answer is made.
 */
#include "sim/canopen_node.hpp"

#include <algorithm>
#include <utility>

#include "common/stop.hpp"
#include "logging/log.hpp"

namespace sim {

namespace {

constexpr auto log_target = "sim::canopen_node";
constexpr std::uint16_t nmt_id = 0x000;
constexpr std::chrono::milliseconds idle_wake{50};  // picks up changes made from other threads

using canopen::CanOpenMessage;
using canopen::LssRequest;
using canopen::LssResponse;
using canopen::NmtState;
using canopen::SdoRequest;
using canopen::SdoResponse;
using Kind = canopen::AbortCode::Kind;

// Low byte first, as LSS carries its numbers: 0x000004A2 becomes A2 04 00 00.
std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8U), static_cast<std::uint8_t>(v >> 16U),
          static_cast<std::uint8_t>(v >> 24U)};
}
// The inverse of le32. Each byte is widened to unsigned 32 bits before the shift, since a plain
// byte would become a signed int and 0x80 shifted by 24 would run into its sign bit.
std::uint32_t from_le32(const std::array<std::uint8_t, 4>& b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8U |
         static_cast<std::uint32_t>(b[2]) << 16U | static_cast<std::uint32_t>(b[3]) << 24U;
}

// 0xFF marks a node without an id, and setting it is allowed. 0 and 128 to 254 are refused.
bool valid_node_id(std::uint8_t id) { return (id >= 1 && id <= 127) || id == 0xFF; }

}  // namespace

// The order matters: filter and dictionary are ready and the boot-up message is out before the
// thread starts to handle frames.
CanOpenNode::CanOpenNode(std::shared_ptr<VirtualBus> bus, NodeConfig config)
    : port_(bus->attach()),
      identity_(config.identity),
      node_id_(config.node_id),
      pending_node_id_(config.node_id),
      accepted_id_(config.node_id) {
  if (config.own_frames_only) {
    // The filter takes no lock. It reads the node id from an atomic copy, which has to be updated
    // wherever node_id_ changes.
    port_->set_filter([this](const drivers::CanFrame& frame) {
      constexpr std::uint32_t sync_id = 0x080;
      constexpr std::uint32_t time_id = 0x100;
      constexpr std::uint32_t lss_request_id = 0x7E5;
      if (frame.id == nmt_id || frame.id == sync_id || frame.id == time_id || frame.id == lss_request_id) return true;
      // The low seven bits of an 11-bit id hold the node id: 0x605 & 0x7F is 5. With no id set the
      // comparison is against 0xFF, which seven bits cannot reach, so such a node hears just the
      // four broadcast ids above.
      return frame.id <= 0x7FF && (frame.id & 0x7FU) == accepted_id_.load(std::memory_order_relaxed);
    });
  }
  dictionary_.add(0x1000, 0, DataType::U32, Access::ReadOnly, le_bytes(config.device_type));
  // This is only the starting value. The heartbeat code reads the entry again each time, so an SDO
  // write to it changes the period.
  dictionary_.add(0x1017, 0, DataType::U16, Access::ReadWrite, le_bytes(config.heartbeat_ms));
  // Subindex 0 gives the highest subindex in use, so it has to follow the four entries below.
  dictionary_.add(0x1018, 0, DataType::U8, Access::ReadOnly, le_bytes<std::uint8_t>(4));
  dictionary_.add(0x1018, 1, DataType::U32, Access::ReadOnly, le_bytes(identity_.vendor_id));
  dictionary_.add(0x1018, 2, DataType::U32, Access::ReadOnly, le_bytes(identity_.product_code));
  dictionary_.add(0x1018, 3, DataType::U32, Access::ReadOnly, le_bytes(identity_.revision_number));
  dictionary_.add(0x1018, 4, DataType::U32, Access::ReadOnly, le_bytes(identity_.serial_number));
  // Runs before the thread starts and after the standard entries are in place, so the callback can
  // fill the dictionary undisturbed.
  if (config.objects) config.objects(dictionary_);
  boot();
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

// The thread uses the members, so it must have ended before they are destroyed. The filter
// captures this object and is taken off the port for the same reason.
CanOpenNode::~CanOpenNode() {
  common::request_stop(thread_);
  if (thread_.joinable()) thread_.join();
  // A delivery under way may hold the port a little longer than the node lives.
  port_->set_filter({});
}

// 0xFF while the node has no id. An id configured by LSS shows here once it takes effect, not when
// it is set.
std::uint8_t CanOpenNode::node_id() const {
  std::lock_guard lock(mutex_);
  return node_id_;
}

canopen::NmtState CanOpenNode::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool CanOpenNode::lss_configuration() const {
  std::lock_guard lock(mutex_);
  return lss_configuration_;
}

// Counts requests that were dropped, ignored or met a stopped node as well, but not those that
// came while the node was silent.
std::uint64_t CanOpenNode::sdo_requests() const {
  std::lock_guard lock(mutex_);
  return sdo_requests_;
}

// A message that cannot be encoded is logged and dropped; the caller is not told. Callers release
// mutex_ first, so a delivery never runs under the node's lock.
void CanOpenNode::send(const CanOpenMessage& message) {
  if (auto frame = canopen::encode(message)) {
    port_->send(*frame);
  } else {
    LOG_WARN(log_target, "Not sent: {}", frame.error());
  }
}

// Used at construction, after an NMT reset and when LSS gives an unconfigured node its id. It
// locks mutex_ itself, so callers must not hold it.
void CanOpenNode::boot() {
  std::uint8_t id = 0;
  {
    std::lock_guard lock(mutex_);
    state_ = NmtState::PreOperational;
    id = node_id_;
    // Makes the first regular heartbeat due on the next pass of the loop, right after the boot-up
    // message.
    next_heartbeat_ = Clock::now();
    // A node without an id, or a silent one, still enters pre-operational but does not announce
    // it.
    if (id == 0xFF || faults_.silent) return;
  }
  send(CanOpenMessage::heartbeat(id, NmtState::BootUp));
}

// Returns false if the node is not operational, has no id or is silent, if the data does not make
// a PDO, or if the number is outside 1 to 4. True means the message was handed to send(), not that
// somebody received it.
bool CanOpenNode::send_pdo(unsigned number, std::span<const std::uint8_t> data) {
  std::uint8_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (state_ != NmtState::Operational || node_id_ == 0xFF || faults_.silent) return false;
    id = node_id_;
  }
  auto pdo = canopen::Pdo::from_bytes(data);
  if (!pdo) return false;
  // The PDO kind is a template argument, so the run-time number has to be mapped to it case by
  // case.
  switch (number) {
    case 1: send(CanOpenMessage::pdo<canopen::NodeMessage::Pdo1Produce>(id, *pdo)); return true;
    case 2: send(CanOpenMessage::pdo<canopen::NodeMessage::Pdo2Produce>(id, *pdo)); return true;
    case 3: send(CanOpenMessage::pdo<canopen::NodeMessage::Pdo3Produce>(id, *pdo)); return true;
    case 4: send(CanOpenMessage::pdo<canopen::NodeMessage::Pdo4Produce>(id, *pdo)); return true;
    default: return false;
  }
}

// The payload function is called on the node's thread without mutex_ held, so it may call the
// node's own methods.
void CanOpenNode::add_periodic_pdo(unsigned number, std::chrono::milliseconds period, std::function<Bytes()> payload) {
  {
    std::lock_guard lock(mutex_);
    // The first PDO is due one full period from now, not at once.
    periodic_.push_back({number, period, std::move(payload), Clock::now() + period});
  }
  sleep_.notify_all();
}

// Unlike a PDO, an emergency message does not depend on the NMT state: it goes out from a stopped
// node too.
void CanOpenNode::send_emcy(const canopen::Emcy& emcy) {
  std::uint8_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (node_id_ == 0xFF || faults_.silent) return;
    id = node_id_;
  }
  send(CanOpenMessage::emcy(id, emcy));
}

// The hook sees decoded messages that are not NMT, LSS requests or SDO requests to this node. It
// runs on the node's thread, so a slow hook holds up heartbeats and answers.
void CanOpenNode::set_message_hook(std::function<void(const canopen::CanOpenMessage&)> hook) {
  std::lock_guard lock(mutex_);
  message_hook_ = std::move(hook);
}

// A dropped request is not carried out either: a download among them writes nothing. A new count
// replaces what was left of the old one.
void CanOpenNode::drop_answers(std::size_t count) {
  std::lock_guard lock(mutex_);
  faults_.drop = count;
}
// Counts segment requests only, so a transfer can start normally and then lose its answers midway.
void CanOpenNode::drop_segment_answers(std::size_t count) {
  std::lock_guard lock(mutex_);
  faults_.drop_segments = count;
}
// Holds for each answer until it is set to zero, unlike the faults that are used up once.
void CanOpenNode::set_answer_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  faults_.delay = delay;
}
// Waits for the next upload or download segment that is answered; initiate requests leave it set.
void CanOpenNode::wrong_toggle_once() {
  std::lock_guard lock(mutex_);
  faults_.wrong_toggle = true;
}
// Used up by the next upload whose read succeeds. It also forces a segmented transfer: a 2-byte
// value announced as 10 is started as segmented with size 10, then sent as one segment of 2 bytes.
void CanOpenNode::announce_size_once(std::uint32_t size) {
  std::lock_guard lock(mutex_);
  faults_.announced_size = size;
}
// The next request that gets past the drop and ignore faults is answered with this abort instead
// of being served.
void CanOpenNode::abort_next(canopen::AbortCode reason) {
  std::lock_guard lock(mutex_);
  faults_.abort = reason;
}
// Frames queue up in call order and all go out just ahead of the next SDO answer, after its delay.
void CanOpenNode::send_before_next_answer(drivers::CanFrame frame) {
  std::lock_guard lock(mutex_);
  faults_.before_answer.push_back(frame);
}
// A silent node sends nothing and discards what it receives, NMT commands included. Its thread
// keeps running and its state stays as it was.
void CanOpenNode::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  faults_.silent = silent;
}
// Replaces the whole list; an empty one ends the fault. It applies to initiate requests, as
// segments do not name an index.
void CanOpenNode::ignore_indices(std::vector<std::uint16_t> indices) {
  std::lock_guard lock(mutex_);
  faults_.ignored_indices = std::move(indices);
}
void CanOpenNode::set_upload_size_indicated(bool indicated) {
  std::lock_guard lock(mutex_);
  faults_.size_indicated = indicated;
}
// Without a value the node waits for the client's next segment without limit.
void CanOpenNode::set_server_timeout(std::optional<std::chrono::milliseconds> timeout) {
  {
    std::lock_guard lock(mutex_);
    faults_.server_timeout = timeout;
  }
  sleep_.notify_all();
}

std::vector<canopen::SdoRequest::Abort> CanOpenNode::aborts_received() const {
  std::lock_guard lock(mutex_);
  return aborts_received_;
}

// Returns the earliest of the idle limit, heartbeat, PDO and transfer timeout. With a heartbeat
// due in 30 ms and a PDO in 10 ms the loop sleeps 10 ms; with nothing due it sleeps 50 ms.
CanOpenNode::Clock::time_point CanOpenNode::next_wake(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto wake = now + idle_wake;
  // Outside Operational no PDO is sent, so waking for one would be of no use.
  if (state_ == NmtState::Operational)
    for (const auto& p : periodic_) wake = std::min(wake, p.due);
  // The same sum as in abort_stale_transfer, so the loop wakes just when that method will act.
  if (faults_.server_timeout && (upload_ || download_)) wake = std::min(wake, last_sdo_request_ + *faults_.server_timeout);
  return std::min(wake, next_heartbeat_);
}

// Ends a transfer whose client has stopped asking, and tells it so with an unrequested abort.
void CanOpenNode::abort_stale_transfer(Clock::time_point now) {
  if (!upload_ && !download_) return;
  std::uint8_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // A silent node keeps the stale transfer, so the abort goes out once it may speak again.
    if (!faults_.server_timeout || now < last_sdo_request_ + *faults_.server_timeout || faults_.silent) return;
    id = node_id_;
  }
  // At most one of the two is set, since each initiate request clears both. The object's address
  // is copied before the reset destroys it.
  const auto index = upload_ ? upload_->index : download_->index;
  const auto subindex = upload_ ? upload_->subindex : download_->subindex;
  upload_.reset();
  download_.reset();
  send(CanOpenMessage::sdo_response(id, SdoResponse::abort(index, subindex, Kind::SDOTimeout)));
}

// Collects what is due under the lock and sends it afterwards: send_pdo() takes mutex_ itself, and
// the payload functions are foreign code that may do so too.
void CanOpenNode::send_heartbeat_if_due(Clock::time_point now) {
  std::optional<CanOpenMessage> heartbeat;
  std::vector<std::pair<unsigned, std::function<Bytes()>>> pdos;
  {
    std::lock_guard lock(mutex_);
    const bool alive = node_id_ != 0xFF && !faults_.silent;
    if (now >= next_heartbeat_) {
      // Low byte first: E8 03 gives 0xE8 + 0x03 * 256 = 1000 ms. A missing entry or one of another
      // size counts as 0, which turns the heartbeat off.
      const auto period_bytes = dictionary_.value(0x1017, 0).value_or(Bytes{});
      const auto period_ms =
          period_bytes.size() == 2 ? static_cast<unsigned>(period_bytes[0] | period_bytes[1] << 8U) : 0U;
      if (period_ms == 0) {
        next_heartbeat_ = now + idle_wake;  // producer off; look again later
      } else {
        // Counted from now and not from the old due time, so beats missed during a long answer
        // delay are not sent in a burst later.
        next_heartbeat_ = now + std::chrono::milliseconds(period_ms);
        if (alive) heartbeat = CanOpenMessage::heartbeat(node_id_, state_);
      }
    }
    for (auto& p : periodic_) {
      if (now < p.due) continue;
      // Moves on even if the PDO cannot be sent now; otherwise it would stay due and go out late.
      p.due = now + p.period;
      // The function is copied, because another thread may add to the list while the copy is being
      // called.
      if (alive && state_ == NmtState::Operational) pdos.emplace_back(p.number, p.payload);
    }
  }
  if (heartbeat) send(*heartbeat);
  for (auto& [number, payload] : pdos) {
    const Bytes data = payload();
    // send_pdo() checks the state again, as it may have changed since the lock was released.
    send_pdo(number, data);
  }
}

void CanOpenNode::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    send_heartbeat_if_due(now);
    abort_stale_transfer(now);
    // No frame means the wait ran out or a stop was asked for; either way the loop goes round and
    // looks at both again.
    if (auto frame = port_->receive_until(next_wake(now), stop)) handle(*frame, stop);
  }
}

// Sorts a frame by kind: NMT first, then LSS, then SDO requests to this node, and the rest to the
// hook.
void CanOpenNode::handle(const drivers::CanFrame& frame, std::stop_token stop) {
  std::uint8_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (faults_.silent) return;
    id = node_id_;
  }
  // NMT is read here rather than by the codec, which refuses the broadcast node id 0.
  if (frame.id == nmt_id) return handle_nmt(frame);

  auto message = canopen::decode(frame);
  if (!message) return;  // not CANopen: a real node would ignore it as well
  if (const auto* lss = message->as<canopen::BroadcastMessage::LssRequest>()) return handle_lss(lss->request);
  // A node without an id has no SDO server; LSS above is what can give it one.
  if (id != 0xFF) {
    if (const auto* sdo = message->node_message<canopen::NodeMessage::SdoRequest>(id))
      return handle_sdo(sdo->request, std::move(stop));
  }
  std::function<void(const CanOpenMessage&)> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied so that it runs without the lock and may call the node or replace the hook.
    hook = message_hook_;
  }
  if (hook) hook(*message);
}

// The first byte is the command, the second the node it is meant for, with 0 for all nodes.
void CanOpenNode::handle_nmt(const drivers::CanFrame& frame) {
  if (frame.len != 2) return;
  const auto command = canopen::nmt_command_from_byte(frame.data[0]);
  bool reboot = false;
  {
    std::lock_guard lock(mutex_);
    // A node without an id obeys no NMT command, not even a broadcast one.
    if (!command || node_id_ == 0xFF || (frame.data[1] != 0 && frame.data[1] != node_id_)) return;
    switch (*command) {
      case canopen::NmtCommand::StartNode: state_ = NmtState::Operational; break;
      case canopen::NmtCommand::StopNode: state_ = NmtState::Stopped; break;
      case canopen::NmtCommand::EnterPreOperational: state_ = NmtState::PreOperational; break;
      // Both resets do the same here, and neither touches the dictionary: values written over SDO
      // remain.
      case canopen::NmtCommand::ResetNode:
      case canopen::NmtCommand::ResetCommunication:
        node_id_ = pending_node_id_;  // a node id configured by LSS takes effect here
        // Keeps the port filter in step; without this the node would go on hearing frames for its
        // old id only.
        accepted_id_ = node_id_;
        reboot = true;
        break;
    }
    if (!reboot) {
      // Restarts the PDO timers, so after a start command a 500 ms PDO comes 500 ms later and not
      // at some leftover moment.
      const auto now = Clock::now();
      for (auto& p : periodic_) p.due = now + p.period;
    }
  }
  // Done outside the lock, because boot() takes it again. A transfer does not outlive a reset.
  if (reboot) {
    upload_.reset();
    download_.reset();
    boot();
  }
}

// Works out the answer under the lock and sends it afterwards. A request that does not concern
// this node gets no answer, since LSS requests reach all nodes at once.
void CanOpenNode::handle_lss(const canopen::LssRequest& request) {
  std::optional<LssResponse::Value> answer;
  bool activate = false;
  {
    std::lock_guard lock(mutex_);
    // The mode before this request. The configuring and inquiry requests below are answered only
    // when the node was already in configuration mode.
    const bool configuring = lss_configuration_;
    if (const auto* global = request.get_if<LssRequest::SwitchToConfiguration>()) {
      lss_configuration_ = global->value;
      // A global switch also breaks off a selective one that was half done. It has no answer.
      lss_selective_step_ = 0;
      // An unconfigured node that was given an id starts with it on its way back to waiting.
      if (!global->value && node_id_ == 0xFF && pending_node_id_ != 0xFF) {
        node_id_ = pending_node_id_;
        accepted_id_ = node_id_;
        activate = true;
      }
    } else if (const auto* v = request.get_if<LssRequest::SwitchModeSelectiveVendor>()) {
      // The step counts how many identity fields have matched in a row: vendor, product code,
      // revision, then serial number. A wrong value or one out of order sets it back to 0, and the
      // master must start again with the vendor.
      lss_selective_step_ = from_le32(v->bytes) == identity_.vendor_id ? 1 : 0;
    } else if (const auto* p = request.get_if<LssRequest::SwitchModeSelectiveProductCode>()) {
      lss_selective_step_ = lss_selective_step_ == 1 && from_le32(p->bytes) == identity_.product_code ? 2 : 0;
    } else if (const auto* r = request.get_if<LssRequest::SwitchModeSelectiveRevision>()) {
      lss_selective_step_ = lss_selective_step_ == 2 && from_le32(r->bytes) == identity_.revision_number ? 3 : 0;
    } else if (const auto* s = request.get_if<LssRequest::SwitchModeSelectiveSerial>()) {
      // The node answers only if all four fields matched, so one node at most replies when
      // identities are unique. A wrong serial number does not take a node out of configuration
      // mode.
      if (lss_selective_step_ == 3 && from_le32(s->bytes) == identity_.serial_number) {
        lss_configuration_ = true;
        answer = LssResponse::SwitchModeSelective{};
      }
      lss_selective_step_ = 0;
    } else if (request.get_if<LssRequest::InquireNodeId>() != nullptr) {
      // Gives the id in use, not one that was configured and still waits to take effect.
      if (configuring) answer = LssResponse::NodeId{node_id_};
    } else if (request.get_if<LssRequest::InquireVendorId>() != nullptr) {
      if (configuring) answer = LssResponse::VendorId{le32(identity_.vendor_id)};
    } else if (request.get_if<LssRequest::InquireProductCode>() != nullptr) {
      if (configuring) answer = LssResponse::ProductId{le32(identity_.product_code)};
    } else if (request.get_if<LssRequest::InquireRevisionNumber>() != nullptr) {
      if (configuring) answer = LssResponse::RevisionNumber{le32(identity_.revision_number)};
    } else if (request.get_if<LssRequest::InquireSerialNumber>() != nullptr) {
      if (configuring) answer = LssResponse::SerialNumber{le32(identity_.serial_number)};
    } else if (const auto* c = request.get_if<LssRequest::ConfigureNodeId>()) {
      if (configuring) {
        const bool ok = valid_node_id(c->value);
        // The node goes on under its present id. The new one takes effect on an NMT reset or, for
        // a node without an id, on the switch back to waiting.
        if (ok) pending_node_id_ = c->value;
        // Error code 0 accepts the id and 1 refuses it: 200 is refused and leaves the pending id
        // as it was.
        answer = LssResponse::ConfigureNodeId{static_cast<std::uint8_t>(ok ? 0 : 1), 0};
      }
    } else if (request.get_if<LssRequest::ConfigureBitTiming>() != nullptr) {
      if (configuring) answer = LssResponse::ConfigureBitTiming{0, 0};
    } else if (request.get_if<LssRequest::StoreConfiguration>() != nullptr) {
      if (configuring) answer = LssResponse::StoreConfiguration{0, 0};
    } else if (request.get_if<LssRequest::IdentifyNonConfigured>() != nullptr) {
      // Answered in either LSS mode, so a master can find out whether some node still lacks an id.
      if (node_id_ == 0xFF) answer = LssResponse::IdentifyNonConfigured{};
    } else if (const auto* iv = request.get_if<LssRequest::IdentifyRemoteVendorId>()) {
      // Starts a search by identity. The requests that follow can only keep or clear the match, so
      // this one must come first.
      lss_remote_match_ = from_le32(iv->bytes) == identity_.vendor_id;
    } else if (const auto* ip = request.get_if<LssRequest::IdentifyRemoteProductCode>()) {
      lss_remote_match_ = lss_remote_match_ && from_le32(ip->bytes) == identity_.product_code;
    } else if (const auto* rl = request.get_if<LssRequest::IdentifyRemoteVendorRevisionLow>()) {
      // Revision and serial number are tested as ranges that include both ends: serial 1001 passes
      // a low limit of 1000 and a high limit of 1001.
      lss_remote_match_ = lss_remote_match_ && identity_.revision_number >= from_le32(rl->bytes);
    } else if (const auto* rh = request.get_if<LssRequest::IdentifyRemoteVendorRevisionHigh>()) {
      lss_remote_match_ = lss_remote_match_ && identity_.revision_number <= from_le32(rh->bytes);
    } else if (const auto* sl = request.get_if<LssRequest::IdentifyRemoteVendorSerialLow>()) {
      lss_remote_match_ = lss_remote_match_ && identity_.serial_number >= from_le32(sl->bytes);
    } else if (const auto* sh = request.get_if<LssRequest::IdentifyRemoteVendorSerialHigh>()) {
      if (lss_remote_match_ && identity_.serial_number <= from_le32(sh->bytes)) answer = LssResponse::IdentifySlave{};
      // The last request of the search ends it, so the next search has to begin with the vendor
      // again.
      lss_remote_match_ = false;
    }
    // ActivateBitTiming: the virtual bus has no bit timing to switch.
  }
  // After the lock is released, as boot() takes it.
  if (activate) boot();
  if (answer) send(CanOpenMessage::lss_response(LssResponse{*answer}));
}

// First decides under the lock whether the request is to be answered and which faults it uses up,
// then serves it without the lock, waits out the delay and sends. The lock must be free while
// serving, because an object's hook may call back into the node, for instance to silence it.
void CanOpenNode::handle_sdo(const canopen::SdoRequest& request, std::stop_token stop) {
  std::uint8_t id = 0;
  std::chrono::milliseconds delay{0};
  std::optional<canopen::AbortCode> forced_abort;
  std::vector<drivers::CanFrame> before;
  {
    std::lock_guard lock(mutex_);
    // Counted before any of the early returns below.
    ++sdo_requests_;
    if (state_ == NmtState::Stopped) return;  // a stopped node serves no SDO
    // The client gave up: the transfer ends, nothing is answered. Faults wait for a request that
    // has an answer.
    if (const auto* ab = request.get_if<SdoRequest::Abort>()) {
      aborts_received_.push_back(*ab);
      upload_.reset();
      download_.reset();
      return;
    }
    if (faults_.drop > 0) {
      --faults_.drop;
      return;
    }
    if (!faults_.ignored_indices.empty()) {
      // Stays empty for a segment, so a transfer already running on an ignored index goes on.
      std::optional<std::uint16_t> index;
      if (const auto* up = request.get_if<SdoRequest::UploadInitiate>()) index = up->index;
      if (const auto* dl = request.get_if<SdoRequest::DownloadInitiate>()) index = dl->index;
      const auto& ignored = faults_.ignored_indices;
      if (index && std::find(ignored.begin(), ignored.end(), *index) != ignored.end()) return;
    }
    const bool segment = request.is<SdoRequest::UploadSegment>() || request.is<SdoRequest::DownloadSegment>();
    if (segment && faults_.drop_segments > 0) {
      --faults_.drop_segments;
      return;
    }
    // Reached only by requests that will be served. Dropped ones do not renew the server timeout,
    // so a transfer can go stale while its client keeps asking.
    last_sdo_request_ = Clock::now();
    id = node_id_;
    delay = faults_.delay;
    // Taken out in the same locked step, so a one-time fault hits exactly one request.
    forced_abort = std::exchange(faults_.abort, std::nullopt);
    before.swap(faults_.before_answer);
  }
  std::optional<SdoResponse> answer;
  if (forced_abort) {
    // An initiate request names its object. A segment does not, so the address comes from the
    // running transfer, or is 0:0 if there is none.
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    if (const auto* up = request.get_if<SdoRequest::UploadInitiate>()) {
      index = up->index;
      subindex = up->subindex;
    } else if (const auto* dl = request.get_if<SdoRequest::DownloadInitiate>()) {
      index = dl->index;
      subindex = dl->subindex;
    } else if (upload_) {
      index = upload_->index;
      subindex = upload_->subindex;
    } else if (download_) {
      index = download_->index;
      subindex = download_->subindex;
    }
    upload_.reset();
    download_.reset();
    answer = SdoResponse::abort(index, subindex, *forced_abort);
  } else {
    answer = serve_sdo(request);
  }
  if (!answer) return;
  if (delay.count() > 0) {
    std::unique_lock lock(sleep_mutex_);
    // The condition is never true, so being notified does not shorten the delay; just its end or a
    // stop does. The node's thread waits here, so heartbeats and other requests wait too, and
    // after a stop no answer is sent.
    if (sleep_.wait_for(lock, stop, delay, [] { return false; }); stop.stop_requested()) return;
  }
  for (const auto& frame : before) port_->send(frame);
  send(CanOpenMessage::sdo_response(id, *answer));
}

// Serves one step of a transfer. State between steps lives in upload_ or download_, and an abort
// made here for a running transfer also clears it.
canopen::SdoResponse CanOpenNode::serve_sdo(const canopen::SdoRequest& request) {
  // Called only once a segment has passed its checks, so a refused segment does not use up the
  // fault.
  const auto take_wrong_toggle = [&] {
    std::lock_guard lock(mutex_);
    return std::exchange(faults_.wrong_toggle, false);
  };

  if (const auto* up = request.get_if<SdoRequest::UploadInitiate>()) {
    // A new initiate request gives up whatever transfer was open, in either direction, without an
    // abort for it.
    upload_.reset();
    download_.reset();
    auto value = dictionary_.read(up->index, up->subindex);
    if (!value) return SdoResponse::abort(up->index, up->subindex, value.error());
    std::optional<std::uint32_t> announced;
    bool size_indicated = true;
    {
      std::lock_guard lock(mutex_);
      // Taken after the read succeeded; a failed read leaves it for the next upload.
      announced = std::exchange(faults_.announced_size, std::nullopt);
      size_indicated = faults_.size_indicated;
    }
    // An empty value goes segmented: an expedited answer cannot say "0 bytes".
    if (!value->empty() && value->size() <= 4 && !announced) return SdoResponse::upload_expedited(up->index, up->subindex, *value);
    // Worked out before the value is moved into the transfer below.
    const auto size = announced.value_or(static_cast<std::uint32_t>(value->size()));
    // Segments are served from this copy, so a value that changes during the transfer does not mix
    // old and new bytes.
    upload_ = Upload{up->index, up->subindex, std::move(*value)};
    // An announced size wins over the setting that hides sizes.
    if (!size_indicated && !announced)
      return SdoResponse{SdoResponse::UploadInitiate{up->index, up->subindex, {canopen::Transmission::SegmentedUnsized{}}}};
    return SdoResponse::upload_segmented(up->index, up->subindex, size);
  }

  if (const auto* seg = request.get_if<SdoRequest::UploadSegment>()) {
    if (!upload_) return SdoResponse::abort(0, 0, Kind::CommandSpecifier);
    Upload& up = *upload_;
    // The client flips the bit with each segment. A repeated segment carries the old one and ends
    // the transfer.
    if (seg->toggle_bit != up.toggle) {
      // Built before the reset, since up refers into the transfer.
      const auto response = SdoResponse::abort(up.index, up.subindex, Kind::ToggleBit);
      upload_.reset();
      return response;
    }
    // 20 bytes go out as 7, 7 and 6. An empty value gives one segment of 0 bytes that is also the
    // last.
    const std::size_t len = std::min<std::size_t>(7, up.data.size() - up.offset);
    const std::span<const std::uint8_t> chunk(up.data.data() + up.offset, len);
    up.offset += len;
    const bool more = up.offset < up.data.size();
    // The fault changes only the bit sent out. The node's own count goes on correctly, so the
    // client's next segment is judged as usual.
    const bool toggle = take_wrong_toggle() ? !up.toggle : up.toggle;
    up.toggle = !up.toggle;
    auto response = SdoResponse::upload_segment(toggle, chunk, more);
    // The transfer goes only after the answer is built, as the chunk points into its data.
    if (!more) upload_.reset();
    return response;
  }

  if (const auto* dl = request.get_if<SdoRequest::DownloadInitiate>()) {
    upload_.reset();
    download_.reset();
    // Expedited data comes with the request itself and is written at once; no transfer is opened.
    if (const auto* expedited = std::get_if<canopen::Transmission::Expedited>(&dl->transmition.value)) {
      // Without an indicated size the entry's own size tells how many of the 4 bytes count.
      std::size_t len = expedited->len.value_or(4);
      if (!expedited->len)
        if (const auto stored = dictionary_.value(dl->index, dl->subindex); stored && stored->size() < 4)
          len = stored->size();
      const std::span<const std::uint8_t> data(expedited->data.data(), std::min<std::size_t>(len, 4));
      if (auto written = dictionary_.write(dl->index, dl->subindex, data); !written)
        return SdoResponse::abort(dl->index, dl->subindex, written.error());
      return SdoResponse::download_initiate(dl->index, dl->subindex);
    }
    // Refuses an object that cannot be written before the client sends all its data.
    if (auto writable = dictionary_.check_writable(dl->index, dl->subindex); !writable)
      return SdoResponse::abort(dl->index, dl->subindex, writable.error());
    const auto* segmented = std::get_if<canopen::Transmission::Segmented>(&dl->transmition.value);
    // A segmented download must announce its size, because the checks at its end rely on it.
    if (segmented == nullptr) return SdoResponse::abort(dl->index, dl->subindex, Kind::CommandSpecifier);
    const auto size = segmented->size;  // 0 is an empty value: one last segment without data
    download_ = Download{dl->index, dl->subindex, size, {}};
    // Reserves 64 KiB at most, so a huge announced size does not allocate memory before data
    // arrives. The buffer still grows beyond that if needed.
    download_->data.reserve(std::min<std::uint32_t>(size, 1U << 16U));
    return SdoResponse::download_initiate(dl->index, dl->subindex);
  }

  if (const auto* seg = request.get_if<SdoRequest::DownloadSegment>()) {
    if (!download_) return SdoResponse::abort(0, 0, Kind::CommandSpecifier);
    Download& dl = *download_;
    // Copied because dl refers into the transfer, which is reset before these are used.
    const auto index = dl.index;
    const auto subindex = dl.subindex;
    if (seg->toggle_bit != dl.toggle) {
      download_.reset();
      return SdoResponse::abort(index, subindex, Kind::ToggleBit);
    }
    const std::size_t len = std::min<std::size_t>(seg->len, 7);
    dl.data.insert(dl.data.end(), seg->data.begin(), seg->data.begin() + static_cast<std::ptrdiff_t>(len));
    // Checked at each segment: with 10 bytes announced, the second full segment makes 14 and ends
    // the transfer at once.
    if (dl.data.size() > dl.size) {
      download_.reset();
      return SdoResponse::abort(index, subindex, Kind::DataLengthTooHigh);
    }
    const bool toggle = take_wrong_toggle() ? !dl.toggle : dl.toggle;
    dl.toggle = !dl.toggle;
    // Until the last segment nothing is written, so a transfer broken off halfway leaves the
    // object unchanged.
    if (!seg->no_more_segments) return SdoResponse::download_segment(toggle);
    // Data and size are taken out before the reset destroys them.
    const Bytes data = std::move(dl.data);
    const auto announced = dl.size;
    download_.reset();
    // Too few bytes, such as 7 of 10 announced, are refused here without a write.
    if (data.size() != announced) return SdoResponse::abort(index, subindex, Kind::DataLengthTooLow);
    if (auto written = dictionary_.write(index, subindex, data); !written)
      return SdoResponse::abort(index, subindex, written.error());
    return SdoResponse::download_segment(toggle);
  }

  // Block transfers are not served; anything else is no valid request.
  LOG_DEBUG(log_target, "SDO request not served: {}", request);
  // A transfer that is open at this point stays open.
  return SdoResponse::abort(0, 0, Kind::CommandSpecifier);
}

}  // namespace sim
