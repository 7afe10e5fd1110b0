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
#include "device_common/standard_layout.hpp"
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

// The single module as a device family: its tables, texts and errors on the standard layout.
struct Qdr450Family {
  using Events = DeviceEvents;
  using Error = Qdr450Error;
  using UpdateState = qdr450_canopen::UpdateState;
  static constexpr auto targets =
      device_common::library_targets<"qdr450_canopen", "peltagui::devices::qdr450::qdr450_can">;
  static constexpr auto groups = device_common::standard_groups<Events>(measures_fields, control_fields, raw_fields,
                                                                        inmediate_fields, additional_fields);
  static constexpr auto group_keys = device_common::standard_group_keys("raw");
  // The records' variables by address (the records file names values by them).
  static constexpr const auto& config_variables = qdr450_canopen::config_variables;
  static constexpr const auto& factory_variables = qdr450_canopen::factory_variables;
  // A refused variable's number minus 2 is its address, in both records; an absent limit clears
  // the one stored.
  static constexpr auto records = device_common::standard_records<Events>(
      config_variables, 2, factory_variables, 2, device_common::AbsentLimit::Clears);
  static constexpr auto rotation = device_common::standard_rotation;
  static constexpr const auto& alarm_names = qdr450_canopen::alarm_names;
  static constexpr auto refusal_list_failure = device_common::RefusalListFailure::WriteError;
  static constexpr const char* update_progress = "Qdr update progress: ";
  [[nodiscard]] static bool may_start(const UpdateState& state) noexcept { return !in_progress(state); }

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
};

class Qdr450Device final : public device_common::StandardDevice<Qdr450Device, Qdr450Family> {
 public:
  ~Qdr450Device() { stop_threads(); }

  // The bytes of 0x5003:00, none while empty.
  [[nodiscard]] std::optional<Bytes> firmware_version_string() const;
  // The bytes of 0x100A:00, none until read (or after a failed read).
  [[nodiscard]] std::optional<Bytes> version() const { return extra_.version.copy(); }

  // One action command; a failure is logged and given as `CanOpen`.
  tl::expected<void, Qdr450Error> action(const Action& action);

  // For the firmware update: reads 0x100A:00 and reports a change through `on_version` (not the
  // first read); a stop request ends the read.
  void read_version(const std::stop_token& stop = {});

 private:
  friend class device_common::DeviceShell<Qdr450Device, Qdr450Family>;
  using StandardDevice::StandardDevice;

  // Before the threads start (`start`): the software version.
  void on_start() { read_version(); }
  // The first pass's identity: the firmware version string, then the serial number.
  void read_identity(const std::stop_token& stop);
};

}  // namespace qdr450_canopen
