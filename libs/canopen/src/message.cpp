/*
 * Translates CAN frames into CanOpenMessage values and back. decode first picks out the two LSS
 * identifiers, then splits the identifier into a function code and a node id and checks length and
 * content for that code; encode runs the other way and adds the node id to a base identifier.
 * Failures come back as a CanOpenError in the expected result, with the offending value where the
 * kind has one. Multi-byte numbers are little-endian. SDO messages hold both a decoded form and
 * the eight raw bytes, and it is the raw bytes that encode sends.
 */
#include "canopen/message.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

namespace canopen {

namespace {

using Error = CanOpenError;
using EK = CanOpenError::Kind;
using Decoded = tl::expected<CanOpenMessage, CanOpenError>;

// Both LSS identifiers have function code 15 in their upper bits, which the general switch in
// decode rejects, so they must be compared before that switch.
constexpr std::uint32_t lss_response_id = 0x7E4;
constexpr std::uint32_t lss_request_id = 0x7E5;
// A 28-bit limit, not the length of a day: decode accepts values past 86,400,000 ms, and date_time
// carries the excess into the following days.
constexpr std::uint32_t max_millis = 0x0FFFFFFF;
constexpr std::uint8_t max_node_id = 127;

// Kinds for which has_payload is false leave value at 0.
tl::unexpected<Error> fail(EK kind, std::uint32_t value = 0) { return tl::unexpected(Error{kind, value}); }

CanOpenMessage broadcast(BroadcastMessage::Value v) { return {CanOpenMessage::Broadcast{BroadcastMessage{std::move(v)}}}; }
// Does not check the id; encode does that before a frame is built.
CanOpenMessage node(std::uint8_t id, NodeMessage::Value v) {
  return {CanOpenMessage::Node{id, NodeMessage{std::move(v)}}};
}

// --- LSS: one generic codec per payload shape, the command specifier from the type ---

template <std::uint8_t Cs>
void put_lss(drivers::CanFrame&, const LssEmpty<Cs>&) {}
// Writes exactly 0 or 1, while get_lss takes any non-zero byte as true, so a received 5 is sent on
// as 1.
template <std::uint8_t Cs>
void put_lss(drivers::CanFrame& f, const LssFlag<Cs>& m) { f.data[1] = m.value ? 1 : 0; }
template <std::uint8_t Cs>
void put_lss(drivers::CanFrame& f, const LssByte<Cs>& m) { f.data[1] = m.value; }
template <std::uint8_t Cs>
void put_lss(drivers::CanFrame& f, const LssPair<Cs>& m) {
  f.data[1] = m.first;
  f.data[2] = m.second;
}
// Low byte first: 1000 is 0x03E8, so byte 1 becomes 0xE8 and byte 2 becomes 0x03.
template <std::uint8_t Cs>
void put_lss(drivers::CanFrame& f, const LssWord<Cs>& m) {
  f.data[1] = static_cast<std::uint8_t>(m.value);
  f.data[2] = static_cast<std::uint8_t>(m.value >> 8);
}
// The four bytes are copied in order, with no number built from them, so byte order stays the
// caller's concern.
template <std::uint8_t Cs>
void put_lss(drivers::CanFrame& f, const LssIdentity<Cs>& m) { std::copy(m.bytes.begin(), m.bytes.end(), &f.data[1]); }

// The get_lss overloads mirror put_lss shape by shape and must use the same byte positions. Bytes
// outside the shape are ignored.
template <std::uint8_t Cs>
void get_lss(const drivers::CanFrame&, LssEmpty<Cs>&) {}
template <std::uint8_t Cs>
void get_lss(const drivers::CanFrame& f, LssFlag<Cs>& m) { m.value = f.data[1] != 0; }
template <std::uint8_t Cs>
void get_lss(const drivers::CanFrame& f, LssByte<Cs>& m) { m.value = f.data[1]; }
template <std::uint8_t Cs>
void get_lss(const drivers::CanFrame& f, LssPair<Cs>& m) {
  m.first = f.data[1];
  m.second = f.data[2];
}
template <std::uint8_t Cs>
void get_lss(const drivers::CanFrame& f, LssWord<Cs>& m) { m.value = static_cast<std::uint16_t>(f.data[1] | (f.data[2] << 8)); }
template <std::uint8_t Cs>
void get_lss(const drivers::CanFrame& f, LssIdentity<Cs>& m) { std::copy_n(&f.data[1], 4, m.bytes.begin()); }

// The variant alternative whose command specifier is byte 0, or nothing.
template <typename Variant, std::size_t... I>
std::optional<Variant> decode_lss_value(const drivers::CanFrame& f, std::index_sequence<I...>) {
  // Doubles as the "already matched" flag: once it is set, the remaining alternatives are skipped,
  // so the first one in variant order wins.
  std::optional<Variant> out;
  // The tag carries a type without needing a value of it; the fold below calls this once per
  // alternative.
  auto try_one = [&](auto tag) {
    using T = typename decltype(tag)::type;
    if (out || f.data[0] != T::cs) return;
    T m{};
    get_lss(f, m);
    out = Variant{m};
  };
  (try_one(std::type_identity<std::variant_alternative_t<I, Variant>>{}), ...);
  return out;
}

template <typename Lss>
tl::expected<Lss, Error> decode_lss(const drivers::CanFrame& f) {
  // Length comes first: a short frame is reported as such even when its specifier is unknown too.
  if (f.len != 8) return fail(EK::InvalidLssSize);
  using V = typename Lss::Value;
  auto v = decode_lss_value<V>(f, std::make_index_sequence<std::variant_size_v<V>>{});
  if (!v) return fail(EK::InvalidLssCode, f.data[0]);
  return Lss{*v};
}

// Fills the complete frame. The specifier comes from the payload type, so it cannot disagree with
// the payload, and put_lss then adds what the shape holds from byte 1 on.
template <typename Lss>
void encode_lss(drivers::CanFrame& f, std::uint32_t id, const Lss& lss) {
  f.id = id;
  f.len = 8;
  std::visit(
      [&](const auto& m) {
        f.data[0] = std::decay_t<decltype(m)>::cs;
        put_lss(f, m);
      },
      lss.value);
}

// --- PDO variants by function code ---

template <std::size_t I = 0>
std::optional<NodeMessage::Value> pdo_variant(std::uint32_t base, const Pdo& pdo) {
  // Walks the alternatives at compile time and compares base at run time; running off the end
  // gives nullopt.
  if constexpr (I < std::variant_size_v<NodeMessage::Value>) {
    using T = std::variant_alternative_t<I, NodeMessage::Value>;
    // Passes over alternatives that have no base and pdo members, such as the SDO and heartbeat
    // ones, for which the comparison would not compile.
    if constexpr (requires { T::base; T{}.pdo; }) {
      if (T::base == base) return NodeMessage::Value{T{pdo}};
    }
    return pdo_variant<I + 1>(base, pdo);
  } else {
    return std::nullopt;
  }
}

// Expects decode to have dealt with codes 0, 2, 13 and 15 and with SYNC. The default branch
// dereferences the result of pdo_variant unchecked, so any code reaching it must match a PDO base.
Decoded decode_node(std::uint32_t fc, std::uint8_t id, const drivers::CanFrame& f) {
  const auto& d = f.data;
  switch (fc) {
    case 1: {  // EMCY (node 0 is SYNC, handled by the caller)
      if (f.len != 8) return fail(EK::InvalidTimeOfDayLength);
      Emcy e;
      e.eec = static_cast<std::uint16_t>(d[0] | (d[1] << 8));
      e.er = d[2];
      std::copy_n(&d[3], 5, e.msef.begin());
      return node(id, NodeMessage::Emcy{e});
    }
    case 11:
    case 12: {
      if (f.len != 8) return fail(EK::InvalidSdoSize);
      SdoFrameBytes raw{};
      std::copy(d.begin(), d.end(), raw.begin());
      // Code 11 is identifier 0x580, server to client; code 12 is 0x600, the other way. The same
      // bytes mean different things per direction, so the decoder must match. An unrecognised
      // command becomes Raw, not an error.
      if (fc == 11) return node(id, NodeMessage::SdoResponse{decode_response(raw), raw});
      return node(id, NodeMessage::SdoRequest{decode_request(raw), raw});
    }
    case 14: {
      if (f.len != 1) return fail(EK::NmtInvalidSize);
      auto state = nmt_state_from_byte(d[0]);
      if (!state) return fail(EK::NmtInvalidState, d[0]);
      return node(id, NodeMessage::NmtState{*state});
    }
    default: {  // 3..10, PDOs
      if (f.len > 8) return fail(EK::InvalidPdoSize);
      auto pdo = Pdo::from_bytes(f.payload());
      // Hands on the error of from_bytes, which repeats the length check because it can also be
      // called directly.
      if (!pdo) return tl::unexpected(pdo.error());
      return node(id, *pdo_variant(fc << 7, *pdo));
    }
  }
}

}  // namespace

// Tells whether value means anything. A new kind that carries one must be listed here, or the
// debug text omits it.
bool CanOpenError::has_payload() const noexcept {
  switch (kind) {
    case Kind::InvalidFunctionCode:
    case Kind::InvalidNmtRequest:
    case Kind::NmtInvalidNodeId:
    case Kind::NmtInvalidState:
    case Kind::InvalidLssCode:
    case Kind::InvalidNodeId:
      return true;
    default:
      return false;
  }
}

// Checks the byte before the cast, so a command outside these five never gets into the enum: 0x03
// gives nullopt.
std::optional<NmtCommand> nmt_command_from_byte(std::uint8_t byte) noexcept {
  switch (byte) {
    case 0x01:
    case 0x02:
    case 0x80:
    case 0x81:
    case 0x82:
      return static_cast<NmtCommand>(byte);
    default:
      return std::nullopt;
  }
}

std::optional<NmtState> nmt_state_from_byte(std::uint8_t byte) noexcept {
  switch (byte) {
    case 0x00:
    case 0x04:
    case 0x05:
    case 0x7F:
      return static_cast<NmtState>(byte);
    default:
      return std::nullopt;
  }
}

tl::expected<std::chrono::sys_time<std::chrono::milliseconds>, CanOpenError> TimeOfDay::date_time() const {
  using std::chrono::milliseconds;
  // Widths keep this far inside the range of an int64 count and of the civil calendar; the check
  // stays so that a wider field never turns into a silently wrong date.
  const std::int64_t count = epoch_1984_ms + static_cast<std::int64_t>(days) * 86'400'000 + millis;
  // One day plus 1000 ms lands 86,401,000 ms after the epoch. The day count is widened before
  // multiplying because 65,535 days in milliseconds does not fit in 32 bits.
  const auto tp = std::chrono::sys_time<milliseconds>(milliseconds(count));
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(tp)};
  if (!ymd.ok()) return fail(EK::UnrepresentableTime);
  return tp;
}

