#pragma once

// The nodes seen on a bus: for each its last NMT state from its heartbeat, when that heartbeat
// came and how often it comes, its last emergency and its frame counts.
//
//   can_trace::NetworkView network;
//   network.add(time, message, sent);   // every decoded frame
//   network.heartbeat_lost(node, now)   // true once 2.5 heartbeat periods have passed without one

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "can_trace/candump.hpp"
#include "canopen/message.hpp"

namespace can_trace {

struct NodeStatus {
  std::uint8_t node = 0;
  std::optional<canopen::NmtState> state;  // from its latest heartbeat or boot-up
  std::optional<TraceTime> last_heartbeat;
  // The interval between its two latest heartbeats; none until two have come (a boot-up starts
  // the count again).
  std::optional<std::chrono::microseconds> heartbeat_period;
  std::optional<canopen::Emcy> last_emcy;
  std::optional<TraceTime> last_emcy_time;
  std::uint64_t frames_from = 0;  // frames the node sent (heartbeat, EMCY, transmit PDOs, SDO answers)
  std::uint64_t frames_to = 0;    // frames addressed to it (SDO requests, receive PDOs, NMT commands)
};

// The cells of a node's row, shared by the window's network view and `peltagui-cli decode --nodes`.
struct NodeRowText {
  std::string node;            // "5"
  std::string state;           // "Operational", "-" before any heartbeat
  std::string since;           // "0.4 s" since the last heartbeat, "-" without one
  bool lost = false;           // shown in red, with `since` followed by "heartbeat lost"
  std::string emcy;            // "0x8130 life guard or heartbeat error, register 0x11 (...)", "-"
  std::string frames;          // "120 from, 4 to"
};

class NetworkView {
 public:
  // A heartbeat is lost once this many periods have passed since it last came.
  static constexpr double lost_after_periods = 2.5;

  void add(TraceTime time, const canopen::CanOpenMessage& message);

  [[nodiscard]] const std::map<std::uint8_t, NodeStatus>& nodes() const noexcept { return nodes_; }
  [[nodiscard]] bool heartbeat_lost(const NodeStatus& node, TraceTime now) const noexcept;
  // The time since its last heartbeat at `now`, if it ever sent one.
  [[nodiscard]] static std::optional<std::chrono::microseconds> since_heartbeat(const NodeStatus& node,
                                                                                TraceTime now) noexcept;
  [[nodiscard]] NodeRowText row_text(const NodeStatus& node, TraceTime now) const;

 private:
  NodeStatus& node(std::uint8_t id);
  std::map<std::uint8_t, NodeStatus> nodes_;
};

}  // namespace can_trace
