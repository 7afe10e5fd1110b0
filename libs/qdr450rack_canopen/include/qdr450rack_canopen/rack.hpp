#pragma once

// A rack of single power modules on one bus. The rack thread listens to the heartbeats: a node
// heard for the first time is asked its device name (0x1008:00); a module ("QDR-450_CON") gets a
// `Qdr450Device` of its own and its rack position is read (0x3102:00, -4 when that read fails);
// any other node is kept as an unknown device. A node whose heartbeat stops is forgotten (its
// device released, which stops that module's threads) after 2 s, or 10 s while its device is
// being updated. A node without a device never refreshes its time, so it is forgotten after 2 s
// and identified again at its next heartbeat.
//
//   qdr450rack_canopen::Qdr450Rack rack(bus);
//   for (const auto& cell : qdr450rack_canopen::grid(rack.modules())) ...   // six columns by position
//   update_modules(devices, path, update_step, stop);  // on the caller's thread (a page worker, the CLI)
//
// The rack owns its thread: its destructor stops it (an SDO transfer under way ends within
// milliseconds) and joins it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "binary_parser/binary_image.hpp"
#include "canopen_client/bus.hpp"
#include "qdr450_canopen/device.hpp"
#include "qdr450_canopen/error.hpp"
#include "qdr450_canopen/events.hpp"

namespace qdr450rack_canopen {

inline constexpr const char* log_target = "qdr450rack_canopen";

// The position of a module whose position read failed; no grid cell shows it.
inline constexpr std::int32_t unknown_position = -4;
inline constexpr std::int32_t grid_columns = 6;
// Positions beyond this are shown in no cell either: a garbled answer must not make the grid
// millions of rows long. Far beyond any rack.
inline constexpr std::int32_t max_grid_position = 6 * 128;

struct RackTiming {
  // How long an entry stays without a heartbeat: while its device is being updated (Waiting,
  // Erasing, Sending, Checking), and otherwise.
  std::chrono::milliseconds heartbeat_limit{2000};
  std::chrono::milliseconds update_heartbeat_limit{10000};
  // Longest wait of the rack thread for a heartbeat before it looks for entries to forget.
  std::chrono::milliseconds turn{10};
  // SDO time-out of the node handles (device name, position, and each module's device); none:
  // the bus default.
  std::optional<std::chrono::milliseconds> sdo_timeout;
  // Rhythm of each module's device.
  qdr450_canopen::Timing device;
};

// One node of the rack as the page and the command line see it.
struct RackEntry {
  std::uint8_t node_id = 0;
  std::int32_t position = 0;  // 0 for a node that is not a module
  std::shared_ptr<qdr450_canopen::Qdr450Device> device;  // none for a node that is not a module
};

// The firmware update of one module (the single module's procedure). The stop token asks it to
// end early when the rack goes.
using ModuleUpdate = std::function<tl::expected<void, qdr450_canopen::Qdr450Error>(
    qdr450_canopen::Qdr450Device& device, const binary_parser::BinaryImage& image, std::stop_token stop)>;

// The single module's update procedure as the rack's per-module step.
[[nodiscard]] ModuleUpdate module_update();

// Events of each module's device; none: the library's default (logging) events.
using EventsFactory = std::function<std::unique_ptr<qdr450_canopen::DeviceEvents>(std::uint8_t node_id)>;

class Qdr450Rack {
 public:
  using Clock = std::chrono::steady_clock;

  // Subscribes to the heartbeats of the bus and starts the rack thread; the rack starts empty.
  explicit Qdr450Rack(std::shared_ptr<canopen_client::Bus> bus, RackTiming timing = {}, EventsFactory events = {});
  ~Qdr450Rack();
  Qdr450Rack(const Qdr450Rack&) = delete;
  Qdr450Rack& operator=(const Qdr450Rack&) = delete;

  // Every node of the rack, in node id order.
  [[nodiscard]] std::vector<RackEntry> entries() const;
  // The nodes that are modules, in node id order.
  [[nodiscard]] std::vector<RackEntry> modules() const;

  [[nodiscard]] const std::shared_ptr<canopen_client::Bus>& bus() const noexcept { return bus_; }

 private:
  struct Entry {
    std::shared_ptr<qdr450_canopen::Qdr450Device> device;
    std::int32_t position = 0;
    Clock::time_point last_heartbeat;
  };

  void run(const std::stop_token& stop);
  void on_heartbeat(std::uint8_t node_id, const std::stop_token& stop);
  Entry identify(std::uint8_t node_id, const std::stop_token& stop);
  void forget_silent(Clock::time_point now);

  std::shared_ptr<canopen_client::Bus> bus_;
  const RackTiming timing_;
  EventsFactory events_;
  canopen_client::Listener heartbeats_;

  mutable std::shared_mutex mutex_;  // entries_
  std::map<std::uint8_t, Entry> entries_;


  std::jthread thread_;  // stopped and joined first
};

// The update of each device in turn, on the caller's thread: the file is read and parsed for each
// module (a failure gives UpdateError("Invalid file " + the parser error)), then `update` runs.
// Each failure is logged as "Error updating {error}"; the run goes on with the next module. A stop
// ends it before the next module. Gives the outcome of each module in order.
std::vector<tl::expected<void, qdr450_canopen::Qdr450Error>> update_modules(
    const std::vector<std::shared_ptr<qdr450_canopen::Qdr450Device>>& devices, const std::filesystem::path& path,
    const ModuleUpdate& update, const std::stop_token& stop = {});

// The module grid: six columns, rows = ceil(max(highest position, 1) / 6); cell i shows position
// i + 1. Modules at positions outside 1..max_grid_position are in no cell; of two modules at one
// position the lower node id is shown.
struct Grid {
  std::int32_t rows = 1;
  // One per cell, row by row: the module at that position, or none.
  std::vector<std::shared_ptr<qdr450_canopen::Qdr450Device>> cells;
};
[[nodiscard]] Grid grid(const std::vector<RackEntry>& modules);

}  // namespace qdr450rack_canopen
