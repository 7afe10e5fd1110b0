#pragma once

// CANopen messages of the predefined connection set (NMT, SYNC, EMCY, TIME, PDOs, SDO, NMT error
// control) and LSS, and the pure codec between them and CAN frames.
//
//   auto msg = canopen::decode(frame);     // tl::expected<CanOpenMessage, CanOpenError>
//   auto f = canopen::encode(*msg);        // tl::expected<drivers::CanFrame, CanOpenError>
//
// Node ids are 1..127 wherever a node is addressed: encoding refuses any other (an id is never
// cut to 7 bits, which would address another node or turn into another function code).
//
// Building messages to send:
//   CanOpenMessage::nmt(NmtCommand::StartNode, 5)                       NMT to node 5 (0 = all nodes)
//   CanOpenMessage::sync(1)                                             SYNC with counter
//   CanOpenMessage::time(TimeOfDay{millis, days})                       TIME
//   CanOpenMessage::lss_request(LssRequest{LssRequest::InquireNodeId{}})  LSS master request
//   CanOpenMessage::sdo_request(5, SdoRequest::upload(0x1000, 0))       SDO on 0x605, raw bytes filled in
//   CanOpenMessage::sdo_response(5, SdoResponse::abort(...))            SDO on 0x585 (simulated servers)
//   CanOpenMessage::heartbeat(5, NmtState::Operational)                 NMT error control on 0x705
//   CanOpenMessage::pdo<NodeMessage::Pdo1Consume>(5, pdo)               RPDO1 on 0x205
//   CanOpenMessage::emcy(5, Emcy{...})
// Reading decoded messages:
//   if (auto* hb = msg.as<NodeMessage::NmtState>()) ... msg.node_id() ...
//   if (auto* sdo = msg.node_message<NodeMessage::SdoResponse>(5)) ... sdo->response ...

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include <tl/expected.hpp>

#include "canopen/debug.hpp"
#include "canopen/sdo.hpp"
#include "drivers/can_frame.hpp"

namespace canopen {

namespace detail {
template <typename T, typename V>
struct is_alternative : std::false_type {};
template <typename T, typename... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <typename T, typename V>
inline constexpr bool is_alternative_v = is_alternative<T, V>::value;
}  // namespace detail

// The codec's errors: a kind and, for the kinds that carry one, a payload in `value`.
struct CanOpenError {
  enum class Kind : std::uint8_t {
    InvalidFunctionCode,       // value: function code (bits 7..10 of the identifier, 0..15)
    InvalidNmtRequest,         // value: NMT command byte
    NmtInvalidNodeId,          // value: NMT target node byte
    NmtInvalidState,           // value: NMT error control byte
    NmtInvalidSize,
    InvalidSyncLength,
    SyncValueZero,
    InvalidTimeOfDayLength,    // also an EMCY frame that is not 8 bytes
    InvalidTimeOfDayLengthMs,
    UnrepresentableTime,
    InvalidPdoSize,            // a PDO payload above 8 bytes
    InvalidSdoSize,
    InvalidLssSize,
    InvalidLssCode,            // value: LSS command specifier
    SliceError,
    InvalidNodeId,             // value: a node id outside 1..127 given to the encoder
  };
  Kind kind = Kind::SliceError;
  std::uint32_t value = 0;

