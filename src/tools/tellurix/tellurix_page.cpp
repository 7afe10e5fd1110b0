/*
 * Draws one device's page each frame and sends what its buttons ask for to a worker. A click
 * becomes a Command and is posted to the queue, whose worker runs it through `run_command`; a
 * later `show` polls the outcome, hands record writes back to their editors and shows the rest
 * under the section named by `control_of`. Readings are taken afresh from the shared device object
 * in each frame, and sections that need readings not yet there say "Processing". The layouts and
 * limit rules tie rows to record addresses, so these numbers must agree with the device's variable
 * tables.
 */
#include "tools/tellurix/tellurix_page.hpp"

#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "canopen_client/node.hpp"
#include "firmware/images.hpp"
#include "logging/log.hpp"
#include "main/tool_registry.hpp"
#include "main/ui_context.hpp"
#include "tools/firmware_update/update_section.hpp"
#include "tools/device_page/header.hpp"
#include "tools/device_page/json_tree.hpp"
#include "tools/device_page/setup.hpp"

namespace peltagui::tools::tellurix {

namespace {

using device_page::ButtonSpec;
using device_page::PinForce;
using device_page::RecordLayout;
using device_page::RecordSection;
using device_page::section;

// Each entry pairs a label with the action sent as it stands, so a further action without a value
// needs only a new line here.
const ButtonSpec<Action> device_buttons[] = {
    {"Device Start", {Action::DeviceStart{}}},
    {"Device Stop", {Action::DeviceStop{}}},
    {"Device Temporal Stop", {Action::DeviceTemporalStop{}}},
};

// Index into the configuration entries; it must stay equal to the address of the "v_nom" row in
// `config_layout`.
constexpr std::size_t v_nom_address = 3;

}  // namespace

// Runs on the command queue's worker, so it may block on the bus and must not touch the page.
// Actions and the unlock return at once with their result and bypass the log line below.
tl::expected<void, TellurixError> run_command(TellurixDevice& device, const Command& command) {
  if (const auto* send = std::get_if<SendAction>(&command)) return device.action(send->action);
  if (std::holds_alternative<UnlockVerification>(command)) return device.unlock_verification();
  // Only the two record writes get this far, so whatever is not WriteConfig is taken to be
  // WriteFactory. A new kind of Command needs its own branch above, or `std::get` would throw.
  auto written = std::holds_alternative<WriteConfig>(command)
                     ? device.write_config(std::get<WriteConfig>(command).values)
                     : device.write_factory(std::get<WriteFactory>(command).values);
  if (!written) LOG_ERROR(log_target, "Error config {}", written.error());
  return written;
}

// The names must match those the sections pass to `show_outcome`; a different spelling would leave
// an outcome undisplayed. A SendAction carries its own name because both "Actions" and "Output"
// send that type.
std::string control_of(const Command& command) {
  if (const auto* send = std::get_if<SendAction>(&command)) return send->control;
  if (std::holds_alternative<UnlockVerification>(command)) return "Actions";
  return std::holds_alternative<WriteConfig>(command) ? "Config" : "Factory";
}

// Off still forces the pin, to the off state, while Remove ends the forcing. For example, Alarm
// with Off gives ForcePin{Alarm, false}, and Alarm with Remove gives RemoveForce{Alarm}.
Action pin_action(OutputPin pin, PinForce force) {
  switch (force) {
    case PinForce::On:
      return {Action::ForcePin{pin, true}};
    case PinForce::Off:
      return {Action::ForcePin{pin, false}};
    case PinForce::Remove:
      break;
  }
  return {Action::RemoveForce{pin}};
}

namespace {
// Each rule gives a series key, the address of a configuration entry and the name of the limit.
// For "vout" the entries at 4 and 5 apply, the same addresses as the v_max and v_min rows of
// `config_layout`.
constexpr device_page::LimitRule limit_rules[] = {
    {"vout", 4, "v_max"},          {"vout", 5, "v_min"},          {"temp_int", 6, "t_max"},
    {"temp_int", 7, "t_min"},      {"power", 10, "power_alarm"},  {"power", 8, "power_peak"},
};
}  // namespace

device_page::SeriesInfo series_info(std::string_view key, const std::optional<tellurix_can::ConfigRecord>& config) {
  device_page::SeriesInfo info;
  // Limits stay empty until the record's values have been read, and for every series under "adc/",
  // which therefore never gets the limits of a measure.
  if (config && config->values_read && !key.starts_with("adc/"))
    info.limits = device_page::record_limits(key, limit_rules, config->entries, tellurix_can::config_variables);
  return info;
}

std::int32_t vout_limit(const std::optional<tellurix_can::ConfigRecord>& config) noexcept {
  // The entry is looked at only once the record is known to exist. A record whose v_nom has no
  // maximum yet also falls back to the default.
  if (!config || !config->entries[v_nom_address].maximum) return vout_default_limit;
  const std::uint32_t maximum = *config->entries[v_nom_address].maximum;
  // The editor holds an i32: a larger maximum is the largest it can hold.
  constexpr auto largest = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  // A maximum of 48000 is returned as it is, and 4294967295 becomes 2147483647. A plain cast would
  // turn the latter into -1, an upper bound below the editor's lowest value of 0.
  return static_cast<std::int32_t>(maximum < largest ? maximum : largest);
}

// The number beside each name is the entry's address in `config_variables`. It decides which word
// a row edits, so rows may be moved or renamed freely as long as each keeps its number.
RecordLayout config_layout() {
  // The row names are the device's own variable names but for the bit timing's.
  return {tellurix_can::config_variables,
          {RecordSection{"",
                         {{"canopen_id", 0},
                          {"can_bit_timing", 1},
                          {"fan_freq", 2},
                          {"v_nom", 3},
                          {"v_max", 4},
                          {"v_min", 5},
                          {"t_max", 6},
                          {"t_min", 7},
                          {"power_peak", 8},
                          {"power_peak_time", 9},
                          {"power_alarm", 10},
                          {"power_nominal", 11},
                          {"regulation_timer", 12},
                          {"power_shutdown_timer", 13},
                          {"energy_count", 14},
                          {"energy_shutdown", 15}}}}};
}

// Addresses run on from one section to the next, since both edit a single record: "Calibration"
// begins at 2, not at 0.
RecordLayout factory_layout() {
  return {tellurix_can::factory_variables,
          {
              RecordSection{"Device information", {{"Serial", 0}, {"Variant", 1}}},
              RecordSection{"Calibration",
                            {{"Temp int factor", 2},
                             {"temp_int_offset", 3},
                             {"iout_sense_factor", 4},
                             {"iout_sense_offset", 5},
                             {"vout_factor", 6},
                             {"vout_offset", 7},
                             {"dac_vout_factor", 8},
                             {"dac_vout_offset", 9},
                             {"dac_iout_factor", 10},
                             {"dac_iout_offset", 11}}},
          }};
}

// The worker's closure holds its own share of the device and no pointer to the page. It copies
// `device_` because the parameter has already been moved from; this relies on `device_` being
// declared before `commands_`.
TellurixPage::TellurixPage(std::shared_ptr<TellurixDevice> device)
    : device_(std::move(device)),
      panels_({.left = {0.30f, 0.20f, 0.40f}, .side = {0.35f, 0.35f, 0.80f}, .side_of_rest = true, .side_on_right = true}),
      records_(config_layout(), factory_layout(), "tellurix"),
      commands_(
          log_target,
          [device = device_](const Command& command) { return device_page::outcome_of(run_command(*device, command)); },
          &control_of) {}

TellurixPage::~TellurixPage() = default;

void TellurixPage::post(Command command) { commands_.post(std::move(command)); }

Navigation TellurixPage::show(UiContext&) {
  // Polled before anything is drawn, so this frame already shows the new state. The written values
  // go back with the outcome, which lets the editor relate the result to what was sent and not to
  // later edits.
  commands_.poll([this](const Command& command, const device_page::Outcome& outcome) {
    if (const auto* write = std::get_if<WriteConfig>(&command)) records_.config().take_outcome(write->values, outcome);
    if (const auto* write = std::get_if<WriteFactory>(&command)) records_.factory().take_outcome(write->values, outcome);
  });
  // An empty version text becomes no value for the header but an empty string in `firmware_`. The
  // member has to be set before `firmware` is moved into the header call.
  std::optional<std::string> firmware;
  if (auto text = device_->app_id(); !text.empty()) firmware = std::move(text);
  firmware_ = firmware.value_or("");
  const auto header = device_page::device_header(*device_, "Tellurix", std::move(firmware));
  device_page::draw_device_header(header);
  // Set ahead of the panels, because `draw_measures` reads it in the same frame.
  stale_ = device_page::stale(header);
  panels_.draw([this] { draw_measures(); },
               [this] {
                 // Calling an empty `std::function` throws, so a page without an update section
                 // skips it.
                 if (update_section) update_section();
                 draw_actions();
                 draw_output();
               },
               [this] {
                 trends_.draw(
                     device_->history(), [this](std::string_view key) { return series_info(key, device_->config()); },
                     "tellurix", file_dialog);
                 draw_records();
               });
  return nav::Stay{};
}

void TellurixPage::draw_measures() {
  const auto meas = device_->measures();
  const auto control = device_->control();
  const auto additional = device_->additional();
  const auto inmediate = device_->inmediate();
  const auto adc = device_->raw();
  // The tree is built only when all five groups of readings have arrived; until then an empty
  // optional is drawn. With one group missing there is no partial tree.
  std::optional<device_page::Json> tree;
  if (meas && control && additional && inmediate && adc)
    tree = tellurix_can::measures_json(*meas, *control, *additional, *inmediate, *adc);
  const auto choice = device_page::row_choice(trends_);
  device_page::draw_measures(tree, stale_, &choice);
}

void TellurixPage::draw_actions() {
  if (!section("Actions")) return;
  const auto config = device_->config();
  const auto control = device_->control();
  // The configuration bounds the Vout editor and the control readings fill the labels. The
  // measures are merely required to be there; their values are not used in this section.
  if (!config || !control || !device_->measures()) {
    ImGui::TextUnformatted("Processing");
    return;
  }
  // The label shows what the device applies, while `value` is the page's own setpoint, kept
  // between frames and sent only on "Set". `make_action` is generic because each caller's lambda
  // has a type of its own.
  const auto integer_row = [this](const char* id, const std::string& label, std::int32_t& value, std::int32_t limit,
                                  auto make_action) {
    // Every row uses the same "##value" and "Set" names. Without an ID scope of its own, ImGui
    // would take the widgets of different rows for one another.
    ImGui::PushID(id);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label.c_str());
    device_page::same_line_after_text(device_page::value_and_set_width());
    constexpr std::int32_t lowest = 0;
    ImGui::SetNextItemWidth(device_page::value_field_width());
    // Dragging changes the value by 0.25 per pixel, so 40 pixels make 10, and stops at 0 and at
    // `limit`.
    ImGui::DragScalar("##value", ImGuiDataType_S32, &value, 0.25f, &lowest, &limit);
    ImGui::SameLine();
    if (ImGui::Button("Set")) post(SendAction{make_action(value)});
    ImGui::PopID();
  };
  integer_row("iout", fmt::format("Iout {}", control->iout_applied), iout_setpoint, iout_limit,
              [](std::int32_t v) { return Action{Action::SetCurrent{v}}; });
  // The bound is worked out anew in each frame, so it changes from the default to the device's own
  // maximum as soon as that is known.
  integer_row("vout", fmt::format("Vout {}", control->vout_applied), vout_setpoint, vout_limit(config),
              [](std::int32_t v) { return Action{Action::SetVoltage{v}}; });

