// The debug forms of every canopen type, written once for both radixes.

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "canopen/message.hpp"
#include "canopen/sdo.hpp"

namespace canopen {

namespace {

// Named before its definition because put takes a Writer& while the member templates of Writer
// call put.
class Writer;

// Prints one nested value for tuple and record. The matching put_value overload is picked at
// instantiation, so a payload can hold further payloads that print in the same way.
template <typename T>
void put(Writer& w, const T& value);

// Builds one debug text: "Name", "Name(a, b)" or "Name { field: a, other: b }".
class Writer {
 public:
  explicit Writer(Radix radix) : radix_(radix) {}

  void text(std::string_view s) { out_ += s; }
  // The radix affects nothing but this method: 255 becomes "FF" under Radix::UpperHex and "255"
  // otherwise. Hex carries no prefix or leading zeros, so the text alone does not tell the radix.
  // Widening to 64 bits also makes a std::uint8_t print as a number, not as a character.
  void number(std::uint64_t v) {
    if (radix_ == Radix::UpperHex) {
      fmt::format_to(std::back_inserter(out_), "{:X}", v);
    } else {
      fmt::format_to(std::back_inserter(out_), "{}", v);
    }
  }

  // Writes values by position: the name "X" with bytes 1 and 2 gives "X(1, 2)". An empty pack
  // would still print "X()", so a bare name goes through text instead.
  template <typename... Vs>
  void tuple(std::string_view name, const Vs&... values) {
    out_ += name;
    out_ += '(';
    // Shared by the whole fold below, which runs left to right, so the comma lands before each
    // value except the first.
    bool first = true;
    ((separate(first), put(*this, values)), ...);
    out_ += ')';
  }

  // fields: alternating name, value.
  template <typename... Fs>
  void record(std::string_view name, const Fs&... fields) {
    out_ += name;
    out_ += " { ";
    bool first = true;
    // Takes two arguments per step, so a name without its value leaves no matching overload and
    // does not compile.
    record_fields(first, fields...);
    out_ += " }";
  }

  // Moves the buffer out, so this must be the last call on a Writer; the string left behind has no
  // dependable content.
  std::string take() { return std::move(out_); }

 private:
  void separate(bool& first) {
    if (!first) out_ += ", ";
    first = false;
  }
  // Ends the recursion once the pack is empty.
  void record_fields(bool&) {}
  // The label is a std::string_view parameter and is appended directly. It must not go through
  // put, since no put_value overload takes text.
  template <typename V, typename... Rest>
  void record_fields(bool& first, std::string_view field, const V& value, const Rest&... rest) {
    separate(first);
    out_ += field;
    out_ += ": ";
    put(*this, value);
    record_fields(first, rest...);
  }

  // Nested values are printed through the same Writer, so one radix holds for the whole text.
  Radix radix_;
  std::string out_;
};

// A bool prints as a word, the three unsigned widths as numbers. A plain int would be ambiguous
// between these four overloads, so enum values are cast to std::uint8_t before they are printed.
void put_value(Writer& w, bool v) { w.text(v ? "true" : "false"); }
void put_value(Writer& w, std::uint8_t v) { w.number(v); }
void put_value(Writer& w, std::uint16_t v) { w.number(v); }
void put_value(Writer& w, std::uint32_t v) { w.number(v); }
// Prints the full array whatever a neighbouring len field says: bytes 1, 2, 255 give "[1, 2,
// 255]", or "[1, 2, FF]" in hex.
template <std::size_t N>
void put_value(Writer& w, const std::array<std::uint8_t, N>& bytes) {
  w.text("[");
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) w.text(", ");
    w.number(bytes[i]);
  }
  w.text("]");
}
// A held 5 prints as "Some(5)", which keeps a present zero, "Some(0)", apart from "None".
template <typename T>
void put_value(Writer& w, const std::optional<T>& v) {
  if (v) {
    w.tuple("Some", *v);
  } else {
    w.text("None");
  }
}

