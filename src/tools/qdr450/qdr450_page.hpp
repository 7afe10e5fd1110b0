#pragma once

// The page of one single power module ("Qdr450"): its measures as a tree, the actions, output
// forcing, calibration of its measuring channels, and the configuration and factory records.
//
// The page reads the device object's caches each frame. What a button sends is a `Command`, made
// by the plain functions below, and carried out by `run_command` on the page's worker, so no
// click waits for the bus on the GUI thread.

#include "platform/file_dialog.hpp"
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "canopen_client/bus.hpp"
#include "main/page.hpp"
#include "qdr450_canopen/action.hpp"
#include "qdr450_canopen/device.hpp"
#include "tools/device_page/panels.hpp"
#include "tools/device_page/record_editor.hpp"
#include "tools/device_page/record_files.hpp"
#include "tools/device_page/trends.hpp"
#include "tools/device_page/widgets.hpp"

namespace peltagui::tools::qdr450 {

inline constexpr const char* log_target = "peltagui::devices::qdr450::qdr450_can";

using qdr450_canopen::Action;
using qdr450_canopen::CalibrationChannel;
using qdr450_canopen::Qdr450Device;
using qdr450_canopen::Qdr450Error;

// ---- What the buttons send ----------------------------------------------------------------

struct SendAction {
  Action action;
  const char* control = "Actions";  // the section whose button sent it, where its outcome shows
};
// A calibration command; the factory record is read again afterwards, whatever its result.
struct Calibrate {
  Action action;
};
// The whole record, words in address order.
struct WriteConfig {
  std::array<std::uint32_t, qdr450_canopen::ConfigRecord::size> values{};
};
struct WriteFactory {
  std::array<std::uint32_t, qdr450_canopen::FactoryRecord::size> values{};
};
using Command = std::variant<SendAction, Calibrate, WriteConfig, WriteFactory>;

// The control whose outcome a command is: its section's title ("Config" for a configuration
// write, "ADC Calibration" for a calibration).
[[nodiscard]] std::string control_of(const Command& command);

// Carries a command out on the device. A failed record write is logged as "Error config {}";
// a failed action is logged by the library.
tl::expected<void, Qdr450Error> run_command(Qdr450Device& device, const Command& command);

// The force buttons of an output pin row (pin numbers 0 to 7).
[[nodiscard]] Action pin_action(std::uint8_t pin, device_page::PinForce force);

enum class CalibrationPoint { Zero, One, Two };
// "• Zero Point ", "• One Point  ", "• Two Points"; `point` (1 or 2) goes with two points only.
[[nodiscard]] Calibrate calibration_command(CalibrationPoint kind, CalibrationChannel channel, float value,
                                            std::uint32_t point);

// ---- What the page shows, as data ---------------------------------------------------------

struct ChannelInfo {
  CalibrationChannel channel;
  std::string_view text;
  std::string_view unit;
  std::size_t factor_address;  // in the factory record
  std::size_t offset_address;
};
extern const std::array<ChannelInfo, 5> calibration_channels;

// The output pins, in pin number order.
extern const std::array<std::string_view, 8> pin_labels;

[[nodiscard]] device_page::RecordLayout config_layout();
[[nodiscard]] device_page::RecordLayout factory_layout();

// The unit of a series of the module's history ("meas/v_output": V) and the alarm thresholds of
// the configuration that concern it (none before the configuration was read).
[[nodiscard]] device_page::SeriesInfo series_info(std::string_view key,
                                                 const std::optional<qdr450_canopen::ConfigRecord>& config);

// "• V converter setpoint: 48 V": the number in its shortest round-trip form.
[[nodiscard]] std::string setpoint_label(std::string_view name, float value, std::string_view unit);

class Qdr450Page final : public Page {
 public:
  explicit Qdr450Page(std::shared_ptr<Qdr450Device> device);
  ~Qdr450Page() override;

  Navigation show(UiContext& context) override;

  // Posts a command to the page's worker (what a click does).
  void post(Command command);
  [[nodiscard]] bool busy() const noexcept { return commands_.busy(); }

  [[nodiscard]] Qdr450Device& device() noexcept { return *device_; }
  [[nodiscard]] device_page::RecordEditor& config_editor() noexcept { return records_.config(); }
  [[nodiscard]] device_page::RecordEditor& factory_editor() noexcept { return records_.factory(); }
  [[nodiscard]] device_page::ThreePanels& panels() noexcept { return panels_; }
  [[nodiscard]] device_page::TrendsPanel& trends() noexcept { return trends_; }

  // The values being edited in "Converter Actions" and "ADC Calibration".
  float voltage_setpoint = 0;
  float current_setpoint = 0;
  float converter_duty = 0;
  std::size_t calibration_channel = 0;  // index into `calibration_channels`
  float calibration_value = 0;
  std::uint32_t calibration_point = 1;

  // Where the records files are saved and loaded from (none: the file buttons are disabled).
  std::shared_ptr<FileDialog> file_dialog;

  // Drawn first in the middle panel: the firmware update section, wired in by its owner.
  std::function<void()> update_section;

 private:
  void draw_measures();
  void draw_actions();
  void draw_verification();
  void draw_converter();
  void draw_output();
  void draw_calibration();
  void draw_records();

  std::shared_ptr<Qdr450Device> device_;
  device_page::ThreePanels panels_;
  device_page::TrendsPanel trends_;
  device_page::FamilyRecords<qdr450_canopen::Qdr450Family, Qdr450Device> records_;
  bool stale_ = false;  // the device does not answer: what the page shows is old
  std::string firmware_;  // the device's version text as read, for the records file
  device_page::CommandQueue<Command> commands_;  // last: stopped and joined before the rest goes
};

// Finds the module by an LSS inquiry (the bus's SDO time-out), starts its device object and
// builds the page with its firmware update section (files chosen through `dialog`); "Can't find
// node" when no node answers.
[[nodiscard]] tl::expected<std::unique_ptr<Page>, std::string> open_qdr450_page(
    std::shared_ptr<canopen_client::Bus> bus, std::shared_ptr<FileDialog> dialog = nullptr);

}  // namespace peltagui::tools::qdr450