// Accepts 0 to 8 bytes; an empty span gives a PDO with len 0.
tl::expected<Pdo, CanOpenError> Pdo::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() > 8) return fail(EK::InvalidPdoSize);
  Pdo p;
  std::copy(bytes.begin(), bytes.end(), p.data.begin());
  p.len = static_cast<std::uint8_t>(bytes.size());
  return p;
}

CanOpenMessage CanOpenMessage::nmt(NmtCommand command, std::uint8_t node_id) noexcept {
  return broadcast(BroadcastMessage::Nmt{command, node_id});
}
CanOpenMessage CanOpenMessage::sync(std::uint8_t counter) noexcept { return broadcast(BroadcastMessage::Sync{counter}); }
CanOpenMessage CanOpenMessage::time(TimeOfDay value) noexcept { return broadcast(BroadcastMessage::Time{value}); }
CanOpenMessage CanOpenMessage::lss_request(LssRequest request) noexcept {
  return broadcast(BroadcastMessage::LssRequest{std::move(request)});
}
CanOpenMessage CanOpenMessage::lss_response(LssResponse response) noexcept {
  return broadcast(BroadcastMessage::LssResponse{std::move(response)});
}
CanOpenMessage CanOpenMessage::emcy(std::uint8_t node_id, Emcy value) noexcept {
  return node(node_id, NodeMessage::Emcy{value});
}
CanOpenMessage CanOpenMessage::sdo_request(std::uint8_t node_id, const SdoRequest& request) noexcept {
  // Encodes at once, so raw matches the request. Changing the request afterwards does not change
  // the frame, since encode reads raw.
  return node(node_id, NodeMessage::SdoRequest{request, encode_request(request)});
}
CanOpenMessage CanOpenMessage::sdo_response(std::uint8_t node_id, const SdoResponse& response) noexcept {
  return node(node_id, NodeMessage::SdoResponse{response, encode_response(response)});
}
CanOpenMessage CanOpenMessage::heartbeat(std::uint8_t node_id, NmtState state) noexcept {
  return node(node_id, NodeMessage::NmtState{state});
}