  [[nodiscard]] bool has_payload() const noexcept;
  friend bool operator==(const CanOpenError&, const CanOpenError&) = default;
};

enum class NmtCommand : std::uint8_t {
  StartNode = 0x01,
  StopNode = 0x02,
  EnterPreOperational = 0x80,
  ResetNode = 0x81,
  ResetCommunication = 0x82,
};
[[nodiscard]] std::optional<NmtCommand> nmt_command_from_byte(std::uint8_t byte) noexcept;

// State byte of the NMT error control message (heartbeat or boot-up).
enum class NmtState : std::uint8_t {
  BootUp = 0x00,
  Stopped = 0x04,
  Operational = 0x05,
  PreOperational = 0x7F,
};
[[nodiscard]] std::optional<NmtState> nmt_state_from_byte(std::uint8_t byte) noexcept;

// Emergency object.
struct Emcy {
  std::uint16_t eec = 0;                 // emergency error code
  std::uint8_t er = 0;                   // error register
  std::array<std::uint8_t, 5> msef{};    // manufacturer-specific error field
  friend bool operator==(const Emcy&, const Emcy&) = default;
};

// TIME: milliseconds after midnight (28 bits) and days since 1984-01-01.
struct TimeOfDay {
  std::uint32_t millis = 0;
  std::uint16_t days = 0;

  static constexpr std::int64_t epoch_1984_ms = 441763200000;  // 1984-01-01 in ms after 1970-01-01
  // 1984-01-01 00:00:00 + days + millis, as a UTC time point; UnrepresentableTime when the count
  // has no calendar date (cannot happen with today's field widths: the latest value is in 2163).
  [[nodiscard]] tl::expected<std::chrono::sys_time<std::chrono::milliseconds>, CanOpenError> date_time() const;

  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// A PDO payload: `len` valid bytes (0..8) in `data`, the rest zero.
struct Pdo {
  std::array<std::uint8_t, 8> data{};
  std::uint8_t len = 0;

  // InvalidPdoSize for more than 8 bytes.
  [[nodiscard]] static tl::expected<Pdo, CanOpenError> from_bytes(std::span<const std::uint8_t> bytes) noexcept;
  [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept { return {data.data(), len < 8 ? len : 8u}; }
  friend bool operator==(const Pdo&, const Pdo&) = default;
};

// LSS payload shapes; `Cs` is the command specifier (byte 0) of the variant.
template <std::uint8_t Cs>
struct LssEmpty {
  static constexpr std::uint8_t cs = Cs;
  friend bool operator==(const LssEmpty&, const LssEmpty&) = default;
};
template <std::uint8_t Cs>
struct LssFlag {  // byte 1: 1 / 0 (decoding takes any non-zero byte as true)
  static constexpr std::uint8_t cs = Cs;
  bool value = false;
  friend bool operator==(const LssFlag&, const LssFlag&) = default;
};
template <std::uint8_t Cs>
struct LssByte {  // byte 1
  static constexpr std::uint8_t cs = Cs;
  std::uint8_t value = 0;
  friend bool operator==(const LssByte&, const LssByte&) = default;
};
template <std::uint8_t Cs>
struct LssPair {  // bytes 1 and 2
  static constexpr std::uint8_t cs = Cs;
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  friend bool operator==(const LssPair&, const LssPair&) = default;
};
template <std::uint8_t Cs>
struct LssWord {  // bytes 1..2, little-endian
  static constexpr std::uint8_t cs = Cs;
  std::uint16_t value = 0;
  friend bool operator==(const LssWord&, const LssWord&) = default;
};
template <std::uint8_t Cs>
struct LssIdentity {  // bytes 1..4 as they stand (not turned into a number)
  static constexpr std::uint8_t cs = Cs;
  std::array<std::uint8_t, 4> bytes{};
  friend bool operator==(const LssIdentity&, const LssIdentity&) = default;
};

// LSS master to slaves (identifier 0x7E5).
struct LssRequest {
  using SwitchToConfiguration = LssFlag<0x04>;  // true: configuration state
  using SwitchModeSelectiveVendor = LssIdentity<0x40>;
  using SwitchModeSelectiveProductCode = LssIdentity<0x41>;
  using SwitchModeSelectiveRevision = LssIdentity<0x42>;
  using SwitchModeSelectiveSerial = LssIdentity<0x43>;
  using ConfigureNodeId = LssByte<0x11>;           // new node id
  using ConfigureBitTiming = LssPair<0x13>;        // table selector, table index
  using ActivateBitTiming = LssWord<0x15>;         // switch delay
  using StoreConfiguration = LssEmpty<0x17>;
  using InquireVendorId = LssEmpty<0x5A>;
  using InquireProductCode = LssEmpty<0x5B>;
  using InquireRevisionNumber = LssEmpty<0x5C>;
  using InquireSerialNumber = LssEmpty<0x5D>;
  using InquireNodeId = LssEmpty<0x5E>;
  using IdentifyRemoteVendorId = LssIdentity<0x46>;
  using IdentifyRemoteProductCode = LssIdentity<0x47>;
  using IdentifyRemoteVendorRevisionLow = LssIdentity<0x48>;
  using IdentifyRemoteVendorRevisionHigh = LssIdentity<0x49>;
  using IdentifyRemoteVendorSerialLow = LssIdentity<0x4A>;
  using IdentifyRemoteVendorSerialHigh = LssIdentity<0x4B>;
  using IdentifyNonConfigured = LssEmpty<0x4C>;
  using Value = std::variant<SwitchToConfiguration, SwitchModeSelectiveVendor, SwitchModeSelectiveProductCode,
                             SwitchModeSelectiveRevision, SwitchModeSelectiveSerial, ConfigureNodeId,
                             ConfigureBitTiming, ActivateBitTiming, StoreConfiguration, InquireVendorId,
                             InquireProductCode, InquireRevisionNumber, InquireSerialNumber, InquireNodeId,
                             IdentifyRemoteVendorId, IdentifyRemoteProductCode, IdentifyRemoteVendorRevisionLow,
                             IdentifyRemoteVendorRevisionHigh, IdentifyRemoteVendorSerialLow,
                             IdentifyRemoteVendorSerialHigh, IdentifyNonConfigured>;
  Value value;

