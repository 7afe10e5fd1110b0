// Commands for a device of the second family: status, config, flash. They run the device library
// the page runs: its polling and message threads fill the cache, the update is the same procedure.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stop_token>

#include <fmt/format.h>

#include "canopen_client/node.hpp"
#include "commands.hpp"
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
  explicit UpdateProgress(FlashProgress& progress) : progress_(progress) {}
  void on_text(const std::string&) override {}  // the device's chatter is not the command's output
  void on_update_state(const tellurix_can::UpdateState& state) override { progress_.on_state(fmt::format("{}", state)); }

 private:
  FlashProgress& progress_;
};

// The device on the adapter, started and through its first pass; or the exit code.
tl::expected<std::shared_ptr<TellurixDevice>, int> open_device(const TellurixOptions& options,
                                                               std::unique_ptr<tellurix_can::TellurixEvents> events) {
  const auto wait = parse_number<std::uint32_t>(options.wait_ms);
  if (!wait) return tl::unexpected(usage_error(fmt::format("invalid wait \"{}\"", options.wait_ms)));
  canopen_client::NodeSelector selector{canopen_client::NodeSelector::Inquire{}};
  if (options.node) {
    const auto id = parse_number<std::uint8_t>(*options.node);
    if (!id || *id < 1 || *id > 127)
      return tl::unexpected(usage_error(fmt::format("invalid node id \"{}\": expected 1 to 127", *options.node)));
    selector = {canopen_client::NodeSelector::Id{*id}};
  }
  auto bus = open_adapter(options.bus);
  if (!bus) return tl::unexpected(bus.error());
  auto node = canopen_client::Node::create(*bus, selector);
  if (!node) {
    fmt::print(stderr, "{}\n", node.error());
    return tl::unexpected(int{exit_failed});
  }
  // Another kind of node would only time out; say what it is instead.
  if (auto checked = tellurix_can::check_device_name(**node); !checked) {
    fmt::print(stderr, "{}\n", checked.error());
    return tl::unexpected(int{exit_failed});
  }
  auto device = TellurixDevice::start(TellurixDevice::create(*node, std::move(events)));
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

int print_json(const Json& json) {
  fmt::print("{}\n", json.dump(2));
  return std::fflush(stdout) == 0 ? int{exit_ok} : int{exit_failed};
}

}  // namespace

int run_tellurix_status(const TellurixOptions& options) {
  auto device = open_device(options, std::make_unique<Quiet>());
  if (!device) return device.error();
  const auto& d = **device;
  Json out = Json::object();
  out["node_id"] = d.node()->node_id();
  out["app_id"] = d.app_id();
  out["serial"] = d.serial();
  const auto version = d.version();
  out["version"] = std::string(version.begin(), version.end());
  Json alarms = Json::array();
  const auto table = d.alarms();
  for (std::size_t id = 0; id < table.size; ++id)
    if (table.active[id]) alarms.push_back(std::string(tellurix_can::alarm_names[id]));
  out["alarms"] = std::move(alarms);
  out["status"] = d.status() ? tellurix_can::json_value(*d.status()) : Json(nullptr);
  const auto meas = d.measures();
  const auto control = d.control();
  const auto additional = d.additional();
  const auto inmediate = d.inmediate();
  const auto adc = d.raw();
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
  return print_json(tellurix_can::records_json(*config, *factory));
}

int run_tellurix_flash(const TellurixOptions& options) {
  FlashProgress progress;
  auto device = open_device(options, std::make_unique<UpdateProgress>(progress));
  if (!device) return device.error();
  tellurix_can::UpdateOptions update_options;
  update_options.stop = progress.stop_token();
  auto done = std::make_shared<std::atomic<bool>>(false);
  const auto result = options.file
                          ? tellurix_can::update_from_file(std::move(*device), *options.file, done, update_options)
                          : tellurix_can::update_from_builtin(std::move(*device), done, update_options);
  return progress.finish(result ? std::nullopt : std::optional(fmt::format("{}", result.error())));
}

}  // namespace peltagui::cli