  ImGui::PushID("fans");
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(fmt::format("Fans {}", control->fan_speed).c_str());
  device_page::same_line_after_text(device_page::value_and_set_width());
  ImGui::SetNextItemWidth(device_page::value_field_width());
  // A fractional setpoint from 0 to 100, which is why `integer_row` is not used. "%g" drops
  // needless zeros: 50 is shown as "50" and 12.5 as "12.5".
  ImGui::SliderFloat("##value", &fan_setpoint, 0.0f, 100.0f, "%g");
  ImGui::SameLine();
  if (ImGui::Button("Set")) post(SendAction{Action{Action::SetFanSpeed{fan_setpoint}}});
  ImGui::PopID();

  if (auto action = device_page::button_row<Action>(device_buttons)) post(SendAction{*action});
  // Enabling is a Command of its own because it takes an exchange with the device, whereas
  // disabling is an ordinary action. Both outcomes appear under "Actions".
  if (ImGui::Button("Enable verification")) post(UnlockVerification{});
  if (ImGui::Button("Disable verification")) post(SendAction{Action{Action::DisableVerification{}}});
  device_page::show_outcome(commands_.outcomes(), "Actions");
}

void TellurixPage::draw_output() {
  if (!section("Output")) return;
  const auto measures = device_->measures();
  if (!device_->config() || !device_->control() || !measures) {
    ImGui::TextUnformatted("Processing");
    return;
  }
  // The order matters: the grid reports a click by row number, which is used below as an index
  // into this array. The rows are therefore built from it, one for each pin in turn.
  const std::pair<OutputPin, device_common::PinState> pins[] = {{OutputPin::SdFwd, measures->out_pins.sd_fwd},
                                                                {OutputPin::DisFwd, measures->out_pins.dis_fwd},
                                                                {OutputPin::Alarm, measures->out_pins.alarm}};
  std::vector<device_page::PinRow> rows;
  for (const auto& [pin, state] : pins)
    rows.push_back({fmt::format("{} {}", tellurix_can::pin_label(pin), device_common::pin_name(state)), std::nullopt,
                    fmt::format("{} ", tellurix_can::pin_label(pin))});
  // Off clicked in the third row takes `pins[2]`, so ForcePin{Alarm, false} is sent. Naming
  // "Output" replaces the default control; otherwise the outcome would show under "Actions".
  if (auto click = device_page::pin_grid("output", rows))
    post(SendAction{pin_action(pins[click->row].first, click->force), "Output"});
  device_page::show_outcome(commands_.outcomes(), "Output");
}

