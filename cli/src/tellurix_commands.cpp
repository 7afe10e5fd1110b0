// Commands for a device of the second family: status, config, flash. They run the device library
// the page runs: its polling and message threads fill the cache, the update is the same procedure.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stop_token>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <string_view>

#include "follow_csv.hpp"
#include "canopen_client/node.hpp"
#include "commands.hpp"
#include "device_actions.hpp"
#include "device_records.hpp"
#include "flash.hpp"
#include "parse.hpp"
#include "tellurix_can/device.hpp"
#include "tellurix_can/update.hpp"

namespace peltagui::cli {

namespace {

using tellurix_can::Json;
using tellurix_can::TellurixDevice;

// The update states to the command's output.
class UpdateProgress final : public tellurix_can::TellurixEvents {
 public:
  // The FlashProgress has to outlive the device that holds these events: run_tellurix_flash
  // declares it before the device, so it is destroyed after it.
  explicit UpdateProgress(FlashProgress& progress) : progress_(progress) {}
  void on_text(const std::string&) override {}  // the device's chatter is not the command's output
  // Each state is turned into text by its formatter, for example "Sending(50)", and handed on as
  // it comes.
  void on_update_state(const tellurix_can::UpdateState& state) override { progress_.on_state(fmt::format("{}", state)); }

