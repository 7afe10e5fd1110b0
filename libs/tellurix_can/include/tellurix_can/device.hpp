#pragma once

// The model of one device of the second family on the bus. It holds a node handle for the
// device's node id, caches everything the device publishes, and keeps the cache fresh with two
// threads:
//
// - the polling thread reads by SDO: a first pass (identity text, serial, software version, every
//   group), then every `poll_period` `meas` twice (at the start and at the end of the cycle) and
//   one of control/adc/inmediate/additional (cycle mod 4), configuration values, factory values
//   and alarms once per 10 cycles, the limits once per 50 cycles;
// - the message thread decodes status PDOs, acknowledges alarm and event PDOs, cuts the text
//   stream into lines and starts the device (NMT StartNode) whenever its heartbeat reports another
//   state than Operational.
//
//   auto node = canopen_client::Node::create(bus, {canopen_client::NodeSelector::Inquire{}});
//   auto device = tellurix_can::TellurixDevice::start(tellurix_can::TellurixDevice::create(*node));
//   if (auto m = device->measures()) show(*m);          // none until the first pass is complete
//   device->action({tellurix_can::Action::DeviceStart{}});
//
// Pages read the caches only; actions, record writes and the unlock run their SDO transfers on the
// caller's thread (waiting for the polling thread's transfer under way). The threads hold no
// reference to the device: when its last owner lets it go, the destructor stops both and joins
// them, so no frame is sent for the device after that.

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
#include "device_common/group_reader.hpp"
#include "device_common/guarded.hpp"
#include "device_common/message_thread.hpp"
#include "device_common/poller.hpp"
#include "tellurix_can/action.hpp"
#include "tellurix_can/error.hpp"
#include "tellurix_can/events.hpp"
#include "tellurix_can/records.hpp"

namespace tellurix_can {

using Bytes = std::vector<std::uint8_t>;

// `DeviceIsNotTellurix` when the node names itself (0x1008:00) as a device known to be of another
// kind (the single power module, the demo mode's generic nodes); every other node passes,
// including one that does not answer. Not a comparison with this family's own name: no name at
// 0x1008 is fixed for it, so devices in the field may give any text there, or none.
[[nodiscard]] tl::expected<void, TellurixError> check_device_name(canopen_client::Node& node);

// The device's rhythm and time-outs; tests shorten them.
struct Timing {
  std::chrono::milliseconds poll_period{100};
  std::chrono::milliseconds min_sleep{20};         // between two cycles, however late
  std::chrono::milliseconds response_timeout{50};  // of each polling read but the identity text
  std::chrono::milliseconds heartbeat_limit{2000};
};

class TellurixDevice {
 public:
  // A device object around a node handle of the device; subscribes its two listeners of the
  // node's frames and sends nothing. Without `events` the default (logging) events are used.
  [[nodiscard]] static std::unique_ptr<TellurixDevice> create(std::shared_ptr<canopen_client::Node> node,
                                                              std::unique_ptr<TellurixEvents> events = nullptr,
                                                              Timing timing = {});
  // Starts the polling and message threads.
  [[nodiscard]] static std::shared_ptr<TellurixDevice> start(std::unique_ptr<TellurixDevice> device);

  ~TellurixDevice();
  TellurixDevice(const TellurixDevice&) = delete;
  TellurixDevice& operator=(const TellurixDevice&) = delete;

  // ---- The cache; every group getter gives none until the first pass is complete ----
  [[nodiscard]] std::optional<Measures> measures() const;
  [[nodiscard]] std::optional<Control> control() const;
  [[nodiscard]] std::optional<Raw> raw() const;
  [[nodiscard]] std::optional<Inmediate> inmediate() const;
  [[nodiscard]] std::optional<Additional> additional() const;
  [[nodiscard]] std::optional<ConfigRecord> config() const;
  [[nodiscard]] std::optional<FactoryRecord> factory() const;
  // The identity text of 0xB003:00; empty until read, or when the device has none.
  [[nodiscard]] std::string app_id() const { return app_id_.copy(); }
  // The bytes of 0x100A:00; empty until read.
  [[nodiscard]] Bytes version() const { return version_.copy(); }
  [[nodiscard]] std::uint32_t serial() const noexcept { return serial_.load(); }
  [[nodiscard]] Alarms alarms() const { return alarms_.copy(); }
  // The last status PDO; none until one came.
  [[nodiscard]] std::optional<PdoStatus> status() const { return status_.copy(); }
  [[nodiscard]] UpdateState update_state() const { return update_state_.copy(); }
  [[nodiscard]] bool initialized() const { return poller_.initialized(); }
  // Waits for the first pass; false when the time ran out first.
  [[nodiscard]] bool wait_initialized(std::chrono::milliseconds within) const;
  // When the device's last heartbeat came (the creation time until the first one).
  [[nodiscard]] std::chrono::steady_clock::time_point last_heartbeat() const { return messages_.last_heartbeat(); }

