/*
 * Draws the page of one Qdr450 device and turns clicks into commands. The draw methods `post` a
 * `Command`; `commands_` runs it through `run_command`, and `show` collects the outcomes at the
 * start of a frame before it draws the panels from the device's current data. An outcome is found
 * again by its control's text, so what `control_of` returns must equal what the section passes to
 * `show_outcome`. The layouts, calibration channels and limit rules refer to record variables by
 * address and have to change together.
 */
#include "tools/qdr450/qdr450_page.hpp"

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
#include "qdr450_canopen/json.hpp"
#include "tools/device_page/header.hpp"
#include "tools/device_page/json_tree.hpp"
#include "tools/device_page/setup.hpp"

namespace peltagui::tools::qdr450 {

namespace {

using device_page::ButtonSpec;
using device_page::PinForce;
using device_page::RecordLayout;
using device_page::RecordSection;
using device_page::section;

// Each row pairs a label with the complete action to send, so `button_row` can hand back the
// clicked one and the caller only wraps it in a command.
const ButtonSpec<Action> device_buttons[] = {
    {"Device Start", {Action::DeviceStart{}}},
    {"Device Stop", {Action::DeviceStop{}}},
    {"Reset Isolated", {Action::ResetIsolated{}}},
};
const ButtonSpec<Action> enable_buttons[] = {
    {"Enable", {Action::ConverterEnable{}}},
    {"Disable", {Action::ConverterDisable{}}},
};
const ButtonSpec<Action> loop_buttons[] = {
    {"Open Loop", {Action::OpenLoop{}}},
    {"Close Loop", {Action::CloseLoop{}}},
};
const ButtonSpec<Action> converter_buttons[] = {
    {"Start", {Action::ConverterStart{}}},
    {"Start Iloop", {Action::ConverterStartIloop{}}},
    {"Stop", {Action::ConverterStop{}}},
};

}  // namespace

// Carries out one command on the device. The alternatives are tried in turn, and whatever is not
// one of the first three is taken as `WriteFactory`; a new alternative needs its own branch, or
// std::get throws. Only failed record writes are logged here, while the result is returned for
// every kind.
tl::expected<void, Qdr450Error> run_command(Qdr450Device& device, const Command& command) {
  if (const auto* send = std::get_if<SendAction>(&command)) return device.action(send->action);
  if (const auto* calibrate = std::get_if<Calibrate>(&command)) {
    auto sent = device.action(calibrate->action);
    // Read again whether or not the action succeeded, because `draw_calibration` shows the factor
    // and offset from this record. The caller gets the result of the action, not of this read.
    device.read_factory();
    return sent;
  }
  auto written = std::holds_alternative<WriteConfig>(command)
                     ? device.write_config(std::get<WriteConfig>(command).values)
                     : device.write_factory(std::get<WriteFactory>(command).values);
  if (!written) LOG_ERROR(log_target, "Error config {}", written.error());
  return written;
}

// Gives the key under which a command's outcome is shown. Several sections send the same
// `SendAction` type, so it carries its section's text itself; the other kinds each have one fixed
// place.
std::string control_of(const Command& command) {
  if (const auto* send = std::get_if<SendAction>(&command)) return send->control;
  if (std::holds_alternative<Calibrate>(command)) return "ADC Calibration";
  return std::holds_alternative<WriteConfig>(command) ? "Config" : "Factory";
}

// Pin 2 with `On` gives `ForcePin{2, true}`, with `Off` `ForcePin{2, false}`, and with `Remove`
// `RemoveForce{2}`. Removal sits after the switch so that every path returns an action.
Action pin_action(std::uint8_t pin, PinForce force) {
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

// Passes on just the inputs the kind uses: `Zero` ignores both value and point, `One` ignores the
// point, `Two` takes all. For example VInput, 24.0 and point 2 become
// `CalibrationTwoPoints{VInput, 24.0, 2}` for `Two`, but `CalibrationZeroPoint{VInput}` for
// `Zero`.
Calibrate calibration_command(CalibrationPoint kind, CalibrationChannel channel, float value, std::uint32_t point) {
  switch (kind) {
    case CalibrationPoint::Zero:
      return {{Action::CalibrationZeroPoint{channel}}};
    case CalibrationPoint::One:
      return {{Action::CalibrationOnePoint{channel, value}}};
    case CalibrationPoint::Two:
      break;
  }
  return {{Action::CalibrationTwoPoints{channel, value, point}}};
}

// The two numbers ending each row are the factory record's addresses of the channel's factor and
// offset, the same as in `factory_layout`: "V input" has 2 and 3, there "Vin factor" and "Vin
// offset". The output current's 10 and 11 have no channel here, which is why the last row jumps to
// 12.
const std::array<ChannelInfo, 5> calibration_channels{{
    {CalibrationChannel::VInput, "V input", "V", 2, 3},
    {CalibrationChannel::VOutput, "V output", "V", 4, 5},
    {CalibrationChannel::IInput, "I input", "A", 6, 7},
    {CalibrationChannel::ISallenKey, "I SallenKey", "A", 8, 9},
    {CalibrationChannel::TRad, "T rad", "ºC", 12, 13},
}};

// A label's index is also the pin number sent to the device and the index into `states` in
// `draw_output`. Reordering the labels alone would make a click force a different pin from the one
// named.
const std::array<std::string_view, 8> pin_labels{"Status Error pin", "Inrush RST pin", "Led 1 pin",   "Led 2 pin",
                                                 "Led 3 pin",        "Debug 1 pin",    "Debug 2 pin", "Debug 3 pin"};

// Groups the configuration variables for display; the number beside a label is the variable's
// address, not its position on the page. `limit_rules` uses addresses 6 to 17 again for the alarm
// thresholds. The rows under "Other" share one address and are told apart by their third number.
RecordLayout config_layout() {
  using qdr450_canopen::functionalities_address;
  return {qdr450_canopen::config_variables,
          {
              RecordSection{"Range operation",
                            {{"Output ref (V)", 0},
                             {"Softstart end (V)", 1},
                             {"Min start vol (V)", 2},
                             {"Min stop vol (V)", 3},
                             {"Max start vol (V)", 4},
                             {"Max stop vol (V)", 5}}},
              RecordSection{"Alarms limits",
                            {{"Vin alarm on (V)", 6},
                             {"Vin alarm off (V)", 7},
                             {"Vout alarm on (V)", 8},
                             {"Vout alarm off (V)", 9},
                             {"Iin max HW (A)", 10},
                             {"Iin max SW (A)", 11},
                             {"Iout overload (A)", 12},
                             {"Iout interrupt (A)", 13},
                             {"Trad on (ºC)", 14},
                             {"Trad off (ºC)", 15},
                             {"Tair on (ºC)", 16},
                             {"Tair off (ºC)", 17}}},
              RecordSection{"Controlers parameters",
                            {{"Kp (V loop)", 18},
                             {"Ki (V loop)", 19},
                             {"Kp (I loop)", 20},
                             {"Ki (I loop)", 21},
                             {"Droop Rv (ohm)", 22},
                             {"Droop Iref (A)", 23},
                             {"Droop dV max (V)", 24}}},
              RecordSection{"Communications",
                            {{"CAN bitrate", 25},
                             {"CAN manual ID", 26},
                             {"CAN offset ID", 27},
                             {"Modbus bitrate", 28},
                             {"Modbus manual ID", 29},
                             {"Modbus offset ID", 30}}},
              RecordSection{"Other",
                            {{"Auto ID", functionalities_address, 0},
                             {"Reverse Inhibit", functionalities_address, 1},
                             {"Reverse Error out", functionalities_address, 2}}},
          }};
}

// Addresses 2 to 13 hold factor and offset in pairs, factor first. `calibration_channels` repeats
// most of these pairs, so moving a variable here means moving it there too.
RecordLayout factory_layout() {
  return {qdr450_canopen::factory_variables,
          {
              RecordSection{"Device information", {{"Serial", 0}, {"Variant", 1}}},
              RecordSection{"Calibration",
                            {{"Vin factor", 2},
                             {"Vin offset", 3},
                             {"Vout factor", 4},
                             {"Vout offset", 5},
                             {"Iinput factor", 6},
                             {"Iinput offset", 7},
                             {"Isallenkey factor", 8},
                             {"Isallenkey offset", 9},
                             {"Ioutput factor", 10},
                             {"Ioutput offset", 11},
                             {"Trad factor", 12},
                             {"Trad offset", 13}}},
          }};
}

namespace {
// The configuration's alarm thresholds beside the measures they watch.
constexpr device_page::LimitRule limit_rules[] = {
    {"v_input", 6, "alarma on"},   {"v_input", 7, "alarma off"},   {"v_output", 8, "alarma on"},
    {"v_output", 9, "alarma off"}, {"i_input", 10, "alarma HW"},   {"i_input", 11, "alarma on"},
    {"i_output", 12, "sobrecarga"}, {"i_output", 13, "sobrecorriente"}, {"t_rad", 14, "alarma on"},
    {"t_rad", 15, "alarma off"},   {"t_cab", 16, "alarma on"},     {"t_cab", 17, "alarma off"},
};
}  // namespace

// Finds a series' unit from its field name and its limits from the configuration. A field
// "v_input" gets "V" and the thresholds at addresses 6 and 7. Keys under "raw/" get neither, and a
// field that matches no test keeps the default unit.
device_page::SeriesInfo series_info(std::string_view key, const std::optional<qdr450_canopen::ConfigRecord>& config) {
  device_page::SeriesInfo info;
  const auto field = device_page::measure_field(key);
  if (!key.starts_with("raw/")) {
    // The first match wins: the prefixes and exact names are tried before "duty", which may stand
    // anywhere in the name.
    if (field.starts_with("v_") || field == "vloop_ref" || field == "verif_vloop_ref")
      info.unit = "V";
    else if (field.starts_with("i_") || field == "iloop_ref" || field == "imaxloop_ref" || field == "verif_iloop_ref")
      info.unit = "A";
    else if (field.starts_with("t_"))
      info.unit = "ºC";
    else if (field.find("duty") != std::string_view::npos)
      info.unit = "pu";
  }
  // Until the configuration's values have been read the series has no limits, rather than lines at
  // values that did not come from the device.
  if (config && config->values_read && !key.starts_with("raw/"))
    info.limits = device_page::record_limits(key, limit_rules, config->entries, qdr450_canopen::config_variables);
  return info;
}

// The value is printed in its shortest form: 48.5 gives "• V converter setpoint: 48.5 V".
std::string setpoint_label(std::string_view name, float value, std::string_view unit) {
  return fmt::format("• {}: {} {}", name, value, unit);
}

// The command callback captures its own share of the device instead of the page, so it keeps the
// device alive and touches no page state. It copies the member because the parameter has been
// moved from, which needs `device_` to be declared before `commands_`.
Qdr450Page::Qdr450Page(std::shared_ptr<Qdr450Device> device)
    : device_(std::move(device)),
      panels_({.left = {0.30f, 0.20f, 0.40f}, .side = {0.35f, 0.35f, 0.80f}}),
      records_(config_layout(), factory_layout(), "qdr450"),
      commands_(
          log_target,
          [device = device_](const Command& command) { return device_page::outcome_of(run_command(*device, command)); },
          &control_of) {}

Qdr450Page::~Qdr450Page() = default;

void Qdr450Page::post(Command command) { commands_.post(std::move(command)); }

Navigation Qdr450Page::show(UiContext&) {
  // Polled before anything is drawn, so the record editors know the result of a write in the same
  // frame. They get the values that were sent along with it, since the user may have edited the
  // fields in the meantime.
  commands_.poll([this](const Command& command, const device_page::Outcome& outcome) {
    if (const auto* write = std::get_if<WriteConfig>(&command)) records_.config().take_outcome(write->values, outcome);
    if (const auto* write = std::get_if<WriteFactory>(&command)) records_.factory().take_outcome(write->values, outcome);
  });
  std::optional<std::string> firmware;
  // A missing and an empty version are treated alike: the header gets no version and `firmware_`
  // becomes an empty string.
  if (auto bytes = device_->firmware_version_string(); bytes && !bytes->empty()) firmware.emplace(bytes->begin(), bytes->end());
  // Copied before the optional is moved into the header; `draw_records` needs it later in the
  // frame.
  firmware_ = firmware.value_or("");
  const auto header = device_page::device_header(*device_, "Qdr450", std::move(firmware));
  device_page::draw_device_header(header);
  // Set before the panels are drawn, as `draw_measures` reads it.
  stale_ = device_page::stale(header);
  panels_.draw([this] { draw_measures(); },
               [this] {
                 // The callback may be unset, and the page is then drawn without the update
                 // section.
                 if (update_section) update_section();
                 draw_actions();
                 draw_verification();
                 draw_converter();
                 draw_output();
                 draw_calibration();
               },
               [this] {
                 // The configuration is looked up when a series is asked for, so its limits follow
                 // a newly read record.
                 trends_.draw(
                     device_->history(), [this](std::string_view key) { return series_info(key, device_->config()); },
                     "qdr450", file_dialog);
                 draw_records();
               });
  return nav::Stay{};
}

// The row choice is built from the same `trends_` that `show` draws in the last panel, which ties
// the table's rows to the charts. It lives in this call only, so its address must not be kept.
void Qdr450Page::draw_measures() {
  const auto choice = device_page::row_choice(trends_);
  device_page::draw_measures(qdr450_canopen::measures_json(*device_), stale_, &choice);
}

void Qdr450Page::draw_actions() {
  if (!section("Actions")) return;
  // `button_row` yields an action only when one of its buttons was clicked; in other frames
  // nothing is posted.
  if (auto action = device_page::button_row<Action>(device_buttons)) post(SendAction{*action, "Actions"});
  device_page::show_outcome(commands_.outcomes(), "Actions");
}

void Qdr450Page::draw_verification() {
  // One string serves as heading, as the tag on the posted commands and as the key of their
  // outcome, which keeps the three equal.
  constexpr const char* control = "Verification Mode";
  if (!section(control)) return;
  if (auto action = device_page::button_row<Action>(enable_buttons)) post(SendAction{*action, control});
  // The state line waits for data from the device, but the loop buttons below are drawn without it
  // as well.
  if (const auto additional = device_->additional()) {
    ImGui::AlignTextToFramePadding();
    ImGui::Text("• Converter State: %u", static_cast<unsigned>(additional->loop_state));
    // The width of the first button decides whether the row continues beside the text.
    device_page::same_line_after_text(device_page::button_width("Open Loop"));
  }
  if (auto action = device_page::button_row<Action>(loop_buttons)) post(SendAction{*action, control});
  device_page::show_outcome(commands_.outcomes(), control);
}

void Qdr450Page::draw_converter() {
  constexpr const char* here = "Converter Actions";
  if (!section(here)) return;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("• Converter order: ");
  device_page::same_line_after_text(device_page::button_width("Start"));
  if (auto action = device_page::button_row<Action>(converter_buttons)) post(SendAction{*action, here});
  device_page::show_outcome(commands_.outcomes(), here);

  // Before the device has reported its control data, a default `Control` stands in, so the rows
  // and their "Set" buttons are there from the start.
  const auto control = device_->control().value_or(qdr450_canopen::Control{});
  // Draws one setpoint row: the device's reported value in the label, an edit field and "Set".
  // `value` refers to a page member, so an edit lasts across frames, and nothing is sent until
  // "Set" is clicked. With 48.5 typed in, the label goes on showing the old setpoint until the
  // device reports another.
  const auto row = [this](const char* id, const std::string& label, float& value, auto make_action) {
    // The rows reuse "##value" and "Set", which would clash without an ID of their own. The label
    // cannot serve as one because its text changes with the reported value.
    ImGui::PushID(id);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label.c_str());
    device_page::same_line_after_text(device_page::value_and_set_width());
    ImGui::SetNextItemWidth(device_page::value_field_width());
    // Equal bounds of 0 mean no limits to ImGui, so the field accepts any number, negative ones
    // included.
    ImGui::DragFloat("##value", &value, 1.0f, 0.0f, 0.0f, "%g");
    ImGui::SameLine();
    if (ImGui::Button("Set")) post(SendAction{make_action(value), here});
    ImGui::PopID();
  };
  row("v", setpoint_label("V converter setpoint", control.verif_vloop_ref, "V"), voltage_setpoint,
      [](float v) { return Action{Action::SetVoltageSetpoint{v}}; });
  row("i", setpoint_label("I converter setpoint", control.verif_iloop_ref, "A"), current_setpoint,
      [](float v) { return Action{Action::SetCurrentSetpoint{v}}; });
  row("duty", setpoint_label("Converter Duty", control.openloop_duty, "pu"), converter_duty,
      [](float v) { return Action{Action::SetConverterDuty{v}}; });
}

void Qdr450Page::draw_output() {
  if (!section("Output")) return;
  const auto measures = device_->measures();
  if (!measures) {
    ImGui::TextUnformatted("Processing...");
    return;
  }
  const auto& p = measures->out_pins;
  // Listed in the order of `pin_labels`: row 3 is "Led 2 pin", reads `led2` and is sent as pin 3.
  const device_common::PinState states[] = {p.error_output, p.inrush_rst, p.led1,       p.led2,
                                            p.led3,         p.debug_pin1, p.debug_pin2, p.debug_pin3};
  std::vector<device_page::PinRow> rows;
  // The loop runs over the labels, so `states` must have at least as many entries.
  for (std::size_t i = 0; i < pin_labels.size(); ++i)
    rows.push_back({fmt::format("• {}", pin_labels[i]), std::string(device_common::pin_name(states[i]))});
  // The clicked row is the pin number itself; rows 0 to 7 fit the narrower type.
  if (auto click = device_page::pin_grid("output", rows))
    post(SendAction{pin_action(static_cast<std::uint8_t>(click->row), click->force), "Output"});
  device_page::show_outcome(commands_.outcomes(), "Output");
}

void Qdr450Page::draw_calibration() {
  if (!section("ADC Calibration")) return;
  const auto factory = device_->factory();
  if (!factory) {
    ImGui::TextUnformatted("Processing...");
    return;
  }
  // Brings a stale index back to the first channel before it is used to subscript the array.
  if (calibration_channel >= calibration_channels.size()) calibration_channel = 0;
  // Bound before the combo is drawn, so choosing another measure takes effect in the next frame;
  // for the rest of this one the texts and buttons still agree on the old channel.
  const ChannelInfo& info = calibration_channels[calibration_channel];
  const std::string selected(info.text);
  if (ImGui::BeginCombo("Select a Measure!", selected.c_str())) {
    for (std::size_t i = 0; i < calibration_channels.size(); ++i) {
      const std::string text(calibration_channels[i].text);
      if (ImGui::Selectable(text.c_str(), i == calibration_channel)) calibration_channel = i;
    }
    ImGui::EndCombo();
  }
  const auto& entries = factory->entries;
  // The record's entries are indexed by address and read as different types: for "T rad", entry 12
  // is shown as a float and entry 13 as a signed integer.
  ImGui::TextUnformatted(
      ("• Factor: " + device_page::word_text(entries[info.factor_address].value, device_common::WordType::F32)).c_str());
  ImGui::TextUnformatted(
      ("• Offset: " + device_page::word_text(entries[info.offset_address].value, device_common::WordType::I32)).c_str());

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(fmt::format("• Calibration point: {} {}", calibration_value, info.unit).c_str());
  device_page::same_line_after_text(device_page::value_field_width());
  ImGui::SetNextItemWidth(device_page::value_field_width());
  ImGui::DragFloat("##calibration_value", &calibration_value, 1.0f, 0.0f, 0.0f, "%g");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(ImGui::GetFontSize() * 4.0f);
  // The point chosen here matters only to "• Two Points"; the other two commands leave it out.
  if (ImGui::BeginCombo("Select Point!", calibration_point == 2 ? "2" : "1")) {
    if (ImGui::Selectable("1", calibration_point == 1)) calibration_point = 1;
    if (ImGui::Selectable("2", calibration_point == 2)) calibration_point = 2;
    ImGui::EndCombo();
  }
  const std::pair<const char*, CalibrationPoint> buttons[] = {{"• Zero Point ", CalibrationPoint::Zero},
                                                              {"• One Point  ", CalibrationPoint::One},
                                                              {"• Two Points", CalibrationPoint::Two}};
  // One click posts one command with the channel, value and point set at that moment, so each
  // point of a two point calibration needs a click of its own.
  for (const auto& [label, kind] : buttons) {
    if (ImGui::Button(label))
      post(calibration_command(kind, info.channel, calibration_value, calibration_point));
  }
  device_page::show_outcome(commands_.outcomes(), "ADC Calibration");
}

void Qdr450Page::draw_records() {
  // The editors only report what the user asked to write; the two records are independent, and
  // both may be posted in one frame. The results come back through the poll in `show`.
  const auto writes = records_.draw(device_, device_->initialized(), commands_.outcomes(), file_dialog, firmware_);
  if (writes.config) post(WriteConfig{*writes.config});
  if (writes.factory) post(WriteFactory{*writes.factory});
}

// Hands the shared opening routine what is particular to this family: the name check, the update
// target and the built-in image. `make_update_target` is overloaded, and the parameter it is
// passed to selects the version for `Qdr450Device`. A failure comes back as text instead of a
// page.
tl::expected<std::unique_ptr<Page>, std::string> open_qdr450_page(std::shared_ptr<canopen_client::Bus> bus,
                                                                  std::shared_ptr<FileDialog> dialog) {
  return device_page::open_device_page<Qdr450Page, Qdr450Device>(
      std::move(bus), log_target, &qdr450_canopen::check_device_name, &firmware_update::make_update_target,
      firmware::qdr450_hex(), std::move(dialog));
}

}  // namespace peltagui::tools::qdr450

namespace peltagui {

// Only the entry is stored here; a page is built when the lambda is called with a bus. It captures
// nothing and takes the file dialog from the services passed in that call.
void register_qdr450_tool(ToolRegistry& registry) {
  registry.add({ToolGroup::CanDevices, 10, "Qdr450",
                ToolEntry::OnBus{ToolKind::Qdr450, 500000,
                                 [](std::shared_ptr<canopen_client::Bus> bus, Services& services) -> ToolPageResult {
                                   return tools::qdr450::open_qdr450_page(std::move(bus), services.file_dialog);
                                 }}});
}

}  // namespace peltagui
