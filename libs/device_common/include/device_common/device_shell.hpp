#pragma once

// The part of a device object that every device family shares: the node handle and its events,
// the polling thread with its groups and their cache, the message thread, the record reads and
// whole-record writes with the device's refusal list, and the update state. A family is a traits
// struct (its records, tables, texts, log targets and error constructors) and a class derived
// from `DeviceShell<Itself, Traits>` that adds what is really its own (identity reads, actions,
// unlocks, the rule of when an update may start).
//
//   struct MyFamily {                      // see the members used below
//     using Events = MyEvents; using Error = MyError; using UpdateState = MyUpdateState;
//     using Measures = ...; ...; using ConfigRecord = device_common::EntryRecord<16>; ...
//     static constexpr Targets targets{"my_lib", "my_lib::sdo", ...};
//     ...
//   };
//   class MyDevice final : public device_common::DeviceShell<MyDevice, MyFamily> { ... };
//
// The derived class holds no data of its own: the family's extra cache lives in the shell
// (`Family::Extra`), so that the threads, which call into the derived class, never outlive
// anything they touch. Its destructor calls `stop_threads()` first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "canopen_client/bus.hpp"
#include "canopen_client/node.hpp"
#include "device_common/alarms.hpp"
#include "device_common/group_reader.hpp"
#include "device_common/guarded.hpp"
#include "device_common/message_thread.hpp"
#include "device_common/poller.hpp"
#include "device_common/records.hpp"
#include "logging/log.hpp"

namespace device_common {

// The device's rhythm and time-outs; tests shorten them.
struct DeviceTiming {
  std::chrono::milliseconds poll_period{100};
  std::chrono::milliseconds min_sleep{20};         // between two cycles, however late
  std::chrono::milliseconds response_timeout{50};  // of each polling read
  std::chrono::milliseconds heartbeat_limit{2000};
};

// Log targets of a family's modules.
struct DeviceTargets {
  const char* lib;
  const char* sdo;
  const char* pdo;
  const char* heartbeat;
  const char* alarms;
  const char* update;
};

// The reads a polling cycle can make.
enum class GroupRead : std::uint8_t {
  Meas,
  Control,
  Raw,
  Inmediate,
  Additional,
  ConfigValues,
  ConfigLimits,
  FactoryValues,
  FactoryLimits,
  Alarms
};
struct PollSlot {
  unsigned modulus = 1;
  unsigned remainder = 0;
  GroupRead read = GroupRead::Meas;
};

// Where the records live on every device of the tool: measures groups at 0x3000:01..05, the
// configuration at 0x3001, the factory data at 0x3002 (values :01, minimums :02, maximums :03,
// defaults :04, refused variables :05), the alarm states at 0x3003, the serial number at 0x2001.
inline constexpr std::uint16_t measures_index = 0x3000;
inline constexpr std::uint16_t config_index = 0x3001;
inline constexpr std::uint16_t factory_index = 0x3002;
inline constexpr std::uint16_t alarms_index = 0x3003;
inline constexpr std::uint16_t serial_index = 0x2001;

// What a failed read of a refusal list gives: the write's own error, or the read's.
enum class RefusalListFailure : std::uint8_t { WriteError, ReadError };

template <typename Derived, typename Family>
class DeviceShell {
 public:
  using Events = typename Family::Events;
  using Error = typename Family::Error;
  using UpdateState = typename Family::UpdateState;
  using Measures = typename Family::Measures;
  using Control = typename Family::Control;
  using Raw = typename Family::Raw;
  using Inmediate = typename Family::Inmediate;
  using Additional = typename Family::Additional;
  using ConfigRecord = typename Family::ConfigRecord;
  using FactoryRecord = typename Family::FactoryRecord;
  using Alarms = typename Family::Alarms;

  DeviceShell(const DeviceShell&) = delete;
  DeviceShell& operator=(const DeviceShell&) = delete;