 private:
  FlashProgress& progress_;
};

// The device on the adapter, started and through its first pass; or the exit code.
tl::expected<std::shared_ptr<TellurixDevice>, int> open_device(const TellurixOptions& options,
                                                               std::unique_ptr<tellurix_can::TellurixEvents> events) {
  // The options are parsed before the adapter is opened, so a mistyped number is a usage error
  // without traffic on the bus.
  const auto wait = parse_number<std::uint32_t>(options.wait_ms);
  if (!wait) return tl::unexpected(usage_error(fmt::format("invalid wait \"{}\"", options.wait_ms)));
  const auto timeout_ms = parse_number<std::uint32_t>(options.timeout_ms);
  // Zero is refused for the time-out of an answer, while the wait above may be zero.
  if (!timeout_ms || *timeout_ms == 0)
    return tl::unexpected(usage_error(fmt::format("invalid time-out \"{}\"", options.timeout_ms)));
  const std::chrono::milliseconds timeout(*timeout_ms);
  // Without a node option the node is found by inquiry, which suits a bus with a single device.
  canopen_client::NodeSelector selector{canopen_client::NodeSelector::Inquire{}};
  if (options.node) {
    const auto id = parse_number<std::uint8_t>(*options.node);
    // Parsing as 8 bits refuses 300; the range then refuses 0 and 128 to 255, which are no CANopen
    // node ids.
    if (!id || *id < 1 || *id > 127)
      return tl::unexpected(usage_error(fmt::format("invalid node id \"{}\": expected 1 to 127", *options.node)));
    selector = {canopen_client::NodeSelector::Id{*id}};
  }
  auto bus = open_adapter(options.bus);
  // The error is an exit code already and is passed on as it is.
  if (!bus) return tl::unexpected(bus.error());
  // The LSS search for the node waits as long as every other answer.
  (*bus)->set_timeout(timeout);
  auto node = canopen_client::Node::create(*bus, selector, timeout);
  if (!node) {
    fmt::print(stderr, "{}\n", node.error());
    return tl::unexpected(int{exit_failed});
  }
  // Another kind of node would only time out; say what it is instead.
  if (auto checked = tellurix_can::check_device_name(**node); !checked) {
    fmt::print(stderr, "{}\n", checked.error());
    return tl::unexpected(int{exit_failed});
  }
  // The polling reads wait as long as the other transfers, as for the first family's module.
  tellurix_can::Timing timing;
  timing.response_timeout = timeout;
  // The device takes over the events here. Whoever needs their data afterwards must hold it
  // elsewhere, as open_records does with its shared RecordReads.
  auto device = TellurixDevice::start(TellurixDevice::create(*node, std::move(events), timing));
  // Blocks until the first pass is through or the wait is over, so that the commands can read the
  // device's cached values at once.
  if (!device->wait_initialized(std::chrono::milliseconds(*wait))) {
    fmt::print(stderr, "The device gave no readings within {} ms\n", *wait);
    return tl::unexpected(int{exit_failed});
  }
  return device;
}

// Silent default events: the command prints its result, not the device's notices.
class Quiet final : public tellurix_can::TellurixEvents {
 public:
  void on_text(const std::string&) override {}
};

// ---- Actions, outputs and records: the commands of the device page ----

using tellurix_can::Action;
using tellurix_can::OutputPin;

// The page's "Actions": its buttons, and its setpoints with their value.
struct PlainAction {
  std::string_view name;
  Action action;
};
// The order here is also that of the names in the message for an unknown action.
const PlainAction plain_actions[] = {
    {"start", {Action::DeviceStart{}}},
    {"stop", {Action::DeviceStop{}}},
    {"temporal-stop", {Action::DeviceTemporalStop{}}},
    {"verification-off", {Action::DisableVerification{}}},
};
// "verification-on" is the unlock exchange, not an action command.
constexpr std::string_view verification_on = "verification-on";
// A name added here passes the value check in named_action but needs a branch of its own there: a
// name in this list other than fan-speed and set-current ends as SetVoltage.
constexpr std::array<std::string_view, 3> value_actions{"set-current", "set-voltage", "fan-speed"};

// The action of a name with its value; none for the verification unlock; or the usage message.
tl::expected<std::optional<Action>, std::string> named_action(const std::string& name,
                                                              const std::optional<std::string>& value) {
  const bool takes_value = std::find(value_actions.begin(), value_actions.end(), name) != value_actions.end();
  if (takes_value && !value) return tl::unexpected(fmt::format("action {} needs a value", name));
  // This comes before the name is looked up, so an unknown name with a value is told that it takes
  // no value; without a value it gets the list of names.
  if (!takes_value && value) return tl::unexpected(fmt::format("action {} takes no value", name));
  // An empty optional is a success here, not an error: run_tellurix_action takes it as the request
  // to unlock.
  if (name == verification_on) return std::nullopt;
  for (const auto& plain : plain_actions)
    if (plain.name == name) return plain.action;
  if (name == "fan-speed") {
    const auto word = device_common::word_from_text(*value, device_common::WordType::F32);
    if (!word) return tl::unexpected(word.error());
    // The word holds the bit pattern of the float, so it is reinterpreted, not converted: "1.5"
    // gives 0x3FC00000, which is 1.5 again, where a numeric cast would make 1069547520.
    return Action{Action::SetFanSpeed{std::bit_cast<float>(*word)}};
  }
  if (takes_value) {
    const auto word = device_common::word_from_text(*value, device_common::WordType::I32);
    if (!word) return tl::unexpected(word.error());
    // A negative value is carried as its two's complement word: 0xFFFFFFFE becomes -2.
    const auto number = static_cast<std::int32_t>(*word);
    if (name == "set-current") return Action{Action::SetCurrent{number}};
    return Action{Action::SetVoltage{number}};
  }
  std::vector<std::string_view> names;
  for (const auto& plain : plain_actions) names.push_back(plain.name);
  names.push_back(verification_on);
  names.insert(names.end(), value_actions.begin(), value_actions.end());
  return tl::unexpected(fmt::format("unknown action \"{}\": expected one of {}", name, fmt::join(names, ", ")));
}

// A pin by its label in any case ("SD_FWD", "sd_fwd") or its number.
std::optional<OutputPin> named_pin(const std::string& text) {
  for (const auto pin : {OutputPin::SdFwd, OutputPin::DisFwd, OutputPin::Alarm}) {
    const auto label = tellurix_can::pin_label(pin);
    // With both ends given, std::equal compares the lengths too, so "sd" does not match "SD_FWD".
    // The casts are needed because tolower is undefined for a negative char.
    if (std::equal(label.begin(), label.end(), text.begin(), text.end(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
      return pin;
  }
  // Numbers are bounded by Alarm, which has to stay the highest enumerator: 0 to 2 are pins, 3
  // gives none.
  const auto number = parse_number<std::uint8_t>(text);
  if (number && *number <= static_cast<std::uint8_t>(OutputPin::Alarm)) return static_cast<OutputPin>(*number);
  return std::nullopt;
}

// The inherited constructor takes the session's RecordReads, the same object the records are built
// on.
class Counting final : public CountingEvents<tellurix_can::TellurixEvents, tellurix_can::ConfigRecord,
                                             tellurix_can::FactoryRecord> {
 public:
  using CountingEvents::CountingEvents;
  void on_text(const std::string&) override {}
};
using Records = DeviceRecords<TellurixDevice, tellurix_can::TellurixFamily>;

// The records are built on *device and *reads. Both live on the heap behind shared pointers, so
// their addresses hold when the session is moved out of open_records, and the reverse order of
// destruction ends the records first.
struct RecordSession {
  std::shared_ptr<RecordReads> reads = std::make_shared<RecordReads>();
  std::shared_ptr<TellurixDevice> device;
  // Empty until the device is open, since the records cannot be built without it.
  std::optional<Records> records;
};

tl::expected<RecordSession, int> open_records(const TellurixOptions& options) {
  RecordSession session;
  auto device = open_device(options, std::make_unique<Counting>(session.reads));
  if (!device) return tl::unexpected(device.error());
  session.device = std::move(*device);
  // The identity text names the firmware; a device without one has its software version only.
  auto firmware = session.device->app_id();
  if (firmware.empty()) {
    const auto version = session.device->version();
    firmware.assign(version.begin(), version.end());
  }
  session.records.emplace(*session.device, *session.reads, "tellurix", std::move(firmware));
  return session;
}

int print_json(const Json& json) {
  fmt::print("{}\n", json.dump(2));
  // Flushing here turns a failed write, for example to a closed pipe, into a failing exit code; at
  // the end of the process it would go unnoticed.
  return std::fflush(stdout) == 0 ? int{exit_ok} : int{exit_failed};
}

}  // namespace

int run_tellurix_status(const TellurixOptions& options) {
  // Wrong CSV options end the command before the adapter is opened.
  if (int code = check_status_csv(options.status); code != exit_ok) return code;
  auto device = open_device(options, std::make_unique<Quiet>());
  if (!device) return device.error();
  if (options.status.csv) return write_history_csv((*device)->history(), csv_follow(options.status));
  const auto& d = **device;
  Json out = Json::object();
  out["node_id"] = d.node()->node_id();
  out["app_id"] = d.app_id();
  out["serial"] = d.serial();
  const auto version = d.version();
  out["version"] = std::string(version.begin(), version.end());
  Json alarms = Json::array();
  const auto table = d.alarms();
  // The id indexes the flags and the names alike, so both tables must keep the same order.
  for (std::size_t id = 0; id < table.size; ++id)
    if (table.active[id]) alarms.push_back(std::string(tellurix_can::alarm_names[id]));
  out["alarms"] = std::move(alarms);
  out["status"] = d.status() ? tellurix_can::json_value(*d.status()) : Json(nullptr);
  const auto meas = d.measures();
  const auto control = d.control();
  const auto additional = d.additional();
  const auto inmediate = d.inmediate();
  const auto adc = d.raw();
  // The groups are all or nothing: if one of the five readings is missing, none of their keys is
  // in the output, while the keys above are still there.
  if (meas && control && additional && inmediate && adc) {
    const auto groups = tellurix_can::measures_json(*meas, *control, *additional, *inmediate, *adc);
    for (const auto& [key, value] : groups.items()) out[key] = value;
  }
  return print_json(out);
}

int run_tellurix_config(const TellurixOptions& options) {
  auto device = open_device(options, std::make_unique<Quiet>());
  if (!device) return device.error();
  const auto config = (*device)->config();
  const auto factory = (*device)->factory();
  if (!config || !factory) return exit_failed;
  // A record whose values were not read holds zeros, not the device's values.
  if (int code = check_records_read(config, factory); code != exit_ok) return code;
  return print_json(tellurix_can::records_json(*config, *factory));
}

int run_tellurix_action(const TellurixOptions& options, const DeviceCommand& command) {
  // The name and its value are checked before the device is opened, so a mistake costs no wait for
  // readings.
  const auto action = named_action(command.action, command.value);
  if (!action) return usage_error(action.error());
  auto device = open_device(options, std::make_unique<Quiet>());
  if (!device) return device.error();
  // *action is the optional inside the expected and **action the Action itself; an empty optional
  // stands for "verification-on".
  return action_outcome(*action ? (*device)->action(**action) : (*device)->unlock_verification());
}

int run_tellurix_output(const TellurixOptions& options, const DeviceCommand& command) {
  const auto pin = named_pin(command.pin);
  if (!pin) return usage_error(fmt::format("unknown pin \"{}\": expected 0 to 2, sd_fwd, dis_fwd or alarm", command.pin));
  const auto action = pin_force_action<Action>(*pin, command.force);
  if (!action) return usage_error(action.error());
  auto device = open_device(options, std::make_unique<Quiet>());
  if (!device) return device.error();
  return action_outcome((*device)->action(*action));
}

int run_tellurix_set(const TellurixOptions& options, const DeviceCommand& command, bool factory_record) {
  // The device is handed over as a function, so run_record_verb decides when it is opened and gets
  // the exit code if that fails.
  return run_record_verb([&] { return open_records(options); }, command,
                         factory_record ? RecordVerb::SetFactory : RecordVerb::SetConfig);
}

int run_tellurix_save(const TellurixOptions& options, const DeviceCommand& command) {
  return run_record_verb([&] { return open_records(options); }, command, RecordVerb::Save);
}

int run_tellurix_restore(const TellurixOptions& options, const DeviceCommand& command) {
  return run_record_verb([&] { return open_records(options); }, command, RecordVerb::Restore);
}

int run_tellurix_flash(const TellurixOptions& options) {
  // Both together are refused; with neither, the builtin image is used, since the choice below
  // looks at the file alone.
  if (options.builtin && options.file) return usage_error("give either --builtin or --file");
  FlashProgress progress;
  auto device = open_device(options, std::make_unique<UpdateProgress>(progress));
  if (!device) return device.error();
  tellurix_can::UpdateOptions update_options;
  // The token lets a stop asked of the progress reach the running update.
  update_options.stop = progress.stop_token();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The device is moved into the update, so it must not be used below this call.
  const auto result = options.file
                          ? tellurix_can::update_from_file(std::move(*device), *options.file, done, update_options)
                          : tellurix_can::update_from_builtin(std::move(*device), done, update_options);
  // No text means success; a failed update hands over its error as text, and finish gives the exit
  // code.
  return progress.finish(result ? std::nullopt : std::optional(fmt::format("{}", result.error())));
}

}  // namespace peltagui::cli