  template <typename V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
  friend bool operator==(const LssRequest&, const LssRequest&) = default;
};

// LSS slave to master (identifier 0x7E4).
struct LssResponse {
  using SwitchModeSelective = LssEmpty<0x44>;
  using ConfigureNodeId = LssPair<0x11>;     // error code, specific error
  using ConfigureBitTiming = LssPair<0x13>;  // error code, specific error
  using StoreConfiguration = LssPair<0x17>;  // error code, specific error
  using VendorId = LssIdentity<0x5A>;
  using ProductId = LssIdentity<0x5B>;
  using RevisionNumber = LssIdentity<0x5C>;
  using SerialNumber = LssIdentity<0x5D>;
  using NodeId = LssByte<0x5E>;
  using IdentifySlave = LssEmpty<0x4F>;
  using IdentifyNonConfigured = LssEmpty<0x50>;
  using Value = std::variant<SwitchModeSelective, ConfigureNodeId, ConfigureBitTiming, StoreConfiguration, VendorId,
                             ProductId, RevisionNumber, SerialNumber, NodeId, IdentifySlave, IdentifyNonConfigured>;
  Value value;

  template <typename V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
  friend bool operator==(const LssResponse&, const LssResponse&) = default;
};

// Messages not addressed by the low 7 bits of the identifier.
struct BroadcastMessage {
  struct Nmt {  // 0x000
    NmtCommand command = NmtCommand::StartNode;
    std::uint8_t node_id = 0;  // 0 addresses all nodes (encode only; decoding refuses it)
    friend bool operator==(const Nmt&, const Nmt&) = default;
  };
  struct Sync {  // 0x080
    std::uint8_t counter = 1;
    friend bool operator==(const Sync&, const Sync&) = default;
  };
  struct Time {  // 0x100
    TimeOfDay time;
    friend bool operator==(const Time&, const Time&) = default;
  };
  struct LssRequest {  // 0x7E5
    canopen::LssRequest request;
    friend bool operator==(const LssRequest&, const LssRequest&) = default;
  };
  struct LssResponse {  // 0x7E4
    canopen::LssResponse response;
    friend bool operator==(const LssResponse&, const LssResponse&) = default;
  };
  using Value = std::variant<Nmt, Sync, Time, LssRequest, LssResponse>;
  Value value;
  friend bool operator==(const BroadcastMessage&, const BroadcastMessage&) = default;
};

// A PDO of a node; `base` + node id is its identifier.
template <std::uint16_t Base>
struct PdoMessage {
  static constexpr std::uint16_t base = Base;
  Pdo pdo;
  friend bool operator==(const PdoMessage&, const PdoMessage&) = default;
};

// Messages whose identifier is a function base plus the node id. Produce: the node transmits it;
// Consume: the node receives it.
struct NodeMessage {
  struct Emcy {  // 0x080
    canopen::Emcy emcy;
    friend bool operator==(const Emcy&, const Emcy&) = default;
  };
  using Pdo1Produce = PdoMessage<0x180>;
  using Pdo1Consume = PdoMessage<0x200>;
  using Pdo2Produce = PdoMessage<0x280>;
  using Pdo2Consume = PdoMessage<0x300>;
  using Pdo3Produce = PdoMessage<0x380>;
  using Pdo3Consume = PdoMessage<0x400>;
  using Pdo4Produce = PdoMessage<0x480>;
  using Pdo4Consume = PdoMessage<0x500>;
  // The decoded request and the 8 bytes it came from (or, when built here, was encoded to).
  // Encoding sends `raw`; it never re-encodes `request`.
  struct SdoRequest {  // 0x600
    canopen::SdoRequest request;
    SdoFrameBytes raw{};
    friend bool operator==(const SdoRequest&, const SdoRequest&) = default;
  };
  struct SdoResponse {  // 0x580
    canopen::SdoResponse response;
    SdoFrameBytes raw{};
    friend bool operator==(const SdoResponse&, const SdoResponse&) = default;
  };
  struct NmtState {  // 0x700, heartbeat or boot-up
    canopen::NmtState state = canopen::NmtState::BootUp;
    friend bool operator==(const NmtState&, const NmtState&) = default;
  };
  using Value = std::variant<Emcy, Pdo1Produce, Pdo1Consume, Pdo2Produce, Pdo2Consume, Pdo3Produce, Pdo3Consume,
                             Pdo4Produce, Pdo4Consume, SdoRequest, SdoResponse, NmtState>;
  Value value;
  friend bool operator==(const NodeMessage&, const NodeMessage&) = default;
};

struct CanOpenMessage {
  struct Broadcast {
    BroadcastMessage message;
    friend bool operator==(const Broadcast&, const Broadcast&) = default;
  };
  struct Node {
    std::uint8_t node_id = 0;  // decoded: low 7 bits of the identifier; encoded: must be 1..127
    NodeMessage message;
    friend bool operator==(const Node&, const Node&) = default;
  };
  using Value = std::variant<Broadcast, Node>;
  Value value;

