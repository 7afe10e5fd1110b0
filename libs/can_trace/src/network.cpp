/*
 * Keeps a live status for each node seen in a trace and formats it as a table row. add takes
 * messages in time order and updates frame counts, NMT state, heartbeat timing and the latest
 * emergency. The period is learned from the gap between heartbeats, not configured, and
 * heartbeat_lost compares the present silence with it. row_text reads the status for a given
 * moment, so the same status can give a different row later.
 */
#include "can_trace/network.hpp"

#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "can_trace/explain.hpp"

namespace can_trace {

namespace {
using canopen::BroadcastMessage;
using canopen::CanOpenMessage;
using canopen::NodeMessage;

// PDOs the node receives, which count as frames to it; the other PDO types count as frames from
// it.
template <typename T>
constexpr bool is_consumed_pdo = std::is_same_v<T, NodeMessage::Pdo1Consume> ||
                                 std::is_same_v<T, NodeMessage::Pdo2Consume> ||
                                 std::is_same_v<T, NodeMessage::Pdo3Consume> ||
                                 std::is_same_v<T, NodeMessage::Pdo4Consume>;
}  // namespace

// Creates the entry on first use, so a node appears as soon as a frame names it. The id is filled
// in only then.
NodeStatus& NetworkView::node(std::uint8_t id) {
  auto [it, added] = nodes_.try_emplace(id);
  if (added) it->second.node = id;
  return it->second;
}

void NetworkView::add(TraceTime time, const CanOpenMessage& message) {
  if (const auto* nmt = message.as<BroadcastMessage::Nmt>()) {
    // An NMT command to node 0 addresses all nodes and is counted for none, which avoids creating
    // entries for nodes nobody has seen.
    if (nmt->node_id >= 1 && nmt->node_id <= 127) ++node(nmt->node_id).frames_to;
    return;
  }
  const auto* addressed = std::get_if<CanOpenMessage::Node>(&message.value);
  if (addressed == nullptr || addressed->node_id == 0) return;  // node 0 is nobody
  NodeStatus& status = node(addressed->node_id);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, NodeMessage::SdoRequest> || is_consumed_pdo<T>) {
          ++status.frames_to;
        } else {
          ++status.frames_from;
          if constexpr (std::is_same_v<T, NodeMessage::NmtState>) {
            // Boot-up restarts the measurement, and the gap from boot-up to the first heartbeat is
            // not taken as a period. With boot-up at 0 s and heartbeats at 0.3 s and 1.3 s, the
            // period becomes 1.0 s.
            if (m.state == canopen::NmtState::BootUp) {
              status.heartbeat_period.reset();
            } else if (status.last_heartbeat && status.state != canopen::NmtState::BootUp) {
              status.heartbeat_period = time - *status.last_heartbeat;
            }
            // Stored after the check above, which needs the previous state and time.
            status.state = m.state;
            status.last_heartbeat = time;
          } else if constexpr (std::is_same_v<T, NodeMessage::Emcy>) {
            status.last_emcy = m.emcy;
            status.last_emcy_time = time;
          }
        }
      },
      addressed->message.value);
}

std::optional<std::chrono::microseconds> NetworkView::since_heartbeat(const NodeStatus& node, TraceTime now) noexcept {
  if (!node.last_heartbeat) return std::nullopt;
  return now - *node.last_heartbeat;
}

bool NetworkView::heartbeat_lost(const NodeStatus& node, TraceTime now) const noexcept {
  const auto since = since_heartbeat(node, now);
  // No verdict without a measured period, so a node is not called lost after boot-up or a single
  // heartbeat. Two heartbeats with equal times give a period of zero, which would make the
  // slightest silence a loss.
  if (!since || !node.heartbeat_period || node.heartbeat_period->count() <= 0) return false;
  return static_cast<double>(since->count()) > lost_after_periods * static_cast<double>(node.heartbeat_period->count());
}

// A dash marks what was not seen yet. Silence of 1,540,000 microseconds reads "1.5 s", followed by
// "heartbeat lost" when that applies.
NodeRowText NetworkView::row_text(const NodeStatus& node, TraceTime now) const {
  NodeRowText row;
  row.node = fmt::format("{}", node.node);
  row.state = node.state ? fmt::format("{}", *node.state) : std::string(1, '-');
  row.lost = heartbeat_lost(node, now);
  const auto since = since_heartbeat(node, now);
  row.since = since ? fmt::format("{:.1f} s{}", static_cast<double>(since->count()) / 1e6,
                                  row.lost ? " heartbeat lost" : "")
                    : std::string(1, '-');
  row.emcy = node.last_emcy ? emcy_text(*node.last_emcy) : std::string(1, '-');
  row.frames = fmt::format("{} from, {} to", node.frames_from, node.frames_to);
  return row;
}

}  // namespace can_trace