// A listed code prints as its name alone. An unlisted one keeps its number, as in
// "UnknownError(1)", because the name would lose which code arrived.
void put_value(Writer& w, const AbortCode& v) {
  if (v.kind() == AbortCode::Kind::UnknownError) {
    w.tuple("UnknownError", v.code());
  } else {
    w.text(v.name());
  }
}

// For expedited data the four bytes print in full and len tells how many count, for example
// "Expedited { data: [1, 2, 3, 4], len: Some(4) }". A len of None means that no length was
// indicated.
void put_value(Writer& w, const Transmission& v) {
  if (const auto* e = std::get_if<Transmission::Expedited>(&v.value)) {
    w.record("Expedited", "data", e->data, "len", e->len);
  } else if (const auto* s = std::get_if<Transmission::Segmented>(&v.value)) {
    w.tuple("Segmented", s->size);
  } else {
    w.text("SegmentedUnsized");
  }
}

void put_value(Writer& w, const BlockSublock& v) {
  w.record("BlockSublock", "more_segments", v.more_segments, "seq_no", v.seq_no, "seg_data", v.seg_data);
}

// The active alternative selects the branch at compile time, so each branch may use members that
// the other alternatives lack. Labels are plain literals that follow the member names by hand;
// renaming a member does not change the text.
void put_value(Writer& w, const SdoRequest& v) {
  using R = SdoRequest;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, R::DownloadInitiate>) {
          w.record("DownloadInitiate", "index", m.index, "subindex", m.subindex, "transmition", m.transmition);
        } else if constexpr (std::is_same_v<T, R::DownloadSegment>) {
          w.record("DownloadSegment", "toggle_bit", m.toggle_bit, "len", m.len, "data", m.data, "no_more_segments",
                   m.no_more_segments);
        } else if constexpr (std::is_same_v<T, R::UploadInitiate>) {
          w.record("UploadInitiate", "index", m.index, "subindex", m.subindex);
        } else if constexpr (std::is_same_v<T, R::UploadSegment>) {
          w.record("UploadSegment", "toggle_bit", m.toggle_bit);
        } else if constexpr (std::is_same_v<T, R::BlockDownloadInitiate>) {
          w.record("BlockDownloadInitiate", "crc", m.crc, "size", m.size, "index", m.index, "subindex", m.subindex);
        } else if constexpr (std::is_same_v<T, R::BlockDownloadSubblock>) {
          w.tuple("BlockDownloadSubblock", m.sublock);
        } else if constexpr (std::is_same_v<T, R::BlockDownloadEnd>) {
          w.record("BlockDownloadEnd", "n", m.n, "crc", m.crc);
        } else if constexpr (std::is_same_v<T, R::BlockUploadInitiate>) {
          w.record("BlockUploadInitiate", "crc", m.crc, "index", m.index, "subindex", m.subindex, "blk_size",
                   m.blk_size, "pst", m.pst);
        } else if constexpr (std::is_same_v<T, R::BlockUploadStart>) {
          w.text("BlockUploadStart");
        } else if constexpr (std::is_same_v<T, R::BlockUploadSubblock>) {
          w.record("BlockUploadSubblock", "ack_seq", m.ack_seq, "blk_size", m.blk_size);
        } else if constexpr (std::is_same_v<T, R::BlockUploadEnd>) {
          w.text("BlockUploadEnd");
        } else if constexpr (std::is_same_v<T, R::Abort>) {
          w.record("Abort", "index", m.index, "subindex", m.subindex, "reason", m.reason);
        } else {
          // Raw is the one alternative allowed to reach this branch, so a new request type without
          // its own branch stops the build instead of printing as "Raw".
          static_assert(std::is_same_v<T, R::Raw>);
          w.text("Raw");
        }
      },
      v.value);
}