  // NMT command to `node` (0 addresses all nodes; above 127 does not encode).
  [[nodiscard]] static CanOpenMessage nmt(NmtCommand command, std::uint8_t node) noexcept;
  [[nodiscard]] static CanOpenMessage sync(std::uint8_t counter) noexcept;
  [[nodiscard]] static CanOpenMessage time(TimeOfDay value) noexcept;
  [[nodiscard]] static CanOpenMessage lss_request(LssRequest request) noexcept;
  [[nodiscard]] static CanOpenMessage lss_response(LssResponse response) noexcept;
  [[nodiscard]] static CanOpenMessage emcy(std::uint8_t node, Emcy value) noexcept;
  // `raw` is filled by the SDO encoder.
  [[nodiscard]] static CanOpenMessage sdo_request(std::uint8_t node, const SdoRequest& request) noexcept;
  [[nodiscard]] static CanOpenMessage sdo_response(std::uint8_t node, const SdoResponse& response) noexcept;
  [[nodiscard]] static CanOpenMessage heartbeat(std::uint8_t node, NmtState state) noexcept;
  template <typename P>  // P: one of NodeMessage::Pdo1Produce .. Pdo4Consume
  [[nodiscard]] static CanOpenMessage pdo(std::uint8_t node, const Pdo& payload) noexcept {
    static_assert(detail::is_alternative_v<P, NodeMessage::Value>, "not a node message");
    return {Node{node, NodeMessage{P{payload}}}};
  }