std::optional<std::uint8_t> CanOpenMessage::node_id() const noexcept {
  if (const auto* n = std::get_if<Node>(&value)) return n->node_id;
  return std::nullopt;
}

tl::expected<CanOpenMessage, CanOpenError> decode(const drivers::CanFrame& frame) noexcept {
  const auto& d = frame.data;
  if (frame.id == lss_response_id) {
    auto r = decode_lss<LssResponse>(frame);
    if (!r) return tl::unexpected(r.error());
    return broadcast(BroadcastMessage::LssResponse{*r});
  }
  if (frame.id == lss_request_id) {
    auto r = decode_lss<LssRequest>(frame);
    if (!r) return tl::unexpected(r.error());
    return broadcast(BroadcastMessage::LssRequest{*r});
  }
  // Identifier 0x185 splits into function code 3 and node id 5. Computed before the range check
  // because the error reports it.
  const std::uint32_t fc = (frame.id >> 7) & 0xF;
  // Identifiers are 11 bits; an extended one must not alias a message of its low bits.
  if (frame.id > 0x7FF) return fail(EK::InvalidFunctionCode, fc);

  const auto node_id = static_cast<std::uint8_t>(frame.id & 0x7F);
  switch (fc) {
    case 0: {
      if (frame.len != 2) return fail(EK::NmtInvalidSize);
      auto command = nmt_command_from_byte(d[0]);
      if (!command) return fail(EK::InvalidNmtRequest, d[0]);
      if (d[1] == 0 || d[1] > 127) return fail(EK::NmtInvalidNodeId, d[1]);
      return broadcast(BroadcastMessage::Nmt{*command, d[1]});
    }
    case 1:
      // SYNC and EMCY share function code 1: identifier 0x080 is SYNC, 0x081 to 0x0FF are EMCY
      // from nodes 1 to 127.
      if (node_id != 0) return decode_node(fc, node_id, frame);
      if (frame.len != 1) return fail(EK::InvalidSyncLength);
      if (d[0] == 0) return fail(EK::SyncValueZero);
      return broadcast(BroadcastMessage::Sync{d[0]});
    case 2: {
      if (frame.len != 6) return fail(EK::InvalidTimeOfDayLength);
      TimeOfDay t;
      // The casts come before the shifts because a byte promoted to a signed int could overflow
      // when shifted by 24.
      t.millis = static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[1]) << 8) |
                 (static_cast<std::uint32_t>(d[2]) << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
      if (t.millis > max_millis) return fail(EK::InvalidTimeOfDayLengthMs);
      t.days = static_cast<std::uint16_t>(d[4] | (d[5] << 8));
      return broadcast(BroadcastMessage::Time{t});
    }
    case 13:
    case 15:
      return fail(EK::InvalidFunctionCode, fc);
    default:
      return decode_node(fc, node_id, frame);
  }
}

