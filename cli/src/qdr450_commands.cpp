// Commands for a single power module: its measures, its configuration and factory records, and
// the firmware update, run by the same device object and procedure the device page uses.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <string_view>

#include "canopen_client/node.hpp"
#include "commands.hpp"
#include "device_actions.hpp"
#include "device_records.hpp"
#include "parse.hpp"
#include "qdr450_canopen/device.hpp"
#include "qdr450_canopen/json.hpp"
#include "qdr450_canopen/update.hpp"
#include "flash.hpp"
#include "follow_csv.hpp"

namespace peltagui::cli {

namespace {

using qdr450_canopen::Json;
using qdr450_canopen::Qdr450Device;
using qdr450_canopen::Qdr450Error;

// The module's device object after its first full pass, or the exit code of the failure
// (already reported).
tl::expected<std::shared_ptr<Qdr450Device>, int> open_module(const Qdr450Options& options,
                                                              std::unique_ptr<qdr450_canopen::DeviceEvents> events = nullptr) {
  // The three options are parsed before the adapter is opened, so a usage error leaves the bus
  // untouched.
  std::optional<std::uint8_t> node_id;
  if (options.node) {
    // Parsing as an 8-bit number already refuses 256 and above; the test below then drops 0 and
    // 128 to 255. So "0x7F" gives node 127, while "128" parses and is still refused.
    node_id = parse_number<std::uint8_t>(*options.node);
    if (!node_id || *node_id < 1 || *node_id > 127)
      return tl::unexpected(usage_error(fmt::format("invalid node id \"{}\": expected 1 to 127", *options.node)));
  }
  // Zero is accepted here and means no waiting for the first reading, unlike the time-out below,
  // where zero is refused.
  const auto wait_ms = parse_number<std::uint32_t>(options.wait_ms);
  if (!wait_ms) return tl::unexpected(usage_error(fmt::format("invalid time \"{}\"", options.wait_ms)));
  const auto timeout_ms = parse_number<std::uint32_t>(options.timeout_ms);
  if (!timeout_ms || *timeout_ms == 0)
    return tl::unexpected(usage_error(fmt::format("invalid time-out \"{}\"", options.timeout_ms)));
  const std::chrono::milliseconds timeout(*timeout_ms);

  // The error of open_adapter is already an exit code and is passed on without a further message.
  auto bus = open_adapter(options.bus);
  if (!bus) return tl::unexpected(bus.error());
  // The LSS search for the node waits as long as every other answer.
  (*bus)->set_timeout(timeout);
  // Found by LSS inquiry, as the device page finds it, unless the id is given.
  const canopen_client::NodeSelector selector =
      node_id ? canopen_client::NodeSelector{canopen_client::NodeSelector::Id{*node_id}}
              : canopen_client::NodeSelector{canopen_client::NodeSelector::Inquire{}};
  auto node = canopen_client::Node::create(*bus, selector, timeout);
  if (!node) {
    fmt::print(stderr, "Can't find node: {}\n", node.error());
    return tl::unexpected(int{exit_failed});
  }
  // Another kind of node would only time out; say what it is instead.
  if (auto checked = qdr450_canopen::check_device_name(**node); !checked) {
    fmt::print(stderr, "{}\n", checked.error());
    return tl::unexpected(int{exit_failed});
  }
  // The polling reads wait as long as the other transfers (a slow link or a busy rig is no
  // reason for a script to see a half-read module).
  qdr450_canopen::Timing timing;
  timing.response_timeout = timeout;
  // The node and the events are moved into the device, so from here on the node is reached through
  // device->node(), as the message below does. The timing has to be filled in before this call.
  auto device = Qdr450Device::start(Qdr450Device::create(std::move(*node), std::move(events), timing));
  // A module that stays incomplete is given up here, so callers receive a device only after its
  // first full pass and need not wait again.
  if (!device->wait_initialized(std::chrono::milliseconds(*wait_ms))) {
    fmt::print(stderr, "The module at node {} gave no complete reading within {} ms\n",
               device->node()->node_id(), *wait_ms);
    return tl::unexpected(int{exit_failed});
  }
  return device;
}

// Prints the document, or reports the missing one on stderr so that stdout stays free of anything
// a script might take for JSON.
int print_json(const std::optional<Json>& json) {
  if (!json) {
    fmt::print(stderr, "The module's reading is incomplete\n");
    return exit_failed;
  }
  const std::string text = json->dump(2) + "\n";
  // fputs may only fill the buffer, so a full disk or closed pipe can first show at fflush. Both
  // results are checked, and either failure turns the exit code into exit_failed.
  return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? exit_ok : exit_failed;
}

// The update states to the command's output; the module's own text lines are not its output.
class UpdateProgress final : public qdr450_canopen::DeviceEvents {
 public:
  // Keeps a reference, not a copy: the FlashProgress must outlive the device that owns this
  // object.
  explicit UpdateProgress(FlashProgress& progress) : progress_(progress) {}
  void on_text(const std::string&, std::uint32_t) override {}
  void on_update_state(const qdr450_canopen::UpdateState& state) override {
    progress_.on_state(fmt::format("{}", state));
  }

