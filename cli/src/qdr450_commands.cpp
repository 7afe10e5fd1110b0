// Commands for a single power module: its measures, its configuration and factory records, and
// the firmware update, run by the same device object and procedure the device page uses.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "canopen_client/node.hpp"
#include "commands.hpp"
#include "parse.hpp"
#include "qdr450_canopen/device.hpp"
#include "qdr450_canopen/json.hpp"
#include "qdr450_canopen/update.hpp"
#include "flash.hpp"

namespace peltagui::cli {

namespace {

using qdr450_canopen::Json;
using qdr450_canopen::Qdr450Device;
using qdr450_canopen::Qdr450Error;

// The module's device object after its first full pass, or the exit code of the failure
// (already reported).
tl::expected<std::shared_ptr<Qdr450Device>, int> open_module(const Qdr450Options& options,
                                                              std::unique_ptr<qdr450_canopen::DeviceEvents> events = nullptr) {
  std::optional<std::uint8_t> node_id;
  if (options.node) {
    node_id = parse_number<std::uint8_t>(*options.node);
    if (!node_id || *node_id < 1 || *node_id > 127)
      return tl::unexpected(usage_error(fmt::format("invalid node id \"{}\": expected 1 to 127", *options.node)));
  }
  const auto wait_ms = parse_number<std::uint32_t>(options.wait_ms);
  if (!wait_ms) return tl::unexpected(usage_error(fmt::format("invalid time \"{}\"", options.wait_ms)));
  const auto timeout_ms = parse_number<std::uint32_t>(options.timeout_ms);
  if (!timeout_ms || *timeout_ms == 0)
    return tl::unexpected(usage_error(fmt::format("invalid time-out \"{}\"", options.timeout_ms)));
  const std::chrono::milliseconds timeout(*timeout_ms);

  auto bus = open_adapter(options.bus);
  if (!bus) return tl::unexpected(bus.error());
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
  auto device = Qdr450Device::start(Qdr450Device::create(std::move(*node), std::move(events), timing));
  if (!device->wait_initialized(std::chrono::milliseconds(*wait_ms))) {
    fmt::print(stderr, "The module at node {} gave no complete reading within {} ms\n",
               device->node()->node_id(), *wait_ms);
    return tl::unexpected(int{exit_failed});
  }
  return device;
}

int print_json(const std::optional<Json>& json) {
  if (!json) {
    fmt::print(stderr, "The module's reading is incomplete\n");
    return exit_failed;
  }
  const std::string text = json->dump(2) + "\n";
  return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? exit_ok : exit_failed;
}

// The update states to the command's output; the module's own text lines are not its output.
class UpdateProgress final : public qdr450_canopen::DeviceEvents {
 public:
  explicit UpdateProgress(FlashProgress& progress) : progress_(progress) {}
  void on_text(const std::string&, std::uint32_t) override {}
  void on_update_state(const qdr450_canopen::UpdateState& state) override {
    progress_.on_state(fmt::format("{}", state));
  }

 private:
  FlashProgress& progress_;
};

}  // namespace

int run_qdr450_flash(const Qdr450Options& options) {
  if (options.file.has_value() == options.builtin) return usage_error("give either --builtin or --file");
  FlashProgress progress;
  auto device = open_module(options, std::make_unique<UpdateProgress>(progress));
  if (!device) return device.error();
  qdr450_canopen::UpdateOptions update_options;
  update_options.stop = progress.stop_token();
  auto done = std::make_shared<std::atomic<bool>>(false);
  const auto result = options.file
                          ? qdr450_canopen::update_from_file(std::move(*device), *options.file, done, update_options)
                          : qdr450_canopen::update_from_builtin(std::move(*device), done, update_options);
  return progress.finish(result ? std::nullopt : std::optional(fmt::format("{}", result.error())));
}

int run_qdr450_status(const Qdr450Options& options) {
  auto device = open_module(options);
  if (!device) return device.error();
  return print_json(qdr450_canopen::measures_json(**device));
}

int run_qdr450_config(const Qdr450Options& options) {
  auto device = open_module(options);
  if (!device) return device.error();
  return print_json(qdr450_canopen::records_json(**device));
}

}  // namespace peltagui::cli
