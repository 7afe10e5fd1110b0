// Commands for a rack of power modules: the modules found by their heartbeats, and the update of
// all of them, through the same rack object the rack page uses.

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands.hpp"
#include "parse.hpp"
#include "qdr450rack_canopen/rack.hpp"

namespace peltagui::cli {

namespace {

using qdr450_canopen::UpdateState;
using qdr450rack_canopen::Qdr450Rack;

// Prints each update state change of one module as a line: "node 32: Sending(50)".
class StatePrinter final : public qdr450_canopen::DeviceEvents {
 public:
  explicit StatePrinter(std::uint8_t node_id) : node_id_(node_id) {}
  void on_update_state(const UpdateState& state) override {
    static std::mutex print;  // modules may report from several threads
    std::lock_guard lock(print);
    if (last_ && *last_ == state) return;
    last_ = state;
    fmt::print("node {}: {}\n", node_id_, state);
    std::fflush(stdout);
  }

 private:
  std::uint8_t node_id_;
  std::optional<UpdateState> last_;
};

struct Listened {
  std::unique_ptr<Qdr450Rack> rack;
  std::vector<qdr450rack_canopen::RackEntry> modules;
};

// Listens to the bus for the given time and gives the modules found, or the exit code.
tl::expected<Listened, int> listen(const RackOptions& options, qdr450rack_canopen::EventsFactory events) {
  const auto seconds = parse_number<std::uint32_t>(options.seconds);
  if (!seconds) return tl::unexpected(usage_error(fmt::format("invalid time \"{}\"", options.seconds)));
  const auto wait_ms = parse_number<std::uint32_t>(options.wait_ms);
  if (!wait_ms) return tl::unexpected(usage_error(fmt::format("invalid time \"{}\"", options.wait_ms)));
  auto bus = open_adapter(options.bus);
  if (!bus) return tl::unexpected(bus.error());
  Listened out;
  out.rack = std::make_unique<Qdr450Rack>(*bus, qdr450rack_canopen::RackTiming{}, std::move(events));
  std::this_thread::sleep_for(std::chrono::seconds(*seconds));
  out.modules = out.rack->modules();
  // Serial and firmware version come with each module's first complete reading.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*wait_ms);
  for (const auto& module : out.modules) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)module.device->wait_initialized(std::max(left, std::chrono::milliseconds(0)));
  }
  return out;
}

}  // namespace

int run_rack_list(const RackOptions& options) {
  auto listened = listen(options, {});
  if (!listened) return listened.error();
  for (const auto& module : listened->modules) {
    const auto& device = *module.device;
    const auto version = device.firmware_version_string();
    const std::string serial = device.initialized() ? fmt::format("{}", device.serial()) : "-";
    fmt::print("node {} position {} serial {} firmware {}\n", module.node_id, module.position, serial,
               version ? std::string(version->begin(), version->end()) : "-");
  }
  std::fflush(stdout);
  return exit_ok;
}

int run_rack_flash(const RackOptions& options) {
  if (!options.file) return usage_error("rack flash needs --file");
  auto listened = listen(options, [](std::uint8_t node_id) { return std::make_unique<StatePrinter>(node_id); });
  if (!listened) return listened.error();
  if (listened->modules.empty()) {
    fmt::print(stderr, "No module found\n");
    return exit_failed;
  }
  std::vector<std::shared_ptr<qdr450_canopen::Qdr450Device>> devices;
  for (const auto& module : listened->modules) devices.push_back(module.device);
  const auto outcomes = qdr450rack_canopen::update_modules(devices, *options.file, qdr450rack_canopen::module_update());
  int code = exit_ok;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i]) continue;
    fmt::print(stderr, "node {}: {}\n", listened->modules[i].node_id, outcomes[i].error());
    code = exit_failed;
  }
  return code;
}

}  // namespace peltagui::cli