// Alternatives named as in SdoRequest can carry other fields: UploadInitiate has a transmission
// here and none there, while BlockUploadEnd has n and crc here and is a bare name there. The two
// chains therefore cannot be merged.
void put_value(Writer& w, const SdoResponse& v) {
  using R = SdoResponse;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, R::DownloadInitiate>) {
          w.record("DownloadInitiate", "index", m.index, "subindex", m.subindex);
        } else if constexpr (std::is_same_v<T, R::DownloadSegment>) {
          w.record("DownloadSegment", "toggle_bit", m.toggle_bit);
        } else if constexpr (std::is_same_v<T, R::UploadInitiate>) {
          w.record("UploadInitiate", "index", m.index, "subindex", m.subindex, "transmition", m.transmition);
        } else if constexpr (std::is_same_v<T, R::UploadSegment>) {
          w.record("UploadSegment", "toggle_bit", m.toggle_bit, "len", m.len, "data", m.data, "more_segments",
                   m.more_segments);
        } else if constexpr (std::is_same_v<T, R::BlockDownloadInitiate>) {
          w.record("BlockDownloadInitiate", "crc", m.crc, "index", m.index, "subindex", m.subindex, "blk_size",
                   m.blk_size);
        } else if constexpr (std::is_same_v<T, R::BlockDownloadSubblock>) {
          w.record("BlockDownloadSubblock", "ack_seq", m.ack_seq, "blk_size", m.blk_size);
        } else if constexpr (std::is_same_v<T, R::BlockDownloadEnd>) {
          w.text("BlockDownloadEnd");
        } else if constexpr (std::is_same_v<T, R::BlockUploadInitiate>) {
          w.record("BlockUploadInitiate", "crc", m.crc, "size", m.size, "index", m.index, "subindex", m.subindex);
        } else if constexpr (std::is_same_v<T, R::BlockUploadSubblock>) {
          w.tuple("BlockUploadSubblock", m.sublock);
        } else if constexpr (std::is_same_v<T, R::BlockUploadEnd>) {
          w.record("BlockUploadEnd", "n", m.n, "crc", m.crc);
        } else if constexpr (std::is_same_v<T, R::Abort>) {
          w.record("Abort", "index", m.index, "subindex", m.subindex, "reason", m.reason);
        } else {
          static_assert(std::is_same_v<T, R::Raw>);
          w.text("Raw");
        }
      },
      v.value);
}

// Indexed by the numeric value of CanOpenError::Kind, so the order must follow that enum.
// Inserting a kind in the middle without its name here would shift the later names.
constexpr std::array<std::string_view, 16> error_names{
    "InvalidFunctionCode",    "InvalidNmtRequest", "NmtInvalidNodeId", "NmtInvalidState",
    "NmtInvalidSize",         "InvalidSyncLength", "SyncValueZero",    "InvalidTimeOfDayLength",
    "InvalidTimeOfDayLengthMs", "UnrepresentableTime", "InvalidPdoSize", "InvalidSdoSize",
    "InvalidLssSize",         "InvalidLssCode",    "SliceError",       "InvalidNodeId"};

void put_value(Writer& w, const CanOpenError& v) {
  // A kind beyond the table makes at() throw std::out_of_range rather than read past the end.
  const auto name = error_names.at(static_cast<std::size_t>(v.kind));
  // Every payload is one byte: a function code (0..15), a node id or a byte of the frame.
  if (!v.has_payload()) {
    w.text(name);
  } else {
    w.tuple(name, static_cast<std::uint8_t>(v.value));
  }
}

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// newly added command.
void put_value(Writer& w, NmtCommand v) {
  switch (v) {
    case NmtCommand::StartNode: return w.text("StartNode");
    case NmtCommand::StopNode: return w.text("StopNode");
    case NmtCommand::EnterPreOperational: return w.text("EnterPreOperational");
    case NmtCommand::ResetNode: return w.text("ResetNode");
    case NmtCommand::ResetCommunication: return w.text("ResetCommunication");
  }
  w.tuple("NmtCommand", static_cast<std::uint8_t>(v));  // a value cast in from outside the table
}

void put_value(Writer& w, NmtState v) {
  switch (v) {
    case NmtState::BootUp: return w.text("BootUp");
    case NmtState::Stopped: return w.text("Stopped");
    case NmtState::Operational: return w.text("Operational");
    case NmtState::PreOperational: return w.text("PreOperational");
  }
  // A value that matches no case still prints, as its number: 3 gives "NmtState(3)".
  w.tuple("NmtState", static_cast<std::uint8_t>(v));
}

