/*
 * Sorts decoded CANopen messages into kinds and decides which trace frames a filter lets through.
 * parse_filter builds a TraceFilter from text such as "node=5, kind=sdo+emcy, id=0x580-0x5FF". For
 * a frame, classify gives the kind and node_of the node, and accepts then requires the identifier,
 * the kind and the node all to fit. The kind table serves both directions, giving names for kinds
 * and kinds for the words in a filter.
 */
#include "can_trace/filter.hpp"

#include <charconv>
#include <type_traits>
#include <variant>

namespace can_trace {

namespace {

using canopen::BroadcastMessage;
using canopen::CanOpenMessage;
using canopen::NodeMessage;

// parse_filter compares word with case, so "SDO" is refused where "sdo" is accepted.
struct KindNames {
  MessageKind kind;
  std::string_view label;
  std::string_view word;
};
// Rows must stand in the numeric order of MessageKind, since kind_label and kind_word index by the
// enum value. A misplaced row would give wrong names there, though parse_filter takes the kind
// from the row itself.
constexpr std::array<KindNames, message_kinds.size()> kind_names{{
    {MessageKind::Nmt, "NMT", "nmt"},
    {MessageKind::Sync, "SYNC", "sync"},
    {MessageKind::Emcy, "EMCY", "emcy"},
    {MessageKind::Time, "TIME", "time"},
    {MessageKind::Pdo, "PDO", "pdo"},
    {MessageKind::Sdo, "SDO", "sdo"},
    {MessageKind::Lss, "LSS", "lss"},
    {MessageKind::Heartbeat, "Heartbeat", "heartbeat"},
    {MessageKind::Undecodable, "Undecodable", "undecodable"},
}};

// Returns a view into the same characters, so the result lives no longer than the text passed in.
// Blank text becomes empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads an unsigned decimal number, or a hexadecimal one after 0x: "127" and "0x7F" both give 127.
// A bare "0x" leaves no digits and gives nullopt.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  text = trim(text);
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The end check refuses trailing characters such as "12x", which from_chars would otherwise read
  // as 12. A value beyond 32 bits fails through ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view kind_label(MessageKind kind) noexcept { return kind_names[static_cast<std::size_t>(kind)].label; }
std::string_view kind_word(MessageKind kind) noexcept { return kind_names[static_cast<std::size_t>(kind)].word; }

// An empty optional stands for a frame that could not be decoded and has a kind of its own, so
// filters can select it.
MessageKind classify(const std::optional<CanOpenMessage>& message) noexcept {
  if (!message) return MessageKind::Undecodable;
  if (const auto* broadcast = std::get_if<CanOpenMessage::Broadcast>(&message->value)) {
    return std::visit(
        [](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, BroadcastMessage::Nmt>) return MessageKind::Nmt;
          if constexpr (std::is_same_v<T, BroadcastMessage::Sync>) return MessageKind::Sync;
          if constexpr (std::is_same_v<T, BroadcastMessage::Time>) return MessageKind::Time;
          // Whatever broadcast alternative is not named above counts as LSS, so a newly added one
          // lands here until it gets a branch.
          return MessageKind::Lss;
        },
        broadcast->message.value);
  }
  // A value that is not a Broadcast has to be a Node: std::get would throw otherwise, and noexcept
  // turns that into termination.
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, NodeMessage::Emcy>) return MessageKind::Emcy;
        if constexpr (std::is_same_v<T, NodeMessage::SdoRequest> || std::is_same_v<T, NodeMessage::SdoResponse>)
          return MessageKind::Sdo;
        if constexpr (std::is_same_v<T, NodeMessage::NmtState>) return MessageKind::Heartbeat;
        // PDOs are the remainder of the node messages, covering both directions without listing
        // each type.
        return MessageKind::Pdo;
      },
      std::get<CanOpenMessage::Node>(message->value).message.value);
}

// Gives the node a message concerns. An NMT command is sent as a broadcast but names its target,
// so it is found under that node; target 0 means all nodes and gives nullopt.
std::optional<std::uint8_t> node_of(const std::optional<CanOpenMessage>& message) noexcept {
  if (!message) return std::nullopt;
  if (const auto* nmt = message->as<BroadcastMessage::Nmt>()) {
    if (nmt->node_id == 0) return std::nullopt;
    return nmt->node_id;
  }
  return message->node_id();
}