void TellurixPage::draw_records() {
  // Each write is present only when its record is to be sent. The values are copied into the
  // command, so the editors can go on changing while the worker writes.
  const auto writes = records_.draw(device_, true, commands_.outcomes(), file_dialog, firmware_);
  if (writes.config) post(WriteConfig{*writes.config});
  if (writes.factory) post(WriteFactory{*writes.factory});
}

tl::expected<std::unique_ptr<Page>, std::string> open_tellurix_page(std::shared_ptr<canopen_client::Bus> bus,
                                                                  std::shared_ptr<FileDialog> dialog) {
  // The shared opening routine does the work; this call supplies what is particular to the family:
  // the device name check, the maker of the update target and the firmware image. A failure comes
  // back as text instead of a page.
  return device_page::open_device_page<TellurixPage, TellurixDevice>(
      std::move(bus), log_target, &tellurix_can::check_device_name, &firmware_update::make_update_target,
      firmware::tellurix_hex(), std::move(dialog));
}

}  // namespace peltagui::tools::tellurix

namespace peltagui {

void register_tellurix_tool(ToolRegistry& registry) {
  // The closure runs when the tool is opened, not at registration, so the file dialog is the one
  // `services` holds at that moment.
  registry.add({ToolGroup::CanDevices, 30, "Tellurix",
                ToolEntry::OnBus{ToolKind::Tellurix, 250000,
                                 [](std::shared_ptr<canopen_client::Bus> bus, Services& services) -> ToolPageResult {
                                   return tools::tellurix::open_tellurix_page(std::move(bus), services.file_dialog);
                                 }}});
}

}  // namespace peltagui
