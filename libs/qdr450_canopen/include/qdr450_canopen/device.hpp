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
// The shell every device family shares (`device_common::DeviceShell`) holds the cache, the threads
// and the record writes; this class adds the module's identity reads, its actions and its update
// rules. Pages read the caches only; actions and record writes run one SDO transfer on the caller's
// thread (waiting for the polling thread's transfer under way). The threads hold no reference to
// the device: when its owner lets it go, the destructor stops both (the polling thread within the
// transfer under way, the message thread at once) and joins them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "canopen_client/node.hpp"
#include "device_common/device_name.hpp"
#include "device_common/device_shell.hpp"
#include "device_common/guarded.hpp"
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
using Timing = device_common::DeviceTiming;

// The single module as a device family: its records, tables, texts and errors.
struct Qdr450Family {
  using Events = DeviceEvents;
  using Error = Qdr450Error;
  using UpdateState = qdr450_canopen::UpdateState;
  using Measures = qdr450_canopen::Measures;
  using Control = qdr450_canopen::Control;
  using Raw = qdr450_canopen::Raw;
  using Inmediate = qdr450_canopen::Inmediate;
  using Additional = qdr450_canopen::Additional;
  using ConfigRecord = qdr450_canopen::ConfigRecord;
  using FactoryRecord = qdr450_canopen::FactoryRecord;
  using Alarms = qdr450_canopen::Alarms;

  static constexpr device_common::DeviceTargets targets{
      "qdr450_canopen",          "qdr450_canopen::sdo",    "qdr450_canopen::pdo",
      "qdr450_canopen::heartbeat", "qdr450_canopen::alarms", "qdr450_canopen::update"};
  static constexpr const auto& measures_fields = qdr450_canopen::measures_fields;
  static constexpr const auto& control_fields = qdr450_canopen::control_fields;
  static constexpr const auto& raw_fields = qdr450_canopen::raw_fields;
  static constexpr const auto& inmediate_fields = qdr450_canopen::inmediate_fields;
  static constexpr const auto& additional_fields = qdr450_canopen::additional_fields;
  static constexpr const auto& alarm_names = qdr450_canopen::alarm_names;
  static constexpr const auto& config_variables = qdr450_canopen::config_variables;
  static constexpr const auto& factory_variables = qdr450_canopen::factory_variables;
  // A refused variable's number minus this is its address, in both records.
  static constexpr std::uint32_t config_refused_offset = 2;
  static constexpr std::uint32_t factory_refused_offset = 2;
  static constexpr auto refusal_list_failure = device_common::RefusalListFailure::WriteError;
  static constexpr auto absent_limit = device_common::AbsentLimit::Clears;
  // `meas` every cycle (100 ms), the other measure groups every 4th, values and alarms every
  // 10th, limits every 50th.
  static constexpr device_common::PollSlot rotation[] = {
      {1, 0, device_common::GroupRead::Meas},           {4, 0, device_common::GroupRead::Control},
      {4, 1, device_common::GroupRead::Raw},            {4, 2, device_common::GroupRead::Inmediate},
      {4, 3, device_common::GroupRead::Additional},     {10, 3, device_common::GroupRead::ConfigValues},
      {10, 7, device_common::GroupRead::FactoryValues}, {10, 9, device_common::GroupRead::Alarms},
      {50, 25, device_common::GroupRead::ConfigLimits}, {50, 49, device_common::GroupRead::FactoryLimits}};
  static constexpr const char* update_progress = "Qdr update progress: ";

  // What the module's device object caches beyond the shared groups.
  struct Extra {
    device_common::Guarded<Bytes> firmware_version_string;  // 0x5003:00, empty until read
    device_common::Guarded<std::optional<Bytes>> version;   // 0x100A:00
  };
  static void forget_identity(Extra& extra) { extra.firmware_version_string.set({}); }

  // A text line of the module, or a notice of the library (code 0).
  static void notify(Events& events, const std::string& text) { events.on_text(text, 0); }
  // The words as they are, in address order.
  [[nodiscard]] static Bytes record_payload(std::span<const std::uint32_t> values);
  [[nodiscard]] static Qdr450Error transfer_error(canopen_client::ClientError error) {
    return Qdr450Error{Qdr450Error::CanOpen{std::move(error)}};
  }
  [[nodiscard]] static Qdr450Error invalid_config(std::vector<std::string> names) {
    return Qdr450Error{Qdr450Error::InvalidConfig{std::move(names)}};
  }
  [[nodiscard]] static Qdr450Error not_read() { return Qdr450Error{Qdr450Error::NotAvailable{}}; }
};

class Qdr450Device final : public device_common::DeviceShell<Qdr450Device, Qdr450Family> {
 public:
  // A device object around a node handle of the module; subscribes its two listeners of the
  // node's frames and sends nothing. Without `events` the default (logging) events are used.
  [[nodiscard]] static std::unique_ptr<Qdr450Device> create(std::shared_ptr<canopen_client::Node> node,
                                                            std::unique_ptr<DeviceEvents> events = nullptr,
                                                            Timing timing = {});
  // Reads the software version, then starts the polling and message threads.
  [[nodiscard]] static std::shared_ptr<Qdr450Device> start(std::unique_ptr<Qdr450Device> device);

  ~Qdr450Device() { stop_threads(); }

  // The bytes of 0x5003:00, none while empty.
  [[nodiscard]] std::optional<Bytes> firmware_version_string() const;
  // The bytes of 0x100A:00, none until read (or after a failed read).
  [[nodiscard]] std::optional<Bytes> version() const { return extra_.version.copy(); }

  // One action command; a failure is logged and given as `CanOpen`.
  tl::expected<void, Qdr450Error> action(const Action& action);

  // ---- For the firmware update ----
  // Reads 0x100A:00 and reports a change through `on_version` (not the first read); a stop
  // request ends the read.
  void read_version(const std::stop_token& stop = {});
  // Moves to Erasing unless an update is under way; false (nothing changed) when one is.
  [[nodiscard]] bool begin_update();
  // Moves to Failed(text) for an image refused before anything was sent, unless an update is
  // under way; false (nothing changed) when one is.
  [[nodiscard]] bool refuse_update(std::string text);

 private:
  friend class device_common::DeviceShell<Qdr450Device, Qdr450Family>;
  Qdr450Device(std::shared_ptr<canopen_client::Node> node, std::unique_ptr<DeviceEvents> events, Timing timing)
      : DeviceShell(std::move(node), std::move(events), timing) {}

  // The first pass's identity: the firmware version string, then the serial number.
  void read_identity(const std::stop_token& stop);
  bool move_update_state(const UpdateState& next);
};

}  // namespace qdr450_canopen