// True only when no condition is set. A node or an identifier range counts as a condition even if
// it would happen to let each frame of a trace through.
bool TraceFilter::passes_all() const noexcept {
  if (node_ || ids_) return false;
  for (const bool shown : kinds_)
    if (!shown) return false;
  return true;
}

bool TraceFilter::accepts(const drivers::CanFrame& frame, const std::optional<CanOpenMessage>& message) const {
  return accepts(frame.id, classify(message), node_of(message));
}

bool TraceFilter::accepts(std::uint32_t id, MessageKind kind, std::optional<std::uint8_t> node) const noexcept {
  if (ids_ && (id < ids_->first || id > ids_->last)) return false;
  if (!this->kind(kind)) return false;
  // An empty node differs from a set node_, so SYNC or an NMT command to all nodes is dropped once
  // a node is chosen.
  if (node_ && node != node_) return false;
  return true;
}

// Terms are separated by commas and combine with "and"; a later term of the same name is applied
// over the earlier one. Blank text gives the filter as constructed, and the first bad term ends
// parsing with a message that quotes it.
tl::expected<TraceFilter, std::string> parse_filter(std::string_view text) {
  TraceFilter filter;
  while (!trim(text).empty()) {
    const auto comma = text.find(',');
    const auto term = trim(text.substr(0, comma));
    // After the last term the text becomes empty and ends the loop, so "node=5," is accepted,
    // while ",node=5" fails on its empty first term.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto equals = term.find('=');
    if (equals == std::string_view::npos)
      return tl::unexpected(fmt::format("filter term \"{}\" is not name=value (node, kind or id)", term));
    const auto name = trim(term.substr(0, equals));
    const auto value = trim(term.substr(equals + 1));
    if (name == "node") {
      const auto node = parse_number(value);
      // The range is checked on the 32-bit value before the cast, as 261 would otherwise shrink to
      // node 5.
      if (!node || *node < 1 || *node > 127)
        return tl::unexpected(fmt::format("invalid node \"{}\": expected 1 to 127", value));
      filter.set_node(static_cast<std::uint8_t>(*node));
    } else if (name == "kind") {
      std::array<bool, message_kinds.size()> chosen{};
      std::string_view words = value;
      while (true) {
        const auto plus = words.find('+');
        const auto word = trim(words.substr(0, plus));
        bool known = false;
        for (const auto& names : kind_names) {
          if (names.word == word) {
            chosen[static_cast<std::size_t>(names.kind)] = true;
            known = true;
          }
        }
        if (!known) {
          std::string all;
          for (const auto& names : kind_names) all += fmt::format("{}{}", all.empty() ? "" : ", ", names.word);
          return tl::unexpected(fmt::format("unknown kind \"{}\": expected {}", word, all));
        }
        if (plus == std::string_view::npos) break;
        words.remove_prefix(plus + 1);
      }
      // Sets each kind, chosen or not, so the list replaces the earlier selection instead of
      // adding to it.
      for (const auto kind : message_kinds) filter.set_kind(kind, chosen[static_cast<std::size_t>(kind)]);
    } else if (name == "id") {
      const auto dash = value.find('-');
      const auto first = parse_number(value.substr(0, dash));
      // Without a dash the range is one identifier, so 0x80 becomes 0x80 to 0x80. An open range
      // such as "0x80-" fails because its last part has no digits.
      const auto last = dash == std::string_view::npos ? first : parse_number(value.substr(dash + 1));
      if (!first || !last || *first > 0x7FF || *last > 0x7FF || *first > *last)
        return tl::unexpected(
            fmt::format("invalid identifier range \"{}\": expected an identifier or first-last, up to 0x7FF", value));
      filter.set_ids(IdRange{*first, *last});
    } else {
      return tl::unexpected(fmt::format("unknown filter term \"{}\": expected node, kind or id", name));
    }
  }
  return filter;
}

}  // namespace can_trace