 private:
  FlashProgress& progress_;
};

// ---- Actions, outputs and calibration: the commands of the module page ----

using qdr450_canopen::Action;
using qdr450_canopen::CalibrationChannel;

// An action without a parameter can be stored ready-made, so a lookup just copies it out of the
// table.
struct PlainAction {
  std::string_view name;
  Action action;
};
// The page's buttons: "Actions", "Verification Mode", "Converter Actions".
const PlainAction plain_actions[] = {
    {"start", {Action::DeviceStart{}}},
    {"stop", {Action::DeviceStop{}}},
    {"reset", {Action::ResetIsolated{}}},
    {"verification-on", {Action::ConverterEnable{}}},
    {"verification-off", {Action::ConverterDisable{}}},
    {"open-loop", {Action::OpenLoop{}}},
    {"close-loop", {Action::CloseLoop{}}},
    {"converter-start", {Action::ConverterStart{}}},
    {"converter-start-iloop", {Action::ConverterStartIloop{}}},
    {"converter-stop", {Action::ConverterStop{}}},
};
// The setpoints of "Converter Actions", each with its value.
struct ValueAction {
  std::string_view name;
  // Builds the action once the value is known. The lambdas of the table capture nothing, which is
  // what lets them convert to a plain function pointer.
  Action (*make)(float);
};
const ValueAction value_actions[] = {
    {"set-voltage", [](float v) { return Action{Action::SetVoltageSetpoint{v}}; }},
    {"set-current", [](float v) { return Action{Action::SetCurrentSetpoint{v}}; }},
    {"set-duty", [](float v) { return Action{Action::SetConverterDuty{v}}; }},
};

// The action of a name (and its value); or the usage message.
tl::expected<Action, std::string> named_action(const std::string& name, const std::optional<std::string>& value) {
  // The plain names are searched first, then those with a value. A known name with the wrong shape
  // gets its own message: "stop" with a value gives "action stop takes no value", not "unknown
  // action".
  for (const auto& plain : plain_actions) {
    if (plain.name != name) continue;
    if (value) return tl::unexpected(fmt::format("action {} takes no value", name));
    return plain.action;
  }
  for (const auto& with_value : value_actions) {
    if (with_value.name != name) continue;
    if (!value) return tl::unexpected(fmt::format("action {} needs a value", name));
    // The text becomes a 32-bit word holding the float's bits, and bit_cast reads them back
    // unchanged. For "1.0" the word is 0x3F800000; an ordinary conversion would turn that into
    // 1065353216 instead of 1.0.
    const auto word = device_common::word_from_text(*value, device_common::WordType::F32);
    if (!word) return tl::unexpected(word.error());
    return with_value.make(std::bit_cast<float>(*word));
  }
  // The list in the message is built from the two tables, so an action added to either shows up
  // here by itself.
  std::vector<std::string_view> names;
  for (const auto& plain : plain_actions) names.push_back(plain.name);
  for (const auto& with_value : value_actions) names.push_back(with_value.name);
  return tl::unexpected(fmt::format("unknown action \"{}\": expected one of {}", name, fmt::join(names, ", ")));
}

// The output pins by force-command number: the fields of `OutPins` in order.
constexpr std::array<std::string_view, 8> pin_names{"error_output", "inrush_rst", "led1",       "led2",
                                                    "led3",         "debug_pin1", "debug_pin2", "debug_pin3"};

// Ties a channel's name on the command line to its calibration channel and to the two factory
// variables printed after a calibration. Those two names must match entries of factory_variables,
// or "-" is printed for them.
struct ChannelName {
  std::string_view name;
  CalibrationChannel channel;
  std::string_view factor;  // its factory variables
  std::string_view offset;
};
constexpr std::array<ChannelName, 5> channel_names{{
    {"v_input", CalibrationChannel::VInput, "vinput_factor", "vinput_offset"},
    {"v_output", CalibrationChannel::VOutput, "voutput_factor", "voutput_offset"},
    {"i_input", CalibrationChannel::IInput, "iinput_factor", "iinput_offset"},
    {"i_sallenkey", CalibrationChannel::ISallenKey, "iinput_sallenkey_factor", "iinput_sallenkey_offset"},
    {"t_rad", CalibrationChannel::TRad, "temp_rad_factor", "temp_rad_offset"},
}};

using Counting = CountingEvents<qdr450_canopen::DeviceEvents, qdr450_canopen::ConfigRecord, qdr450_canopen::FactoryRecord>;
using Records = DeviceRecords<Qdr450Device, qdr450_canopen::Qdr450Family>;

// Gives an empty string when the version was not read. Trailing NUL bytes are padding and are cut:
// the bytes '1', '.', '2', 0, 0 give "1.2". A NUL between other characters stays.
std::string firmware_text(const Qdr450Device& device) {
  const auto bytes = device.firmware_version_string();
  if (!bytes) return {};
  std::string text(bytes->begin(), bytes->end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The module with its record reads counted, and the record commands on it.
struct RecordSession {
  // The counters are shared with the device's event object, which is built before the session is
  // complete. Being on the heap, counters and device keep their addresses when the session is
  // moved out of open_records.
  std::shared_ptr<RecordReads> reads = std::make_shared<RecordReads>();
  std::shared_ptr<Qdr450Device> device;
  std::optional<Records> records;
};

tl::expected<RecordSession, int> open_records(const Qdr450Options& options) {
  RecordSession session;
  // The counting events go in before the device starts, so record reads during the first pass can
  // reach them too.
  auto device = open_module(options, std::make_unique<Counting>(session.reads));
  if (!device) return tl::unexpected(device.error());
  session.device = std::move(*device);
  // Comes after open_module has waited for the first full pass, since firmware_text needs a
  // version that has been read.
  session.records.emplace(*session.device, *session.reads, "qdr450", firmware_text(*session.device));
  return session;
}

}  // namespace

// The name and value are resolved before the module is opened: a misspelled action costs no bus
// traffic and ends as a usage error.
int run_qdr450_action(const Qdr450Options& options, const DeviceCommand& command) {
  const auto action = named_action(command.action, command.value);
  if (!action) return usage_error(action.error());
  auto device = open_module(options);
  if (!device) return device.error();
  return action_outcome((*device)->action(*action));
}

int run_qdr450_output(const Qdr450Options& options, const DeviceCommand& command) {
  std::optional<std::uint8_t> pin;
  // The index in pin_names is the pin number sent to the module, so the order of that table
  // matters: "led1" gives 2.
  for (std::size_t i = 0; i < pin_names.size(); ++i)
    if (pin_names[i] == command.pin) pin = static_cast<std::uint8_t>(i);
  if (!pin) {
    // Not a name, so try a number below the size of the table. "2" and "0x2" both mean led1; "8"
    // parses but leaves the pin unset and ends in the usage error.
    const auto number = parse_number<std::uint8_t>(command.pin);
    if (number && *number < pin_names.size()) pin = *number;
  }
  if (!pin)
    return usage_error(fmt::format("unknown pin \"{}\": expected 0 to 7 or one of {}", command.pin, fmt::join(pin_names, ", ")));
  // The force argument is also judged before the module is opened.
  const auto action = pin_force_action<Action>(*pin, command.force);
  if (!action) return usage_error(action.error());
  auto device = open_module(options);
  if (!device) return device.error();
  return action_outcome((*device)->action(*action));
}

int run_qdr450_calibrate(const Qdr450Options& options, const DeviceCommand& command) {
  const auto* channel = std::find_if(channel_names.begin(), channel_names.end(),
                                     [&](const ChannelName& c) { return c.name == command.channel; });
  if (channel == channel_names.end()) {
    std::vector<std::string_view> names;
    for (const auto& c : channel_names) names.push_back(c.name);
    return usage_error(fmt::format("unknown channel \"{}\": expected one of {}", command.channel, fmt::join(names, ", ")));
  }
  // --zero; --value X (one point); --point 1|2 --value X (one point of two).
  std::optional<Action> action;
  // Builds one of three actions from the options. The checks are complete before the module is
  // opened, so a bad combination never reaches it.
  if (command.zero) {
    if (command.value || command.point) return usage_error("--zero takes neither --value nor --point");
    action = Action{Action::CalibrationZeroPoint{channel->channel}};
  } else {
    if (!command.value) return usage_error("calibrate needs --zero or --value");
    const auto word = device_common::word_from_text(*command.value, device_common::WordType::F32);
    if (!word) return usage_error(word.error());
    // The bits of the word are taken as the float, as in named_action.
    const float value = std::bit_cast<float>(*word);
    if (!command.point) {
      action = Action{Action::CalibrationOnePoint{channel->channel, value}};
    } else {
      const auto point = parse_number<std::uint32_t>(*command.point);
      if (!point || (*point != 1 && *point != 2))
        return usage_error(fmt::format("invalid point \"{}\": expected 1 or 2", *command.point));
      action = Action{Action::CalibrationTwoPoints{channel->channel, value, *point}};
    }
  }
  auto session = open_records(options);
  if (!session) return session.error();
  // The result is kept and not yet reported, because the factory record is read first.
  const auto sent = session->device->action(*action);
  // As the page does: the factory record is read again whatever the command's outcome.
  const auto factory = session->records->fresh_factory();
  // A refused command is reported ahead of a failed read: when both go wrong, the exit code and
  // message are those of the command.
  if (!sent) return action_outcome(sent);
  if (!factory) {
    fmt::print(stderr, "{}\n", factory.error());
    return exit_failed;
  }
  // Looks up a factory variable by name and formats its word by the type in the table. The same
  // index is used for the table and the record's entries, so the two must stay in the same order.
  const auto entry = [&](std::string_view name) -> std::string {
    const auto& table = qdr450_canopen::factory_variables;
    for (std::size_t a = 0; a < table.size(); ++a)
      if (table[a].name == name) return device_common::word_text(factory->entries[a].value, table[a].type);
    return "-";
  };
  fmt::print("factor {}\noffset {}\n", entry(channel->factor), entry(channel->offset));
  return std::fflush(stdout) == 0 ? int{exit_ok} : int{exit_failed};
}

// The session is passed as a callable, which leaves it to run_record_verb when the module is
// opened; the same holds for save and restore below.
int run_qdr450_set(const Qdr450Options& options, const DeviceCommand& command, bool factory_record) {
  return run_record_verb([&] { return open_records(options); }, command,
                         factory_record ? RecordVerb::SetFactory : RecordVerb::SetConfig);
}

int run_qdr450_save(const Qdr450Options& options, const DeviceCommand& command) {
  return run_record_verb([&] { return open_records(options); }, command, RecordVerb::Save);
}

int run_qdr450_restore(const Qdr450Options& options, const DeviceCommand& command) {
  return run_record_verb([&] { return open_records(options); }, command, RecordVerb::Restore);
}

int run_qdr450_flash(const Qdr450Options& options) {
  // The comparison is true when both are given and when neither is, so a single test refuses both
  // cases.
  if (options.file.has_value() == options.builtin) return usage_error("give either --builtin or --file");
  FlashProgress progress;
  // FlashProgress is declared before the device, and so destroyed after it, because the events
  // object refers to it.
  auto device = open_module(options, std::make_unique<UpdateProgress>(progress));
  if (!device) return device.error();
  qdr450_canopen::UpdateOptions update_options;
  // Ties the update to the progress object's stop token, so that a stop requested there can reach
  // the running procedure.
  update_options.stop = progress.stop_token();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The device pointer is moved into whichever update runs; the local one is empty afterwards and
  // must not be used again.
  const auto result = options.file
                          ? qdr450_canopen::update_from_file(std::move(*device), *options.file, done, update_options)
                          : qdr450_canopen::update_from_builtin(std::move(*device), done, update_options);
  // No text means success; otherwise finish receives the formatted error, and its result is the
  // exit code.
  return progress.finish(result ? std::nullopt : std::optional(fmt::format("{}", result.error())));
}

int run_qdr450_status(const Qdr450Options& options) {
  // The CSV options are checked first, so a bad combination is refused without opening the
  // adapter.
  if (int code = check_status_csv(options.status); code != exit_ok) return code;
  auto device = open_module(options);
  if (!device) return device.error();
  // CSV output comes from the device's history and can go on as csv_follow decides; without it,
  // one JSON snapshot is printed and the command ends.
  if (options.status.csv) return write_history_csv((*device)->history(), csv_follow(options.status));
  return print_json(qdr450_canopen::measures_json(**device));
}

int run_qdr450_config(const Qdr450Options& options) {
  auto device = open_module(options);
  if (!device) return device.error();
  // A record whose values were not read holds zeros, not the module's values.
  if (int code = check_records_read((*device)->config(), (*device)->factory()); code != exit_ok) return code;
  return print_json(qdr450_canopen::records_json(**device));
}

}  // namespace peltagui::cli
