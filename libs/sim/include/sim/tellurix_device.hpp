#pragma once

// A simulated device of the second family on a virtual bus, speaking what the tool relies on:
// identity text (0xB003), software version and serial, the five measure groups at 0x3000 with
// live values, the configuration and factory records with defaults and limits at 0x3001/0x3002
// (a write is 01 00 01 00, the count, the values; out-of-range values are refused and listed at
// :05), the alarm object 0x3003, the action commands 0x3004, the verification unlock 0x3005, and
// a boot loader at 0xB000..0xB005 that checks its unlock answer, erases, takes 2048-byte pages at
// the address written to 0xB001, checks them against the image descriptor (start, length, CRC-32
// with gaps as 0xFF) and launches the new firmware. It boots pre-operational; once started it
// sends a status PDO periodically and alarm, event and text PDOs as things happen.
//
// A legacy device (identity version 0.4.0 or older, or no identity text) takes no unlock and has
// no signature area: pages from 0x0803A000 on are refused.
//
//   auto bus = std::make_shared<sim::VirtualBus>();
//   sim::TellurixDeviceSim device(bus, {.node_id = 0x30});
//   device.set_alarm(5, true);                   // "Overpower": object and PDO
//   device.answer_with(0x3000, 1, words(...));   // fault injection: any answer for any object

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "canopen/sdo.hpp"
#include "drivers/driver.hpp"
#include "sim/canopen_node.hpp"
#include "sim/device_shell.hpp"
#include "sim/virtual_bus.hpp"

namespace sim {

struct TellurixSecret {
  std::array<std::uint8_t, 32> key{};
  std::string text;
};
// The secrets of the build, as the device's firmware and boot loader hold them.
[[nodiscard]] TellurixSecret tellurix_verification_secret();
[[nodiscard]] TellurixSecret tellurix_bootloader_secret();

struct TellurixDeviceConfig {
  std::uint8_t node_id = 0x30;
  LssIdentity identity{0x000004A2, 0x00007E11, 0x00050000, 510001};
  std::uint32_t serial = 510001;
  std::uint16_t heartbeat_ms = 500;
  std::string software_version = "0.5.0";
  // The identity text; none: the device has no object 0xB003.
  std::optional<std::string> app_id = "TELLURIX|0.5.0|2024-01-09|g3b1d2e4-release";
  // What the device runs after a successful update (its firmware carries the text; the pages do
  // not reach the identity block, so the stand-in is told).
  std::string app_id_after_update = "TELLURIX|0.5.2|2024-03-18|g7f3a2c1-release";
  // A legacy boot loader: no unlock, no signature area.
  bool legacy = false;
  TellurixSecret verification = tellurix_verification_secret();
  TellurixSecret bootloader = tellurix_bootloader_secret();
  std::chrono::milliseconds tick{20};            // model step
  std::chrono::milliseconds status_period{250};  // status PDO
  std::chrono::milliseconds erase_time{150};     // the erase reports busy this long
  bool noise = true;                             // off: measures are exact (tests)
};

class TellurixDeviceSim {
 public:
  static constexpr std::size_t alarm_count = 10;
  static constexpr std::uint32_t page_size = 2048;
  enum class State : std::uint32_t {
    Init = 0, Stop = 1, Verification = 2, TemporalStop = 3, Error = 4, Normal = 5, Starting = 6,
  };

  TellurixDeviceSim(std::shared_ptr<VirtualBus> bus, TellurixDeviceConfig config = {});
  ~TellurixDeviceSim();
  TellurixDeviceSim(const TellurixDeviceSim&) = delete;
  TellurixDeviceSim& operator=(const TellurixDeviceSim&) = delete;

  [[nodiscard]] CanOpenNode& node() noexcept { return device_.node(); }
  [[nodiscard]] std::uint8_t node_id() const noexcept { return config_.node_id; }

  // ---- What happens at the device ----
  // Sets or clears an alarm: the alarm object changes and, on a change, an alarm PDO goes out.
  void set_alarm(std::size_t id, bool active);
  // Sends an event PDO (code, index).
  void send_event(std::uint8_t code, std::uint8_t index);
  // Sends a text line (CR LF appended) cut into PDO4 frames of up to 8 bytes.
  void send_text(std::string_view line);
  // None: the input voltage reads "not available" (word 0x80000000).
  void set_input_voltage(std::optional<std::int32_t> millivolts);

  // ---- Fault injection ----
  // Every read of the object gives this answer (bytes or an abort) until cleared with nothing.
  void answer_with(std::uint16_t index, std::uint8_t subindex,
                   std::optional<tl::expected<Bytes, canopen::AbortCode>> answer) {
    device_.answer_with(index, subindex, std::move(answer));
  }
  // The erase never ends.
  void keep_erasing(bool forever) { device_.keep_erasing(forever); }
  // The next page is stored with one bit flipped, so the check fails.
  void corrupt_next_page() { device_.corrupt_next_page(); }
  // The next `count` reads of the object are answered `delay` late.
  void delay_reads(std::uint16_t index, std::uint8_t subindex, unsigned count, std::chrono::milliseconds delay) {
    device_.delay_reads(index, subindex, count, delay);
  }
  // The device vanishes at the `skip`+1-th transfer to the object: no answer, no heartbeat, no
  // answer to anything after it.
  void vanish_at(std::uint16_t index, std::uint8_t subindex, unsigned skip = 0) {
    device_.vanish_at(index, subindex, skip);
  }

  // ---- What a test can see ----
  [[nodiscard]] State state() const;
  [[nodiscard]] std::vector<std::uint32_t> config_values() const;
  [[nodiscard]] std::vector<std::uint32_t> factory_values() const;
  // Every action command the device accepted, as written.
  [[nodiscard]] std::vector<Bytes> actions() const { return device_.actions(); }
  // Acknowledgements received (PDO2 and PDO3 consume), their byte.
  [[nodiscard]] std::vector<std::uint8_t> acknowledgements() const;
  [[nodiscard]] bool verification_unlocked() const;
  [[nodiscard]] std::optional<std::string> app_id() const;
  // Writes to the boot-loader objects in order: "B005:01 24", "B000:04 1", "B004:01 12",
  // "B001:00 0x08002000", "B004:02 2048", "B000:03 1" (object, then size or address).
  [[nodiscard]] std::vector<std::string> boot_writes() const { return device_.boot_writes(); }
  // Start addresses of the pages stored since the last erase.
  [[nodiscard]] std::vector<std::uint32_t> pages() const { return device_.pages(); }
  // Bytes of flash stored since the last erase (erased flash reads 0xFF).
  [[nodiscard]] std::vector<std::uint8_t> flash(std::uint32_t address, std::uint32_t length) const {
    return device_.flash(address, length);
  }

 private:
  struct Model;
  // The device's objects and boot loader, served by the shell.
  DeviceTables tables();

  TellurixDeviceConfig config_;
  std::unique_ptr<Model> model_;
  DeviceShell device_;  // last member: stopped first
};

// A virtual bus with one simulated device of the second family (node id 0x30) that no manager
// starts: the tool finds it by LSS and starts it. The driver keeps the bus and the device alive.
[[nodiscard]] std::shared_ptr<drivers::CanDriver> open_tellurix_demo_driver(
    std::optional<std::uint32_t> bits_per_second = std::nullopt);

}  // namespace sim