void put_value(Writer& w, const Emcy& v) { w.record("Emcy", "eec", v.eec, "er", v.er, "msef", v.msef); }
void put_value(Writer& w, const TimeOfDay& v) { w.record("TimeOfDay", "days", v.days, "millis", v.millis); }
// The data array prints whole, unused tail included; len says how many leading bytes belong to the
// PDO.
void put_value(Writer& w, const Pdo& v) { w.record("Pdo", "data", v.data, "len", v.len); }

// LSS payload shapes: "Name", "Name(true)", "Name(5)", "Name(1, 2)", "Name(1000)", "Name([1, 2, 3, 4])".
template <std::uint8_t Cs>
void put_lss(Writer& w, std::string_view name, const LssEmpty<Cs>&) { w.text(name); }
// Overload resolution picks the shape from the message type and deduces Cs along the way. Cs
// itself is not printed; the name passed in stands for it.
template <std::uint8_t Cs>
void put_lss(Writer& w, std::string_view name, const LssFlag<Cs>& m) { w.tuple(name, m.value); }
template <std::uint8_t Cs>
void put_lss(Writer& w, std::string_view name, const LssByte<Cs>& m) { w.tuple(name, m.value); }
template <std::uint8_t Cs>
void put_lss(Writer& w, std::string_view name, const LssPair<Cs>& m) { w.tuple(name, m.first, m.second); }
template <std::uint8_t Cs>
void put_lss(Writer& w, std::string_view name, const LssWord<Cs>& m) { w.tuple(name, m.value); }
template <std::uint8_t Cs>
void put_lss(Writer& w, std::string_view name, const LssIdentity<Cs>& m) { w.tuple(name, m.bytes); }

// Variant names in the order of LssRequest::Value / LssResponse::Value.
constexpr std::array<std::string_view, std::variant_size_v<LssRequest::Value>> lss_request_names{
    "SwitchToConfiguration", "SwitchModeSelectiveVendor", "SwitchModeSelectiveProductCode",
    "SwitchModeSelectiveRevision", "SwitchModeSelectiveSerial", "ConfigureNodeId", "ConfigureBitTiming",
    "ActivateBitTiming", "StoreConfiguration", "InquireVendorId", "InquireProductCode", "InquireRevisionNumber",
    "InquireSerialNumber", "InquireNodeId", "IdentifyRemoteVendorId", "IdentifyRemoteProductCode",
    "IdentifyRemoteVendorRevisionLow", "IdentifyRemoteVendorRevisionHigh", "IdentifyRemoteVendorSerialLow",
    "IdentifyRemoteVendorSerialHigh", "IdentifyNonConfigured"};
// The array length comes from the variant, but the order is kept by hand. Too many names fail to
// compile, whereas too few leave empty names at the end, so a new alternative needs its name at
// the same position.
constexpr std::array<std::string_view, std::variant_size_v<LssResponse::Value>> lss_response_names{
    "SwitchModeSelective", "ConfigureNodeId", "ConfigureBitTiming", "StoreConfiguration", "VendorId", "ProductId",
    "RevisionNumber", "SerialNumber", "NodeId", "IdentifySlave", "IdentifyNonConfigured"};

// Several alternatives can share one payload shape, so the name comes from the variant index and
// the payload format from the type. Index 5, for example, picks "ConfigureNodeId".
void put_value(Writer& w, const LssRequest& v) {
  std::visit([&](const auto& m) { put_lss(w, lss_request_names.at(v.value.index()), m); }, v.value);
}
void put_value(Writer& w, const LssResponse& v) {
  std::visit([&](const auto& m) { put_lss(w, lss_response_names.at(v.value.index()), m); }, v.value);
}

// The wrapper name goes around the payload's own text, so a start command for node 5 reads "Nmt {
// command: StartNode, node_id: 5 }" and a time reads "Time(TimeOfDay { ... })".
void put_value(Writer& w, const BroadcastMessage& v) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, BroadcastMessage::Nmt>) {
          w.record("Nmt", "command", m.command, "node_id", m.node_id);
        } else if constexpr (std::is_same_v<T, BroadcastMessage::Sync>) {
          w.tuple("Sync", m.counter);
        } else if constexpr (std::is_same_v<T, BroadcastMessage::Time>) {
          w.tuple("Time", m.time);
        } else if constexpr (std::is_same_v<T, BroadcastMessage::LssRequest>) {
          w.tuple("LssRequest", m.request);
        } else {
          w.tuple("LssResponse", m.response);
        }
      },
      v.value);
}