  // The node id of a node message, nothing for a broadcast.
  [[nodiscard]] std::optional<std::uint8_t> node_id() const noexcept;
  // The inner message if it is a T (a BroadcastMessage::X or NodeMessage::X type), else nullptr.
  template <typename T>
  [[nodiscard]] const T* as() const noexcept {
    if (const auto* b = std::get_if<Broadcast>(&value)) {
      if constexpr (detail::is_alternative_v<T, BroadcastMessage::Value>) return std::get_if<T>(&b->message.value);
    } else if (const auto* n = std::get_if<Node>(&value)) {
      if constexpr (detail::is_alternative_v<T, NodeMessage::Value>) return std::get_if<T>(&n->message.value);
    }
    return nullptr;
  }
  // The inner node message T of node `node_id`, else nullptr.
  template <typename T>
  [[nodiscard]] const T* node_message(std::uint8_t node) const noexcept {
    const auto* n = std::get_if<Node>(&value);
    return n != nullptr && n->node_id == node ? as<T>() : nullptr;
  }

  friend bool operator==(const CanOpenMessage&, const CanOpenMessage&) = default;
};

// One CAN frame (11-bit identifier) to one message or one error; never fails on SDO content.
[[nodiscard]] tl::expected<CanOpenMessage, CanOpenError> decode(const drivers::CanFrame& frame) noexcept;
// The frame of a message; data bytes not named by the message are zero. A node message for a node
// id outside 1..127 gives InvalidNodeId(id), an NMT command to a node above 127 gives
// NmtInvalidNodeId(id): neither has a frame of its own.
[[nodiscard]] tl::expected<drivers::CanFrame, CanOpenError> encode(const CanOpenMessage& message) noexcept;

// Debug forms, e.g. "StartNode", "Emcy { eec: 33040, er: 1, msef: [2, 3, 4, 5, 6] }",
// "TimeOfDay { days: 10, millis: 86400000 }", "ActivateBitTiming(1000)" ("ActivateBitTiming(3E8)"
// in hexadecimal), "SwitchToConfiguration(true)", "InvalidNmtRequest(3)", "NmtInvalidSize".
[[nodiscard]] std::string debug_string(const CanOpenError& value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(NmtCommand value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(NmtState value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(const Emcy& value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(const TimeOfDay& value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(const Pdo& value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(const LssRequest& value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(const LssResponse& value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(const BroadcastMessage& value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(const NodeMessage& value, Radix radix = Radix::Decimal);
[[nodiscard]] std::string debug_string(const CanOpenMessage& value, Radix radix = Radix::Decimal);

}  // namespace canopen

PELTAGUI_CANOPEN_FORMATTER(canopen::CanOpenError)
PELTAGUI_CANOPEN_FORMATTER(canopen::NmtCommand)
PELTAGUI_CANOPEN_FORMATTER(canopen::NmtState)
PELTAGUI_CANOPEN_FORMATTER(canopen::Emcy)
PELTAGUI_CANOPEN_FORMATTER(canopen::TimeOfDay)
PELTAGUI_CANOPEN_FORMATTER(canopen::Pdo)
PELTAGUI_CANOPEN_FORMATTER(canopen::LssRequest)
PELTAGUI_CANOPEN_FORMATTER(canopen::LssResponse)
PELTAGUI_CANOPEN_FORMATTER(canopen::BroadcastMessage)
PELTAGUI_CANOPEN_FORMATTER(canopen::NodeMessage)
PELTAGUI_CANOPEN_FORMATTER(canopen::CanOpenMessage)