tl::expected<drivers::CanFrame, CanOpenError> encode(const CanOpenMessage& message) noexcept {
  drivers::CanFrame f;
  auto put_u16 = [&](std::size_t at, std::uint16_t v) {
    f.data[at] = static_cast<std::uint8_t>(v);
    f.data[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  if (const auto* b = std::get_if<CanOpenMessage::Broadcast>(&message.value)) {
    const auto& v = b->message.value;
    if (const auto* m = std::get_if<BroadcastMessage::Nmt>(&v)) {
      // Node id 0 passes here, as NMT uses it to address all nodes; the node messages further down
      // refuse it.
      if (m->node_id > max_node_id) return fail(EK::NmtInvalidNodeId, m->node_id);
      f.id = 0x000;
      f.len = 2;
      f.data[0] = static_cast<std::uint8_t>(m->command);
      f.data[1] = m->node_id;
    } else if (const auto* s = std::get_if<BroadcastMessage::Sync>(&v)) {
      f.id = 0x080;
      f.len = 1;
      f.data[0] = s->counter;
    } else if (const auto* t = std::get_if<BroadcastMessage::Time>(&v)) {
      f.id = 0x100;
      f.len = 6;
      for (std::size_t i = 0; i < 4; ++i) f.data[i] = static_cast<std::uint8_t>(t->time.millis >> (8 * i));
      put_u16(4, t->time.days);
    } else if (const auto* rq = std::get_if<BroadcastMessage::LssRequest>(&v)) {
      encode_lss(f, lss_request_id, rq->request);
    } else if (const auto* rs = std::get_if<BroadcastMessage::LssResponse>(&v)) {
      encode_lss(f, lss_response_id, rs->response);
    }
    // Broadcast identifiers are already complete, so this returns before a node id is added.
    return f;
  }

  const auto& n = std::get<CanOpenMessage::Node>(message.value);
  if (n.node_id == 0 || n.node_id > max_node_id) return fail(EK::InvalidNodeId, n.node_id);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, NodeMessage::Emcy>) {
          f.id = 0x080;
          f.len = 8;
          put_u16(0, m.emcy.eec);
          f.data[2] = m.emcy.er;
          std::copy(m.emcy.msef.begin(), m.emcy.msef.end(), &f.data[3]);
        } else if constexpr (std::is_same_v<T, NodeMessage::SdoRequest>) {
          f.id = 0x600;
          f.len = 8;
          f.data = m.raw;
        } else if constexpr (std::is_same_v<T, NodeMessage::SdoResponse>) {
          f.id = 0x580;
          f.len = 8;
          f.data = m.raw;
        } else if constexpr (std::is_same_v<T, NodeMessage::NmtState>) {
          f.id = 0x700;
          f.len = 1;
          f.data[0] = static_cast<std::uint8_t>(m.state);
        } else {  // PDOs
          // Stops debug builds; with asserts disabled, the min below limits the copy to the eight
          // bytes of a frame.
          assert(m.pdo.len <= 8 && "PDO longer than 8 bytes");
          f.id = T::base;
          f.len = std::min<std::size_t>(m.pdo.len, 8);
          std::copy_n(m.pdo.data.begin(), f.len, f.data.begin());
        }
      },
      n.message.value);
  // The bases have their low seven bits clear and the id is at most 127, so the sum cannot carry
  // into the function code: heartbeat 0x700 for node 5 gives 0x705.
  f.id += n.node_id;
  return f;
}

}  // namespace canopen
