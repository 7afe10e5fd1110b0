#pragma once

// The page of one device of the second family ("Tellurix"): its measures as a tree, the
// actions with their setpoints and the verification unlock, output forcing, and the
// configuration and factory records. Built from the same device page components as the single
// module's page; what differs is data.
//
// What a button sends is a `Command`, made by the plain functions below and carried out by
// `run_command` on the page's worker, so no click waits for the bus on the GUI thread.

#include "platform/file_dialog.hpp"
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "canopen_client/bus.hpp"
#include "main/page.hpp"
#include "tellurix_can/action.hpp"
#include "tellurix_can/device.hpp"
#include "tools/device_page/panels.hpp"
#include "tools/device_page/record_editor.hpp"
#include "tools/device_page/record_files.hpp"
#include "tools/device_page/trends.hpp"
#include "tools/device_page/widgets.hpp"

namespace peltagui::tools::tellurix {

inline constexpr const char* log_target = "peltagui::devices::tellurix::tellurix_can";

using tellurix_can::Action;
using tellurix_can::OutputPin;
using tellurix_can::TellurixDevice;
using tellurix_can::TellurixError;

// ---- What the buttons send ----------------------------------------------------------------

struct SendAction {
  Action action;
  const char* control = "Actions";  // the section whose button sent it, where its outcome shows
};
// "Enable verification": the challenge and answer exchange of the device.
struct UnlockVerification {};
// The whole record, words in address order.
struct WriteConfig {
  std::array<std::uint32_t, tellurix_can::ConfigRecord::size> values{};
};
struct WriteFactory {
  std::array<std::uint32_t, tellurix_can::FactoryRecord::size> values{};
};
using Command = std::variant<SendAction, UnlockVerification, WriteConfig, WriteFactory>;

// The control whose outcome a command is: its section's title ("Config" for a configuration
// write; the unlock is an action).
[[nodiscard]] std::string control_of(const Command& command);

// Carries a command out on the device. A failed record write is logged as "Error config {}";
// the results of actions and of the unlock are not reported.
tl::expected<void, TellurixError> run_command(TellurixDevice& device, const Command& command);

[[nodiscard]] Action pin_action(OutputPin pin, device_page::PinForce force);

// The Vout editor's upper bound: the maximum the device gives for `v_nom`, else 60000.
inline constexpr std::int32_t vout_default_limit = 60000;
inline constexpr std::int32_t iout_limit = 17000;
[[nodiscard]] std::int32_t vout_limit(const std::optional<tellurix_can::ConfigRecord>& config) noexcept;

[[nodiscard]] device_page::RecordLayout config_layout();
[[nodiscard]] device_page::RecordLayout factory_layout();

// The limits of the configuration that concern a series of the device's history (v_max and v_min
// for vout, t_max and t_min for temp_int, power_alarm and power_peak for power). The family's
// measures are integers in the device's own units, so no unit is named.
[[nodiscard]] device_page::SeriesInfo series_info(std::string_view key,
                                                 const std::optional<tellurix_can::ConfigRecord>& config);

class TellurixPage final : public Page {
 public:
  explicit TellurixPage(std::shared_ptr<TellurixDevice> device);
  ~TellurixPage() override;

  Navigation show(UiContext& context) override;

  void post(Command command);
  [[nodiscard]] bool busy() const noexcept { return commands_.busy(); }

  [[nodiscard]] TellurixDevice& device() noexcept { return *device_; }
  [[nodiscard]] device_page::RecordEditor& config_editor() noexcept { return records_.config(); }
  [[nodiscard]] device_page::RecordEditor& factory_editor() noexcept { return records_.factory(); }
  [[nodiscard]] device_page::TrendsPanel& trends() noexcept { return trends_; }

  // The values being edited in "Actions".
  std::int32_t iout_setpoint = 0;
  std::int32_t vout_setpoint = 0;
  float fan_setpoint = 0;

  // Where the records files are saved and loaded from (none: the file buttons are disabled).
  std::shared_ptr<FileDialog> file_dialog;

  // Drawn first in the right panel: the firmware update section, wired in by its owner.
  std::function<void()> update_section;

 private:
  void draw_measures();
  void draw_actions();
  void draw_output();
  void draw_records();

  std::shared_ptr<TellurixDevice> device_;
  device_page::ThreePanels panels_;
  device_page::TrendsPanel trends_;
  device_page::FamilyRecords<tellurix_can::TellurixFamily, TellurixDevice> records_;
  bool stale_ = false;  // the device does not answer: what the page shows is old
  std::string firmware_;  // the device's version text as read, for the records file
  device_page::CommandQueue<Command> commands_;  // last: stopped and joined before the rest goes
};

// Finds the device by an LSS inquiry (the bus's SDO time-out), starts its device object and
// builds the page with its firmware update section (files chosen through `dialog`); "Can't find
// node" when no node answers.
[[nodiscard]] tl::expected<std::unique_ptr<Page>, std::string> open_tellurix_page(
    std::shared_ptr<canopen_client::Bus> bus, std::shared_ptr<FileDialog> dialog = nullptr);

}  // namespace peltagui::tools::tellurix