  [[nodiscard]] const std::shared_ptr<canopen_client::Node>& node() const noexcept { return node_; }
  // The node handle's SDO time-out: identity text, actions, writes, unlock, update transfers.
  [[nodiscard]] std::chrono::milliseconds sdo_timeout() const noexcept { return node_->timeout(); }
  [[nodiscard]] const Timing& timing() const noexcept { return timing_; }

  // ---- Operations on the caller's thread ----
  // The configuration / factory values read at once.
  void read_config();
  void read_factory();
  // One action command, written as it is encoded; nothing is logged.
  tl::expected<void, TellurixError> action(const Action& action);
  // Writes all values (words in address order) in one download (01 00 01 00, count, values), then
  // reads the record again. A write the device refused (an SDO abort) gives `InvalidConfig` with
  // the names it lists at :05, or `CanError` when that list cannot be read (or is empty: then the
  // write's own error); any other failure (a time-out, a lost adapter) gives the write's
  // `CanError` at once. `RecordNotRead`, with nothing sent, while the record's values have not
  // been read from the device: the values to write can only have come from somewhere else, and a
  // whole-record write of them would put zeros over the serial, variant and calibration.
  tl::expected<void, TellurixError> write_config(std::span<const std::uint32_t, ConfigRecord::size> values);
  tl::expected<void, TellurixError> write_factory(std::span<const std::uint32_t, FactoryRecord::size> values);
  // Reads the 12-byte challenge of 0x3005:01 and writes the 26-byte answer; `VerifError` for a
  // challenge of another length (nothing is written then).
  tl::expected<void, TellurixError> unlock_verification();

  // ---- For the firmware update ----
  // Holds the polling thread between two cycles for as long as the lock is held.
  [[nodiscard]] std::unique_lock<std::mutex> pause_polling() { return poller_.pause(); }
  // Forgets the identity text and makes the next cycle a first pass again.
  void restart_polling();
  // Logs "Tellurix update progress: {state}", stores the state and reports it.
  void set_update_state(UpdateState state);
  // Moves to Initiated (without a report) when no update is under way; otherwise gives the state
  // that refused it and changes nothing.
  [[nodiscard]] std::optional<UpdateState> begin_update();
  // Moves to Failed(text) (logged and reported as every change) for an image refused before
  // anything was sent, unless an update is under way: then gives that state, changing nothing.
  [[nodiscard]] std::optional<UpdateState> refuse_update(std::string text);
  [[nodiscard]] TellurixEvents& events() noexcept { return *events_; }

 private:
  TellurixDevice(std::shared_ptr<canopen_client::Node> node, std::unique_ptr<TellurixEvents> events, Timing timing);

  device_common::Poller::Plan polling_plan();
  void read_identity(const std::stop_token& stop);
  void read_app_id(const std::stop_token& stop);
  void read_serial(const std::stop_token& stop);
  void read_version(const std::stop_token& stop);
  void read_alarms(const std::stop_token& stop);
  void read_meas(const std::stop_token& stop);
  void read_control(const std::stop_token& stop);
  void read_adc(const std::stop_token& stop);
  void read_inmediate(const std::stop_token& stop);
  void read_additional(const std::stop_token& stop);
  void read_config_values(const std::stop_token& stop);
  void read_config_limits(const std::stop_token& stop);
  void read_factory_values(const std::stop_token& stop);
  void read_factory_limits(const std::stop_token& stop);
  device_common::MessageThread::Handlers message_handlers();
  void on_alarm_pdo(std::uint8_t id, bool active);
  void on_node_message(const canopen::NodeMessage& message);
  template <typename T>
  std::optional<T> when_initialized(const device_common::Guarded<T>& group) const;
  tl::expected<void, TellurixError> write_record(std::uint16_t index, std::span<const std::uint32_t> values,
                                                 std::span<const Variable> variables, std::uint32_t refused_offset);

  std::shared_ptr<canopen_client::Node> node_;
  std::unique_ptr<TellurixEvents> events_;
  const Timing timing_;
  canopen_client::Listener sdo_responses_;  // of the polling reads, for the device's whole life

  device_common::Guarded<Measures> meas_;
  device_common::Guarded<Control> control_;
  device_common::Guarded<Raw> adc_;
  device_common::Guarded<Inmediate> inmediate_;
  device_common::Guarded<Additional> additional_;
  device_common::Guarded<ConfigRecord> config_;
  device_common::Guarded<FactoryRecord> factory_;
  device_common::Guarded<Alarms> alarms_;
  device_common::Guarded<std::optional<PdoStatus>> status_;
  device_common::Guarded<UpdateState> update_state_;
  device_common::Guarded<std::string> app_id_;
  device_common::Guarded<Bytes> version_;
  std::atomic<std::uint32_t> serial_{0xFFFFFFFF};

  device_common::GroupReader reader_;
  // The threads go first (they are declared last): nothing they use is gone before they end.
  device_common::MessageThread messages_;
  device_common::Poller poller_;
};

}  // namespace tellurix_can
