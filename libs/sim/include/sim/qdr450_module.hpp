#pragma once

// A simulated single power module on a virtual bus, speaking what the tool relies on: the
// identity objects, the five measure groups at 0x3000 with live values, the configuration and
// factory records with defaults and limits at 0x3001/0x3002 (out-of-range writes refused, the
// refused variables listed at :05), the alarm object 0x3003, the action commands at 0x3004, the
// rack position 0x3102, the firmware version string 0x5003, and the boot loader (below). It boots
// pre-operational and
// sends alarm, event and text PDOs once started (NMT StartNode); alarm and event PDOs go again
// every `repeat_period` until acknowledged (PDO2/PDO3 consume with their first byte).
//
// Boot loader (objects 0x5000/0x5001, same node id, the application's objects stay served): a
// write of 1 to 0x5000:04 erases the application area (0x5000:04 reads 1 for `erase_time`, then
// 0); 0x5000:01 takes the 12-byte image descriptor; each 2048-byte page written to 0x5000:02 goes
// to the address written to 0x5001:00 just before it (page-aligned, 0x08002000..0x0803C800); a
// read of 0x5000:02 checks the written flash against the descriptor (CRC-32, gaps as 0xFF) and
// gives 1 or 0; a write of 1 to 0x5000:03 starts a checked image, after which the module reports
// `firmware_version_after_update` (0x5003) and its field 1 as software version (0x100A).
//
// The module behaves like the real one as far as a technician can tell: "Device Start" soft-starts
// the converter into Normal operation at the configured output voltage, "Device Stop" stops it,
// verification mode runs the converter from the setpoints the actions set, calibration commands
// change the factory factor and offset of a channel, and the measures follow with a little noise.
//
//   auto bus = std::make_shared<sim::VirtualBus>();
//   sim::Qdr450Module module(bus, {.node_id = 0x20});
//   module.set_alarm(3, true);                 // input_overcurrent: object and PDO
//   module.answer_with(0x3000, 1, words(...));  // fault injection: any answer for any object

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "canopen/sdo.hpp"
#include "drivers/driver.hpp"
#include "firmware/images.hpp"
#include "sim/canopen_node.hpp"
#include "sim/device_shell.hpp"
#include "sim/virtual_bus.hpp"

namespace sim {

struct Qdr450ModuleConfig {
  std::uint8_t node_id = 0x20;
  LssIdentity identity{0x000004A2, 0x00000450, 0x00010004, 450001};
  std::uint32_t serial = 450001;
  std::int32_t rack_position = 1;
  std::uint16_t heartbeat_ms = 500;
  std::string software_version = "1.4.2";
  std::string firmware_version = "QDR450|1.4.2|2024-05-17|release";
  std::chrono::milliseconds tick{20};            // model step: ramps, alarm checks, PDO repeats
  std::chrono::milliseconds repeat_period{500};  // an unacknowledged alarm or event PDO goes again
  std::chrono::milliseconds soft_start{1000};    // converter ramp time
  bool noise = true;                             // off: measures are exact (tests)
  std::chrono::milliseconds erase_time{300};     // the erase reports busy this long
  // What the module runs after a successful update (the pages do not reach the version block of
  // an image, so the stand-in is told).
  std::string firmware_version_after_update{firmware::qdr450_version};
};

class Qdr450Module {
 public:
  static constexpr std::size_t alarm_count = 13;
  // Device states (word 9 of meas) and converter states (word 10).
  enum class DeviceState : std::uint32_t { Verification = 0, Stop = 1, Error = 2, Waiting = 3, Normal = 4 };
  enum class ConverterState : std::uint32_t {
    Wait = 0, Off = 1, SoftStart = 2, OperationOn = 3, VerificationSoftStart = 11, Verification = 12,
    VerificationIloop = 13,
  };

  Qdr450Module(std::shared_ptr<VirtualBus> bus, Qdr450ModuleConfig config = {});
  ~Qdr450Module();
  Qdr450Module(const Qdr450Module&) = delete;
  Qdr450Module& operator=(const Qdr450Module&) = delete;

  [[nodiscard]] CanOpenNode& node() noexcept { return device_.node(); }
  [[nodiscard]] std::uint8_t node_id() const noexcept { return config_.node_id; }

  // ---- What happens at the module ----
  // Sets or clears an alarm: the alarm object changes and, on a change, an alarm PDO is queued.
  void set_alarm(std::size_t id, bool active);
  // Queues an event PDO (code, index).
  void send_event(std::uint8_t code, std::uint8_t index);
  // Sends a text line (CR LF appended) cut into PDO4 frames of up to 8 bytes.
  void send_text(std::string_view line);
  void set_serial(std::uint32_t serial);
  void set_input_voltage(float volts);

  // ---- Fault injection ----
  // Every read of the object gives this answer (bytes or an abort) until cleared with nothing.
  void answer_with(std::uint16_t index, std::uint8_t subindex,
                   std::optional<tl::expected<Bytes, canopen::AbortCode>> answer) {
    device_.answer_with(index, subindex, std::move(answer));
  }
  // The erase never ends (the status keeps reading 1).
  void keep_erasing(bool forever) { device_.keep_erasing(forever); }
  // The next page is stored with one bit flipped, so the check against the descriptor fails.
  void corrupt_next_page() { device_.corrupt_next_page(); }
  // The boot loader answers nothing (its objects time out; the rest of the module goes on).
  void silence_boot_loader(bool silent);

  // ---- What a test can see ----
  [[nodiscard]] DeviceState device_state() const;
  [[nodiscard]] ConverterState converter_state() const;
  [[nodiscard]] std::vector<std::uint32_t> config_values() const;
  [[nodiscard]] std::vector<std::uint32_t> factory_values() const;
  // Every action command the module accepted, as written.
  [[nodiscard]] std::vector<Bytes> actions() const { return device_.actions(); }
  // Alarm and event PDOs still waiting for their acknowledgement.
  [[nodiscard]] std::size_t unacknowledged() const;
  // Writes to the boot-loader objects in order: "5000:04 1", "5000:01 12", "5001:00 0x08002000",
  // "5000:02 2048", "5000:03 1" (object, then the value, the size or the address).
  [[nodiscard]] std::vector<std::string> boot_writes() const { return device_.boot_writes(); }
  // Start addresses of the pages stored since the last erase, and the flash they make up.
  [[nodiscard]] std::vector<std::uint32_t> pages() const { return device_.pages(); }
  [[nodiscard]] Bytes flash(std::uint32_t address, std::uint32_t length) const {
    return device_.flash(address, length);
  }
  [[nodiscard]] std::string firmware_version() const;

 private:
  struct Model;
  // The module's objects and boot loader, served by the shell.
  DeviceTables tables();
  void step();   // every tick: the model, the greeting, what is due
  void flush();  // sends the PDOs that are due

  Qdr450ModuleConfig config_;
  std::unique_ptr<Model> model_;
  DeviceShell device_;  // last member: stopped first
};

// A virtual bus with one simulated module (node id 0x20, rack position 1, a firmware older than
// the built-in image) that no manager starts:
// the tool finds it by LSS and starts it. The driver keeps the bus and the module alive.
[[nodiscard]] std::shared_ptr<drivers::CanDriver> open_module_demo_driver(
    std::optional<std::uint32_t> bits_per_second = std::nullopt);

}  // namespace sim
