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
// The shell every device family shares (`device_common::DeviceShell`) holds the cache, the threads
// and the record writes; this class adds the identity reads, the status PDO, the actions, the
// verification unlock and the update rules of the family. Pages read the caches only; actions, record writes and the unlock run their SDO transfers on the
// caller's thread (waiting for the polling thread's transfer under way). The threads hold no
// reference to the device: when its last owner lets it go, the destructor stops both and joins
// them, so no frame is sent for the device after that.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "canopen_client/node.hpp"
#include "device_common/device_shell.hpp"
#include "device_common/guarded.hpp"
#include "device_common/standard_layout.hpp"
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
using Timing = device_common::DeviceTiming;

// The second family as a device family: its tables, texts and errors on the standard layout.
struct TellurixFamily {
  using Events = TellurixEvents;
  using Error = TellurixError;
  using UpdateState = tellurix_can::UpdateState;
  static constexpr auto targets =
      device_common::library_targets<"tellurix_can", "peltagui::devices::tellurix::tellurix_can">;
  static constexpr auto groups = device_common::standard_groups<Events>(measures_fields, control_fields, raw_fields,
                                                                        inmediate_fields, additional_fields);
  static constexpr auto group_keys = device_common::standard_group_keys("adc");
  // The records' variables by address (the records file names values by them).
  static constexpr const auto& config_variables = tellurix_can::config_variables;
  static constexpr const auto& factory_variables = tellurix_can::factory_variables;
  // A limit is set only where the device gives one.
  static constexpr auto records =
      device_common::standard_records<Events>(config_variables, config_refused_offset, factory_variables,
                                              factory_refused_offset, device_common::AbsentLimit::Keeps);
  // The standard rotation, and `meas` once more at the end of every cycle.
  static constexpr auto rotation = device_common::with_slot(
      device_common::standard_rotation, {1, 0, device_common::poll::group(device_common::standard::meas)});
  static constexpr const auto& alarm_names = tellurix_can::alarm_names;
  static constexpr auto refusal_list_failure = device_common::RefusalListFailure::ReadError;
  static constexpr const char* update_progress = "Tellurix update progress: ";
  [[nodiscard]] static bool may_start(const UpdateState& state) noexcept { return tellurix_can::may_start(state); }

  // What the device object caches beyond the shared groups.
  struct Extra {
    device_common::Guarded<std::string> app_id;               // 0xB003:00, empty until read or when absent
    device_common::Guarded<Bytes> version;                    // 0x100A:00, empty until read
    device_common::Guarded<std::optional<PdoStatus>> status;  // the last status PDO
  };
  static void forget_identity(Extra& extra) { extra.app_id.set({}); }

  // A text line from the device or a notice of the library.
  static void notify(Events& events, const std::string& text) { events.on_text(text); }
  // 01 00 01 00, the number of values, then the values.
  [[nodiscard]] static Bytes record_payload(std::span<const std::uint32_t> values);
};

class TellurixDevice final : public device_common::StandardDevice<TellurixDevice, TellurixFamily> {
 public:
  ~TellurixDevice() { stop_threads(); }

  // The identity text of 0xB003:00; empty until read, or when the device has none.
  [[nodiscard]] std::string app_id() const { return extra_.app_id.copy(); }
  // The bytes of 0x100A:00; empty until read.
  [[nodiscard]] Bytes version() const { return extra_.version.copy(); }
  // The last status PDO; none until one came.
  [[nodiscard]] std::optional<PdoStatus> status() const { return extra_.status.copy(); }
  // The node handle's SDO time-out: identity text, actions, writes, unlock, update transfers.
  [[nodiscard]] std::chrono::milliseconds sdo_timeout() const noexcept { return node_->timeout(); }

  // One action command, written as it is encoded; nothing is logged.
  tl::expected<void, TellurixError> action(const Action& action);
  // Reads the 12-byte challenge of 0x3005:01 and writes the 26-byte answer; `VerifError` for a
  // challenge of another length (nothing is written then).
  tl::expected<void, TellurixError> unlock_verification();

 private:
  friend class device_common::DeviceShell<TellurixDevice, TellurixFamily>;
  using StandardDevice::StandardDevice;

  // The first pass's identity: the identity text, the serial number, the software version.
  void read_identity(const std::stop_token& stop);
  void read_app_id(const std::stop_token& stop);
  void read_version(const std::stop_token& stop);
  // Status PDOs (PDO1) into the cache.
  void on_node_message(const canopen::NodeMessage& message);
};

}  // namespace tellurix_can
