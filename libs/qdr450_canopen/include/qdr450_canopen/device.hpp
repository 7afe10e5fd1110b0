#pragma once

// The model of one single power module on the bus. It holds a node handle for the module's node
// id, caches everything the module publishes, and keeps the cache fresh with two threads:
//
// - the polling thread reads the groups by SDO: a first pass (firmware version string, serial,
//   every group), then every `poll_period` `meas` and one of control/raw/inmediate/additional
//   (cycle mod 4), configuration values, factory values and alarms once per 10 cycles, and the
//   limits once per 50 cycles;
// - the message thread acknowledges alarm and event PDOs, cuts the text stream into lines and
//   starts the module (NMT StartNode) whenever its heartbeat reports another state than
//   Operational.
//
//   auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Inquire{}});
//   auto device = qdr450_canopen::Qdr450Device::start(qdr450_canopen::Qdr450Device::create(*node));
//   if (auto m = device->measures()) show(*m);          // none until the first pass is complete
//   device->action({qdr450_canopen::Action::DeviceStart{}});
//
// Pages read the caches only; actions and record writes run one SDO transfer on the caller's
// thread (waiting for the polling thread's transfer under way). The threads hold no reference to
// the device: when its owner lets it go, the destructor stops both (the polling thread within the
// transfer under way, the message thread at once) and joins them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "canopen_client/node.hpp"
#include "device_common/device_name.hpp"
#include "device_common/group_reader.hpp"
#include "device_common/guarded.hpp"
#include "device_common/message_thread.hpp"
#include "device_common/poller.hpp"
#include "qdr450_canopen/action.hpp"
#include "qdr450_canopen/error.hpp"
#include "qdr450_canopen/events.hpp"
#include "qdr450_canopen/records.hpp"

namespace qdr450_canopen {

using Bytes = std::vector<std::uint8_t>;

// The module's answer to 0x1008:00.
inline constexpr std::string_view device_name = device_common::single_module_name;

// `DeviceIsNotQDR` when the node names itself (0x1008:00) as another device; a node that does not
// answer passes (the device object reports what it cannot read). Another kind of node found by an
// LSS inquiry would otherwise only time out on every poll.
[[nodiscard]] tl::expected<void, Qdr450Error> check_device_name(canopen_client::Node& node);

// The device's rhythm and time-outs; tests shorten them.
struct Timing {
  std::chrono::milliseconds poll_period{100};
  std::chrono::milliseconds min_sleep{20};         // between two cycles, however late
  std::chrono::milliseconds response_timeout{50};  // of each polling read
  std::chrono::milliseconds heartbeat_limit{2000};
};

class Qdr450Device {
 public:
  // A device object around a node handle of the module; subscribes its two listeners of the
  // node's frames and sends nothing. Without `events` the default (logging) events are used.
  [[nodiscard]] static std::unique_ptr<Qdr450Device> create(std::shared_ptr<canopen_client::Node> node,
                                                            std::unique_ptr<DeviceEvents> events = nullptr,
                                                            Timing timing = {});
  // Reads the software version, then starts the polling and message threads.
  [[nodiscard]] static std::shared_ptr<Qdr450Device> start(std::unique_ptr<Qdr450Device> device);

  ~Qdr450Device();
  Qdr450Device(const Qdr450Device&) = delete;
  Qdr450Device& operator=(const Qdr450Device&) = delete;

  // ---- The cache; every group getter gives none until the first pass is complete ----
  [[nodiscard]] std::optional<Measures> measures() const;
  [[nodiscard]] std::optional<Control> control() const;
  [[nodiscard]] std::optional<Raw> raw() const;
  [[nodiscard]] std::optional<Inmediate> inmediate() const;
  [[nodiscard]] std::optional<Additional> additional() const;
  [[nodiscard]] std::optional<ConfigRecord> config() const;
  [[nodiscard]] std::optional<FactoryRecord> factory() const;
  // The bytes of 0x5003:00, none while empty.
  [[nodiscard]] std::optional<Bytes> firmware_version_string() const;
  // The bytes of 0x100A:00, none until read (or after a failed read).
  [[nodiscard]] std::optional<Bytes> version() const;
  [[nodiscard]] std::uint32_t serial() const noexcept { return serial_.load(); }
  [[nodiscard]] Alarms alarms() const { return alarms_.copy(); }
  [[nodiscard]] UpdateState update_state() const { return update_state_.copy(); }
  [[nodiscard]] bool initialized() const { return poller_.initialized(); }
  // Waits for the first pass; false when the time ran out first.
  [[nodiscard]] bool wait_initialized(std::chrono::milliseconds within) const;
  // When the module's last heartbeat came (the creation time until the first one).
  [[nodiscard]] std::chrono::steady_clock::time_point last_heartbeat() const { return messages_.last_heartbeat(); }

