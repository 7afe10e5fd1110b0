// Commands for a rack of power modules: the modules found by their heartbeats, and the update of
// all of them, through the same rack object the rack page uses.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands.hpp"
#include "device_records.hpp"
#include "parse.hpp"
#include "qdr450_canopen/json.hpp"
#include "qdr450rack_canopen/rack.hpp"

namespace peltagui::cli {

namespace {

using qdr450_canopen::UpdateState;
using qdr450rack_canopen::Qdr450Rack;

// Prints each update state change of one module as a line: "node 32: Sending(50)".
class StatePrinter final : public qdr450_canopen::DeviceEvents {
 public:
  // The state carries no node id, so each printer is given the one of its module when it is
  // created.
  explicit StatePrinter(std::uint8_t node_id) : node_id_(node_id) {}
  void on_update_state(const UpdateState& state) override {
    // Being static, the lock is shared by the printers of all modules. It is held until after the
    // flush, so lines from two modules cannot mix.
    static std::mutex print;  // modules may report from several threads
    std::lock_guard lock(print);
    // A repeated state prints nothing: Sending(50), Sending(50), Sending(51) gives two lines.
    if (last_ && *last_ == state) return;
    last_ = state;
    fmt::print("node {}: {}\n", node_id_, state);
    std::fflush(stdout);
  }