  // ---- The cache; every group getter gives none until the first pass is complete ----
  [[nodiscard]] std::optional<Measures> measures() const { return when_initialized(meas_); }
  [[nodiscard]] std::optional<Control> control() const { return when_initialized(control_); }
  [[nodiscard]] std::optional<Raw> raw() const { return when_initialized(raw_); }
  [[nodiscard]] std::optional<Inmediate> inmediate() const { return when_initialized(inmediate_); }
  [[nodiscard]] std::optional<Additional> additional() const { return when_initialized(additional_); }
  [[nodiscard]] std::optional<ConfigRecord> config() const { return when_initialized(config_); }
  [[nodiscard]] std::optional<FactoryRecord> factory() const { return when_initialized(factory_); }
  [[nodiscard]] std::uint32_t serial() const noexcept { return serial_.load(); }
  [[nodiscard]] Alarms alarms() const { return alarms_.copy(); }
  [[nodiscard]] UpdateState update_state() const { return update_state_.copy(); }
  [[nodiscard]] bool initialized() const { return poller_.initialized(); }
  // Waits for the first pass; false when the time ran out first.
  [[nodiscard]] bool wait_initialized(std::chrono::milliseconds within) const { return poller_.wait_initialized(within); }
  // When the device's last heartbeat came (the creation time until the first one).
  [[nodiscard]] std::chrono::steady_clock::time_point last_heartbeat() const { return messages_.last_heartbeat(); }

  [[nodiscard]] const std::shared_ptr<canopen_client::Node>& node() const noexcept { return node_; }
  [[nodiscard]] const DeviceTiming& timing() const noexcept { return timing_; }
  [[nodiscard]] Events& events() noexcept { return *events_; }

  // ---- Operations on the caller's thread ----
  // The configuration / factory values read at once (after a write, or a calibration).
  void read_config() { read_config_values({}); }
  void read_factory() { read_factory_values({}); }

  // Writes all values (words in address order, framed as the family frames a record) in one
  // download, then reads the record again. A write the device refused (an SDO abort) gives
  // `InvalidConfig` with the names it lists at :05, or the family's transfer error when that list
  // cannot be read or is empty; any other failure (a time-out, a lost adapter) gives the write's
  // error at once: a list the device still holds would be an earlier write's. Nothing is sent
  // while the record's values have not been read from the device (the family's "not read"
  // error): the values to write can only have come from somewhere else, and a whole-record write
  // of them would put zeros over the serial, variant and calibration.
  tl::expected<void, Error> write_config(std::span<const std::uint32_t, ConfigRecord::size> values) {
    if (!config_.copy().values_read) return tl::unexpected(Family::not_read());
    auto written = write_record(config_index, values, Family::config_variables, Family::config_refused_offset);
    if (written) read_config();
    return written;
  }
  tl::expected<void, Error> write_factory(std::span<const std::uint32_t, FactoryRecord::size> values) {
    if (!factory_.copy().values_read) return tl::unexpected(Family::not_read());
    auto written = write_record(factory_index, values, Family::factory_variables, Family::factory_refused_offset);
    if (written) read_factory();
    return written;
  }

  // ---- For the firmware update ----
  // Holds the polling thread between two cycles for as long as the lock is held.
  [[nodiscard]] std::unique_lock<std::mutex> pause_polling() { return poller_.pause(); }
  // Forgets the family's identity text and makes the next cycle a first pass again.
  void restart_polling() {
    Family::forget_identity(extra_);
    poller_.reset();
  }
  // Logs "{progress}{state}" at debug level, stores the state and reports it.
  void set_update_state(UpdateState state) {
    LOG_DEBUG(Family::targets.update, "{}{}", Family::update_progress, state);
    update_state_.set(state);
    events_->on_update_state(state);
  }

 protected:
  DeviceShell(std::shared_ptr<canopen_client::Node> node, std::unique_ptr<Events> events, DeviceTiming timing)
      : node_(std::move(node)),
        events_(events ? std::move(events) : std::make_unique<Events>()),
        timing_(timing),
        // Only the device's own frames: a rack puts two dozen devices on one bus.
        sdo_responses_(node_->bus()->subscribe(canopen_client::accept_node(node_->node_id()))),
        reader_(*node_, sdo_responses_, timing_.response_timeout, Family::targets.sdo),
        messages_(node_->bus(), node_->bus()->subscribe(canopen_client::accept_node(node_->node_id())),
                  {.node_id = node_->node_id(),
                   .heartbeat_limit = timing_.heartbeat_limit,
                   .pdo_target = Family::targets.pdo,
                   .heartbeat_target = Family::targets.heartbeat}),
        poller_(Family::targets.sdo, {timing_.poll_period, timing_.min_sleep}) {}

