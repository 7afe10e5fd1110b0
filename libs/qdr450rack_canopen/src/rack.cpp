// The rack object and its thread: discovery by heartbeat, identification, forgetting.

#include <algorithm>
#include <string_view>

#include "canopen/message.hpp"
#include "canopen_client/node.hpp"
#include "common/stop.hpp"
#include "logging/log.hpp"
#include "qdr450rack_canopen/rack.hpp"

namespace qdr450rack_canopen {

namespace {

constexpr std::uint16_t device_name_index = 0x1008;
constexpr std::uint16_t rack_position_index = 0x3102;
constexpr std::uint32_t heartbeat_base = 0x700;

// Heartbeats of nodes 1..127 only: the rack thread sees nothing else of a busy bus.
bool is_heartbeat(const drivers::CanFrame& frame) {
  return frame.id > heartbeat_base && frame.id <= heartbeat_base + 0x7F;
}

}  // namespace

Qdr450Rack::Qdr450Rack(std::shared_ptr<canopen_client::Bus> bus, RackTiming timing, EventsFactory events)
    : bus_(std::move(bus)),
      timing_(timing),
      events_(std::move(events)),
      heartbeats_(bus_->subscribe(is_heartbeat)) {
  // The thread gets the rack itself, never a shared reference: its owner's release ends it.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Qdr450Rack::~Qdr450Rack() {
  common::request_stop(thread_);
  if (thread_.joinable()) thread_.join();
  // The devices go with the last of their holders (an update under way holds its own).
}

void Qdr450Rack::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    auto frame = heartbeats_.recv_until(Clock::now() + timing_.turn, stop);
    // Every heartbeat already received counts before silence is judged: an identification (SDO
    // transfers, up to their time-out each) can take longer than the limit while the heartbeats of
    // the modules already found wait here.
    while (frame && !stop.stop_requested()) {
      auto message = canopen::decode(*frame);
      if (message && message->as<canopen::NodeMessage::NmtState>() != nullptr) on_heartbeat(*message->node_id(), stop);
      frame = heartbeats_.try_recv();
    }
    if (!frame && frame.error() == common::RecvError::Disconnected) {
      LOG_ERROR(log_target, "Error receiving frames {}",
                canopen_client::ClientError{canopen_client::ClientError::ChannelTimeoutError{
                    common::RecvError::Disconnected}});
      break;
    }
    forget_silent(Clock::now());
  }
  LOG_WARN(log_target, "Stop qdr rack");
}

void Qdr450Rack::on_heartbeat(std::uint8_t node_id, const std::stop_token& stop) {
  {
    std::unique_lock lock(mutex_);
    if (const auto it = entries_.find(node_id); it != entries_.end()) {
      if (it->second.device) it->second.last_heartbeat = Clock::now();
      return;
    }
  }
  // A new node: identified without the lock (SDO transfers), inserted after. Only this thread
  // inserts, so nobody else can have added it meanwhile.
  Entry entry = identify(node_id, stop);
  if (stop.stop_requested()) return;
  entry.last_heartbeat = Clock::now();
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(node_id, std::move(entry));
}

Qdr450Rack::Entry Qdr450Rack::identify(std::uint8_t node_id, const std::stop_token& stop) {
  Entry entry;
  auto node = canopen_client::Node::create(bus_, {canopen_client::NodeSelector::Id{node_id}}, timing_.sdo_timeout);
  if (node) {
    const canopen_client::TransferControl control{stop, {}};
    auto name = (*node)->read(device_name_index, 0, (*node)->timeout(), control);
    if (name && std::string_view(reinterpret_cast<const char*>(name->data()), name->size()) ==
                    qdr450_canopen::device_name) {
      auto device = qdr450_canopen::Qdr450Device::start(qdr450_canopen::Qdr450Device::create(
          *node, events_ ? events_(node_id) : nullptr, timing_.device));
      auto position = (*node)->read_as<std::int32_t>(rack_position_index, 0, (*node)->timeout(), control);
      entry.device = std::move(device);
      entry.position = position ? *position : unknown_position;
      LOG_INFO(log_target, "Add qdr in rack position {} {}", entry.position, node_id);
      return entry;
    }
  }
  LOG_INFO(log_target, "Unknown device at node id {}", node_id);
  return entry;
}

void Qdr450Rack::forget_silent(Clock::time_point now) {
  std::vector<std::shared_ptr<qdr450_canopen::Qdr450Device>> released;
  {
    std::unique_lock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& entry = it->second;
      const bool updating = entry.device && qdr450_canopen::in_progress(entry.device->update_state());
      const auto limit = updating ? timing_.update_heartbeat_limit : timing_.heartbeat_limit;
      if (now - entry.last_heartbeat < limit) {
        ++it;
        continue;
      }
      if (entry.device) released.push_back(std::move(entry.device));
      it = entries_.erase(it);
    }
  }
  // Released outside the lock: a device's release joins its threads, and the page must not wait
  // for that to read the map.
  released.clear();
}

std::vector<RackEntry> Qdr450Rack::entries() const {
  std::shared_lock lock(mutex_);
  std::vector<RackEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back({id, entry.position, entry.device});
  return out;
}

std::vector<RackEntry> Qdr450Rack::modules() const {
  std::shared_lock lock(mutex_);
  std::vector<RackEntry> out;
  for (const auto& [id, entry] : entries_)
    if (entry.device) out.push_back({id, entry.position, entry.device});
  return out;
}

Grid grid(const std::vector<RackEntry>& modules) {
  std::map<std::int32_t, std::shared_ptr<qdr450_canopen::Qdr450Device>> by_position;
  for (const auto& module : modules) {
    if (!module.device || module.position < 1 || module.position > max_grid_position) continue;
    by_position.try_emplace(module.position, module.device);  // node id order: the lower id stays
  }
  const std::int32_t highest = by_position.empty() ? 1 : std::max(by_position.rbegin()->first, 1);
  Grid out;
  out.rows = (highest + grid_columns - 1) / grid_columns;
  out.cells.resize(static_cast<std::size_t>(out.rows * grid_columns));
  for (auto& [position, device] : by_position) out.cells[static_cast<std::size_t>(position - 1)] = device;
  return out;
}

}  // namespace qdr450rack_canopen