 private:
  std::uint8_t node_id_;
  std::optional<UpdateState> last_;
};

// The rack travels with its entries so that it stays alive while a command works on the modules.
// Members are destroyed in reverse order, the entries before the rack.
struct Listened {
  std::unique_ptr<Qdr450Rack> rack;
  std::vector<qdr450rack_canopen::RackEntry> modules;
};

// Listens to the bus for the given time (or until the given number of modules is found) and gives
// the modules found, or the exit code.
tl::expected<Listened, int> listen(const RackOptions& options, qdr450rack_canopen::EventsFactory events) {
  const auto seconds = parse_number<std::uint32_t>(options.seconds);
  if (!seconds) return tl::unexpected(usage_error(fmt::format("invalid time \"{}\"", options.seconds)));
  // Left empty without a wanted number, in which case the full listening time is used.
  std::optional<std::uint32_t> wanted;
  if (options.modules) {
    wanted = parse_number<std::uint32_t>(*options.modules);
    // Zero is refused: the loop below would end at once, having listened to nothing.
    if (!wanted || *wanted == 0)
      return tl::unexpected(usage_error(fmt::format("invalid number of modules \"{}\"", *options.modules)));
  }
  const auto wait_ms = parse_number<std::uint32_t>(options.wait_ms);
  if (!wait_ms) return tl::unexpected(usage_error(fmt::format("invalid time \"{}\"", options.wait_ms)));
  const auto timeout_ms = parse_number<std::uint32_t>(options.timeout_ms);
  if (!timeout_ms || *timeout_ms == 0)
    return tl::unexpected(usage_error(fmt::format("invalid time-out \"{}\"", options.timeout_ms)));
  auto bus = open_adapter(options.bus);
  if (!bus) return tl::unexpected(bus.error());
  Listened out;
  qdr450rack_canopen::RackTiming timing;
  // Has to be set before the polling time-out, which is copied from it by dereferencing.
  timing.sdo_timeout = std::chrono::milliseconds(*timeout_ms);
  // The modules' polling reads wait as long as the identification's transfers.
  timing.device.response_timeout = *timing.sdo_timeout;
  out.rack = std::make_unique<Qdr450Rack>(*bus, timing, std::move(events));
  // The steady clock keeps the listening time right even if the system time is changed meanwhile.
  const auto listened_until = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
  if (wanted) {
    // The rack has no event for a new module; a look every 20 ms costs nothing beside the bus.
    while (out.rack->modules().size() < *wanted && std::chrono::steady_clock::now() < listened_until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } else {
    std::this_thread::sleep_until(listened_until);
  }
  // A snapshot: modules that appear later are left out. It can hold more than the wanted number
  // when several are found between two looks.
  out.modules = out.rack->modules();
  // Serial and firmware version come with each module's first complete reading.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*wait_ms);
  // One deadline covers all modules, so the total wait does not grow with their number. With 3000
  // ms, if the first takes 2000, the second has at most 1000; after that the wait is zero. The
  // results are ignored here, so callers must check initialized() themselves.
  for (const auto& module : out.modules) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)module.device->wait_initialized(std::max(left, std::chrono::milliseconds(0)));
  }
  return out;
}

// Empty when the version was not read or holds nothing but NUL bytes; callers treat the two alike.
std::string firmware_text(const qdr450_canopen::Qdr450Device& device) {
  const auto bytes = device.firmware_version_string();
  if (!bytes) return {};
  std::string text(bytes->begin(), bytes->end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

using Counting = CountingEvents<qdr450_canopen::DeviceEvents, qdr450_canopen::ConfigRecord, qdr450_canopen::FactoryRecord>;

// The record reads of every module, made as the rack creates its device objects (on its thread).
class ReadsByNode {
 public:
  // The returned function holds a pointer to this object, which must therefore outlive the rack
  // that calls it.
  qdr450rack_canopen::EventsFactory factory() {
    return [this](std::uint8_t node_id) -> std::unique_ptr<qdr450_canopen::DeviceEvents> {
      auto reads = std::make_shared<RecordReads>();
      {
        std::lock_guard lock(mutex_);
        // If a device is created again for the same node id, its new counters replace the old ones
        // in the map.
        reads_[node_id] = reads;
      }
      return std::make_unique<Counting>(std::move(reads));
    };
  }
  // Returns a shared pointer, so the counters stay valid after the lock is released, even if the
  // map entry is replaced. Null means that no device was created for this node id.
  [[nodiscard]] std::shared_ptr<RecordReads> of(std::uint8_t node_id) const {
    std::lock_guard lock(mutex_);
    const auto found = reads_.find(node_id);
    return found == reads_.end() ? nullptr : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint8_t, std::shared_ptr<RecordReads>> reads_;
};

}  // namespace

// Modules without a complete reading are still listed, with nulls. An empty rack is no failure
// either: it prints an empty array and returns exit_ok.
int run_rack_status(const RackOptions& options) {
  auto listened = listen(options, {});
  if (!listened) return listened.error();
  qdr450_canopen::Json modules = qdr450_canopen::Json::array();
  for (const auto& module : listened->modules) {
    const auto& device = *module.device;
    qdr450_canopen::Json entry = qdr450_canopen::Json::object();
    entry["node_id"] = module.node_id;
    entry["position"] = module.position;
    // Null until read: a module that gave no complete reading has no serial or measures to show.
    entry["serial"] = device.initialized() ? qdr450_canopen::Json(device.serial()) : qdr450_canopen::Json(nullptr);
    const auto firmware = firmware_text(device);
    entry["firmware"] = firmware.empty() ? qdr450_canopen::Json(nullptr) : qdr450_canopen::Json(firmware);
    qdr450_canopen::Json alarms = qdr450_canopen::Json::array();
    // The position in the alarm table is also the index into alarm_names, so the two must keep the
    // same order.
    const auto table = device.alarms();
    for (std::size_t id = 0; id < table.size; ++id)
      if (table.active[id]) alarms.push_back(std::string(qdr450_canopen::alarm_names[id]));
    entry["alarms"] = std::move(alarms);
    const auto measures = qdr450_canopen::measures_json(device);
    entry["measures"] = measures ? *measures : qdr450_canopen::Json(nullptr);
    modules.push_back(std::move(entry));
  }
  qdr450_canopen::Json out = qdr450_canopen::Json::object();
  out["modules"] = std::move(modules);
  const std::string text = out.dump(2) + "\n";
  return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? exit_ok : exit_failed;
}

int run_rack_config_save(const RackOptions& options, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A directory that already exists is no error to create_directories. The second test refuses a
  // path that is something else; ec is clear then, hence the separate text.
  if (ec || !std::filesystem::is_directory(dir)) {
    fmt::print(stderr, "Cannot make the directory {}: {}\n", dir, ec ? ec.message() : "not a directory");
    return exit_failed;
  }
  // Declared before the listening result, so that it is destroyed after the rack whose events
  // factory points to it.
  ReadsByNode reads;
  auto listened = listen(options, reads.factory());
  if (!listened) return listened.error();
  if (listened->modules.empty()) {
    fmt::print(stderr, "No module found\n");
    return exit_failed;
  }
  // One failure makes the whole command fail, but the loop goes on and saves the remaining
  // modules.
  int code = exit_ok;
  std::set<std::uint32_t> saved;  // two modules with one serial would write one file
  for (const auto& module : listened->modules) {
    auto& device = *module.device;
    const auto counted = reads.of(module.node_id);
    // Reports the reason and marks the command as failed; skipping the module is left to the
    // continue after each call.
    const auto fail = [&](const std::string& why) {
      fmt::print(stderr, "node {}: {}\n", module.node_id, why);
      code = exit_failed;
    };
    if (!counted || !device.initialized()) {
      fail("no complete reading");
      continue;
    }
    if (device.serial() == 0xFFFFFFFF) {  // the device object's value until the module reports one
      fail("the serial number could not be read: not saved");
      continue;
    }
    // insert gives false when the serial is already in the set, so the first module with a serial
    // keeps the file and later ones are refused.
    if (!saved.insert(device.serial()).second) {
      fail(fmt::format("serial {} was already saved from another module: not saved", device.serial()));
      continue;
    }
    DeviceRecords<qdr450_canopen::Qdr450Device, qdr450_canopen::Qdr450Family> records(device, *counted, "qdr450",
                                                                                     firmware_text(device));
    if (records.save(serial_file(dir, device.serial())) != exit_ok) code = exit_failed;
  }
  return code;
}

int run_rack_list(const RackOptions& options) {
  auto listened = listen(options, {});
  if (!listened) return listened.error();
  for (const auto& module : listened->modules) {
    const auto& device = *module.device;
    const auto version = device.firmware_version_string();
    // The serial is shown only after a complete reading; until then a dash keeps the line's fields
    // in place.
    const std::string serial = device.initialized() ? fmt::format("{}", device.serial()) : "-";
    fmt::print("node {} position {} serial {} firmware {}\n", module.node_id, module.position, serial,
               version ? std::string(version->begin(), version->end()) : "-");
  }
  std::fflush(stdout);
  return exit_ok;
}

int run_rack_flash(const RackOptions& options) {
  if (!options.file) return usage_error("rack flash needs --file");
  // A printer is made for each device the rack creates, so state lines appear while the update
  // runs.
  auto listened = listen(options, [](std::uint8_t node_id) { return std::make_unique<StatePrinter>(node_id); });
  if (!listened) return listened.error();
  if (listened->modules.empty()) {
    fmt::print(stderr, "No module found\n");
    return exit_failed;
  }
  // Filled in the order of the modules, which the loop over the outcomes relies on: outcome i is
  // reported under the node id of module i.
  std::vector<std::shared_ptr<qdr450_canopen::Qdr450Device>> devices;
  for (const auto& module : listened->modules) devices.push_back(module.device);
  const auto outcomes = qdr450rack_canopen::update_modules(devices, *options.file, qdr450rack_canopen::module_update());
  // Successful modules are passed over in silence here. A single failed one is enough for
  // exit_failed, even if the others were updated.
  int code = exit_ok;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i]) continue;
    fmt::print(stderr, "node {}: {}\n", listened->modules[i].node_id, outcomes[i].error());
    code = exit_failed;
  }
  return code;
}

}  // namespace peltagui::cli