  ~DeviceShell() { stop_threads(); }

  // Starts the message and polling threads. They get the object itself, never a shared
  // reference: only owners keep it alive.
  void start_threads() {
    messages_.start(message_handlers());
    poller_.start(polling_plan(), [this] { Family::notify(*events_, "Stop SDO processing"); });
  }
  // Both at once, then waits for both: the message thread ends at once, the polling thread after
  // the transfer under way. The derived class calls it first in its destructor.
  void stop_threads() {
    messages_.request_stop();
    poller_.request_stop();
    messages_.stop();
    poller_.stop();
  }

  // The serial number (0x2001:00), reported and logged when it changed.
  void read_serial(const std::stop_token& stop) {
    auto serial = reader_.read<std::uint32_t>(serial_index, 0, stop);
    if (!serial) return reader_.log_failure("Couln't read serial ", serial.error());
    if (serial_.exchange(*serial) != *serial) {
      events_->on_serial(*serial);
      LOG_INFO(Family::targets.sdo, "Serial number {}", *serial);
    }
  }

  // What a family does with the messages of its device that the message thread does not handle
  // itself (a status PDO, say); a family that has such messages hides this.
  void on_node_message(const canopen::NodeMessage& /*message*/) {}

  Derived& derived() noexcept { return static_cast<Derived&>(*this); }

  std::shared_ptr<canopen_client::Node> node_;
  std::unique_ptr<Events> events_;
  const DeviceTiming timing_;
  canopen_client::Listener sdo_responses_;  // of the group reads, for the device's whole life

  Guarded<Measures> meas_;
  Guarded<Control> control_;
  Guarded<Raw> raw_;
  Guarded<Inmediate> inmediate_;
  Guarded<Additional> additional_;
  Guarded<ConfigRecord> config_;
  Guarded<FactoryRecord> factory_;
  Guarded<Alarms> alarms_;
  Guarded<UpdateState> update_state_;
  typename Family::Extra extra_;  // the family's own cache
  std::atomic<std::uint32_t> serial_{0xFFFFFFFF};

  GroupReader reader_;
  // The threads go first (they are declared last): nothing they use is gone before they end.
  MessageThread messages_;
  Poller poller_;

 private:
  static constexpr std::string_view failure = "Couln't read ";

  template <typename T>
  std::optional<T> when_initialized(const Guarded<T>& group) const {
    if (!poller_.initialized()) return std::nullopt;
    return group.copy();
  }

  Poller::Plan polling_plan() {
    const auto read = [this](GroupRead group) { return [this, group](std::stop_token stop) { run(group, stop); }; };
    Poller::Plan plan{.identity = [this](std::stop_token stop) { derived().read_identity(stop); }, .first_pass = {}, .rotation = {}};
    for (const auto group : {GroupRead::Alarms, GroupRead::Meas, GroupRead::Control, GroupRead::Raw, GroupRead::Inmediate,
                             GroupRead::Additional, GroupRead::ConfigLimits, GroupRead::ConfigValues,
                             GroupRead::FactoryLimits, GroupRead::FactoryValues})
      plan.first_pass.push_back(read(group));
    for (const auto& slot : Family::rotation) plan.rotation.push_back({slot.modulus, slot.remainder, read(slot.read)});
    return plan;
  }

