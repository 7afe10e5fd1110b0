#pragma once

// Which frames a view shows: by node, by kind of message and by identifier range. The window's
// sniffer and `peltagui-cli sniff|decode --filter` use the same filter and the same text form:
//
//   auto filter = can_trace::parse_filter("node=5,kind=sdo+heartbeat,id=0x580-0x5FF");
//   if (filter->accepts(frame, can_trace::classify(decoded))) ...

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "canopen/message.hpp"
#include "drivers/can_frame.hpp"

namespace can_trace {

enum class MessageKind : std::uint8_t { Nmt, Sync, Emcy, Time, Pdo, Sdo, Lss, Heartbeat, Undecodable };
inline constexpr std::array<MessageKind, 9> message_kinds{MessageKind::Nmt,  MessageKind::Sync, MessageKind::Emcy,
                                                          MessageKind::Time, MessageKind::Pdo,  MessageKind::Sdo,
                                                          MessageKind::Lss,  MessageKind::Heartbeat,
                                                          MessageKind::Undecodable};

// "NMT", "SYNC", ... as the views label them; `kind_word` is the lower-case word of the text form.
[[nodiscard]] std::string_view kind_label(MessageKind kind) noexcept;
[[nodiscard]] std::string_view kind_word(MessageKind kind) noexcept;

// The kind of a decoded frame; Undecodable for none. Boot-up counts as heartbeat (same object).
[[nodiscard]] MessageKind classify(const std::optional<canopen::CanOpenMessage>& message) noexcept;
// The node a frame concerns: the node of a node message, the target of an NMT command to one node;
// none for other broadcasts and undecodable frames.
[[nodiscard]] std::optional<std::uint8_t> node_of(const std::optional<canopen::CanOpenMessage>& message) noexcept;

struct IdRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0x7FF;
  friend bool operator==(const IdRange&, const IdRange&) = default;
};

class TraceFilter {
 public:
  // Every frame passes.
  TraceFilter() { kinds_.fill(true); }

  [[nodiscard]] bool accepts(const drivers::CanFrame& frame, const std::optional<canopen::CanOpenMessage>& message) const;
  // The same from what was learnt of the frame before (`classify`, `node_of`).
  [[nodiscard]] bool accepts(std::uint32_t id, MessageKind kind, std::optional<std::uint8_t> node) const noexcept;
  // True when every frame passes (nothing needs to be decoded to decide).
  [[nodiscard]] bool passes_all() const noexcept;

  [[nodiscard]] const std::optional<std::uint8_t>& node() const noexcept { return node_; }
  void set_node(std::optional<std::uint8_t> node) noexcept { node_ = node; }
  [[nodiscard]] bool kind(MessageKind kind) const noexcept { return kinds_[static_cast<std::size_t>(kind)]; }
  void set_kind(MessageKind kind, bool shown) noexcept { kinds_[static_cast<std::size_t>(kind)] = shown; }
  [[nodiscard]] const std::optional<IdRange>& ids() const noexcept { return ids_; }
  void set_ids(std::optional<IdRange> ids) noexcept { ids_ = ids; }

  friend bool operator==(const TraceFilter&, const TraceFilter&) = default;

 private:
  std::optional<std::uint8_t> node_;
  std::array<bool, message_kinds.size()> kinds_{};
  std::optional<IdRange> ids_;
};

// "node=5,kind=sdo+heartbeat,id=0x580-0x5FF": comma-separated terms, all optional; node 1..127,
// kinds by `kind_word` joined with "+", an identifier or a range of identifiers (decimal or 0x..).
// An empty text passes everything. The error names the term that is wrong.
[[nodiscard]] tl::expected<TraceFilter, std::string> parse_filter(std::string_view text);

}  // namespace can_trace

template <>
struct fmt::formatter<can_trace::MessageKind> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(can_trace::MessageKind kind, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(can_trace::kind_label(kind), ctx);
  }
};