  [[nodiscard]] const std::shared_ptr<canopen_client::Node>& node() const noexcept { return node_; }
  [[nodiscard]] const Timing& timing() const noexcept { return timing_; }

  // ---- Operations on the caller's thread ----
  // The configuration / factory values read at once (after a write, or a calibration).
  void read_config();
  void read_factory();
  // One action command; a failure is logged and given as `CanOpen`.
  tl::expected<void, Qdr450Error> action(const Action& action);
  // Writes all values (words in address order) in one download, then reads the record again. A
  // write the module refused (an SDO abort) gives `InvalidConfig` with the names it lists at :05,
  // or `CanOpen` with the write's error when that list cannot be read or is empty; any other
  // failure (a time-out, a lost adapter) gives `CanOpen` at once. `NotAvailable`, with nothing
  // sent, while the record's values have not been read from the module: the values to write can
  // only have come from somewhere else, and a whole-record write of them would put zeros over the
  // serial, variant and calibration.
  tl::expected<void, Qdr450Error> write_config(std::span<const std::uint32_t, ConfigRecord::size> values);
  tl::expected<void, Qdr450Error> write_factory(std::span<const std::uint32_t, FactoryRecord::size> values);

  // ---- For the firmware update ----
  // Reads 0x100A:00 and reports a change through `on_version` (not the first read); a stop
  // request ends the read.
  void read_version(const std::stop_token& stop = {});
  // Holds the polling thread between two cycles for as long as the lock is held.
  [[nodiscard]] std::unique_lock<std::mutex> pause_polling() { return poller_.pause(); }
  // Forgets the firmware version string and makes the next cycle a first pass again.
  void restart_polling();
  // Stores the state, reports it and logs "Qdr update progress: {state}".
  void set_update_state(UpdateState state);
  // Moves to Erasing unless an update is under way; false (nothing changed) when one is.
  [[nodiscard]] bool begin_update();
  // Moves to Failed(text) for an image refused before anything was sent, unless an update is
  // under way; false (nothing changed) when one is.
  [[nodiscard]] bool refuse_update(std::string text);
  [[nodiscard]] DeviceEvents& events() noexcept { return *events_; }

 private:
  Qdr450Device(std::shared_ptr<canopen_client::Node> node, std::unique_ptr<DeviceEvents> events, Timing timing);

  device_common::Poller::Plan polling_plan();
  void read_identity(const std::stop_token& stop);
  void read_alarms(const std::stop_token& stop);
  void read_meas(const std::stop_token& stop);
  void read_control(const std::stop_token& stop);
  void read_raw(const std::stop_token& stop);
  void read_inmediate(const std::stop_token& stop);
  void read_additional(const std::stop_token& stop);
  void read_config_values(const std::stop_token& stop);
  void read_config_limits(const std::stop_token& stop);
  void read_factory_values(const std::stop_token& stop);
  void read_factory_limits(const std::stop_token& stop);
  device_common::MessageThread::Handlers message_handlers();
  void on_alarm_pdo(std::uint8_t id, bool active);
  template <typename T>
  std::optional<T> when_initialized(const device_common::Guarded<T>& group) const;
  bool move_update_state(const UpdateState& next);
  tl::expected<void, Qdr450Error> write_record(std::uint16_t index, std::span<const std::uint32_t> values,
                                               std::span<const Variable> variables);

  std::shared_ptr<canopen_client::Node> node_;
  std::unique_ptr<DeviceEvents> events_;
  const Timing timing_;
  canopen_client::Listener sdo_responses_;  // of the group reads, for the device's whole life

  device_common::Guarded<Measures> meas_;
  device_common::Guarded<Control> control_;
  device_common::Guarded<Raw> raw_;
  device_common::Guarded<Inmediate> inmediate_;
  device_common::Guarded<Additional> additional_;
  device_common::Guarded<ConfigRecord> config_;
  device_common::Guarded<FactoryRecord> factory_;
  device_common::Guarded<Alarms> alarms_;
  device_common::Guarded<UpdateState> update_state_;
  device_common::Guarded<Bytes> firmware_version_string_;
  device_common::Guarded<std::optional<Bytes>> version_;
  std::atomic<std::uint32_t> serial_{0xFFFFFFFF};

  device_common::GroupReader reader_;
  // The threads go first (they are declared last): nothing they use is gone before they end.
  device_common::MessageThread messages_;
  device_common::Poller poller_;
};

}  // namespace qdr450_canopen