// Ordered by function code 3 to 10, produce before consume for each PDO number.
constexpr std::array<std::string_view, 8> pdo_names{"Pdo1Produce", "Pdo1Consume", "Pdo2Produce", "Pdo2Consume",
                                                    "Pdo3Produce", "Pdo3Consume", "Pdo4Produce", "Pdo4Consume"};

void put_value(Writer& w, const NodeMessage& v) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, NodeMessage::Emcy>) {
          w.tuple("Emcy", m.emcy);
        } else if constexpr (std::is_same_v<T, NodeMessage::SdoRequest>) {
          // The frame bytes follow the decoded form, so a request that decoded to "Raw" still
          // shows what was received.
          w.tuple("SdoRequest", m.request, m.raw);
        } else if constexpr (std::is_same_v<T, NodeMessage::SdoResponse>) {
          w.tuple("SdoResponse", m.response, m.raw);
        } else if constexpr (std::is_same_v<T, NodeMessage::NmtState>) {
          w.tuple("NmtState", m.state);
        } else {
          // The function code sits above the seven node id bits of base. Codes 3 to 10 map to
          // positions 0 to 7: base 0x280 gives 5 - 3 = 2, "Pdo2Produce".
          w.tuple(pdo_names.at((T::base >> 7) - 3), m.pdo);
        }
      },
      v.value);
}

// Outermost level of the nesting, for example "Broadcast(Sync(5))" or "Node { node_id: 5, message:
// NmtState(Operational) }".
void put_value(Writer& w, const CanOpenMessage& v) {
  if (const auto* b = std::get_if<CanOpenMessage::Broadcast>(&v.value)) {
    w.tuple("Broadcast", b->message);
  } else {
    const auto& n = std::get<CanOpenMessage::Node>(v.value);
    w.record("Node", "node_id", n.node_id, "message", n.message);
  }
}

template <typename T>
void put(Writer& w, const T& value) {
  put_value(w, value);
}

// Uses a fresh Writer per call, so no text or radix carries over between calls.
template <typename T>
std::string render(const T& value, Radix radix) {
  Writer w(radix);
  put(w, value);
  return w.take();
}

}  // namespace

// These plain overloads are the way in from outside; the templates above have internal linkage. A
// new printable type needs a put_value overload and an entry here.
std::string debug_string(const AbortCode& value, Radix radix) { return render(value, radix); }
std::string debug_string(const Transmission& value, Radix radix) { return render(value, radix); }
std::string debug_string(const BlockSublock& value, Radix radix) { return render(value, radix); }
std::string debug_string(const SdoRequest& value, Radix radix) { return render(value, radix); }
std::string debug_string(const SdoResponse& value, Radix radix) { return render(value, radix); }
std::string debug_string(const CanOpenError& value, Radix radix) { return render(value, radix); }
std::string debug_string(NmtCommand value, Radix radix) { return render(value, radix); }
std::string debug_string(NmtState value, Radix radix) { return render(value, radix); }
std::string debug_string(const Emcy& value, Radix radix) { return render(value, radix); }
std::string debug_string(const TimeOfDay& value, Radix radix) { return render(value, radix); }
std::string debug_string(const Pdo& value, Radix radix) { return render(value, radix); }
std::string debug_string(const LssRequest& value, Radix radix) { return render(value, radix); }
std::string debug_string(const LssResponse& value, Radix radix) { return render(value, radix); }
std::string debug_string(const BroadcastMessage& value, Radix radix) { return render(value, radix); }
std::string debug_string(const NodeMessage& value, Radix radix) { return render(value, radix); }
std::string debug_string(const CanOpenMessage& value, Radix radix) { return render(value, radix); }

}  // namespace canopen