  void run(GroupRead group, const std::stop_token& stop) {
    switch (group) {
      case GroupRead::Meas:
        if (auto copy = reader_.read_record(measures_index, 1, meas_, Family::measures_fields, "measures", failure, stop))
          events_->on_measures(*copy);
        return;
      case GroupRead::Control:
        if (auto copy = reader_.read_record(measures_index, 2, control_, Family::control_fields, "control", failure, stop))
          events_->on_control(*copy);
        return;
      case GroupRead::Raw:
        if (auto copy = reader_.read_record(measures_index, 3, raw_, Family::raw_fields, "raw", failure, stop))
          events_->on_raw(*copy);
        return;
      case GroupRead::Inmediate:
        if (auto copy = reader_.read_record(measures_index, 4, inmediate_, Family::inmediate_fields, "inmediate", failure, stop))
          events_->on_inmediate(*copy);
        return;
      case GroupRead::Additional:
        if (auto copy = reader_.read_record(measures_index, 5, additional_, Family::additional_fields, "additional", failure, stop))
          events_->on_additional(*copy);
        return;
      case GroupRead::ConfigValues:
        return read_config_values(stop);
      case GroupRead::ConfigLimits:
        return reader_.read_limits(config_object(), config_, stop);
      case GroupRead::FactoryValues:
        return read_factory_values(stop);
      case GroupRead::FactoryLimits:
        return reader_.read_limits(factory_object(), factory_, stop);
      case GroupRead::Alarms:
        return read_alarms(stop);
    }
  }

  void read_config_values(const std::stop_token& stop) {
    if (auto copy = reader_.read_values(config_object(), config_, stop)) events_->on_config(*copy);
  }
  void read_factory_values(const std::stop_token& stop) {
    if (auto copy = reader_.read_values(factory_object(), factory_, stop)) events_->on_factory(*copy);
  }

  void read_alarms(const std::stop_token& stop) {
    auto states = reader_.read<std::vector<std::uint8_t>>(alarms_index, 0, stop);
    if (!states) return reader_.log_failure("Couln't read alarms ", states.error());
    const auto copy = alarms_.update([&](Alarms& alarms) {
      update_alarms(alarms, Family::alarm_names, *states, Family::targets.alarms);
      return alarms;
    });
    events_->on_alarms(copy);
  }

  static EntryObject config_object() {
    return {.index = config_index,
            .value_group = "config val",
            .min_group = "config min",
            .max_group = "config max",
            .default_group = "config def",
            .value_failure = failure,
            .min_failure = "Couln't read min ",
            .max_failure = "Couln't read max ",
            .default_failure = "Couln't read default ",
            .absent = Family::absent_limit};
  }
  static EntryObject factory_object() {
    return {.index = factory_index,
            .value_group = "factory val",
            .min_group = "factory min",
            .max_group = "factory max",
            .default_group = "factory def",
            .value_failure = "Couln't read version ",
            .min_failure = "Couln't read version ",
            .max_failure = "Couln't read version ",
            .default_failure = "Couln't read version ",
            .absent = Family::absent_limit};
  }

  MessageThread::Handlers message_handlers() {
    return {
        .alarm = [this](std::uint8_t id, bool active) { on_alarm_pdo(id, active); },
        .event = [this](std::uint8_t code) { events_->on_event(code); },
        .text = [this](const std::string& line) { Family::notify(*events_, line); },
        .other = [this](const canopen::NodeMessage& message) { derived().on_node_message(message); },
        .stopped = [this] { Family::notify(*events_, "Stop PDO NMT processing"); },
    };
  }

  void on_alarm_pdo(std::uint8_t id, bool active) {
    const auto copy = alarms_.update([&](Alarms& alarms) {
      update_alarm(alarms, Family::alarm_names, id, active, Family::targets.alarms);
      return alarms;
    });
    events_->on_alarm(copy, id, active);
  }

  tl::expected<void, Error> write_record(std::uint16_t index, std::span<const std::uint32_t> values,
                                         std::span<const Variable> variables, std::uint32_t refused_offset) {
    auto written = node_->write(index, 1, Family::record_payload(values), node_->timeout());
    if (written) return {};
    if (!refused_by_device(written.error())) return tl::unexpected(Family::transfer_error(std::move(written.error())));
    // The device lists what it refused; with an empty list the write's own error stands.
    auto refused = node_->read_as<std::vector<std::uint32_t>>(index, 5, node_->timeout());
    if (!refused) {
      if (Family::refusal_list_failure == RefusalListFailure::ReadError)
        return tl::unexpected(Family::transfer_error(std::move(refused.error())));
      return tl::unexpected(Family::transfer_error(std::move(written.error())));
    }
    if (refused->empty()) return tl::unexpected(Family::transfer_error(std::move(written.error())));
    return tl::unexpected(Family::invalid_config(refused_names(variables, *refused, refused_offset)));
  }
};

}  // namespace device_common
