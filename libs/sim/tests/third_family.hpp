#pragma once

// A third device family that exists only in the tests: its simulated device is its tables on the
// shell and nothing else. The objects, the record and the boot loader's layout are plain data here
// so that a device-side test of the same family can use them too.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device_shell.hpp"

namespace third_family {

inline constexpr std::uint8_t node_id = 0x40;
inline constexpr std::string_view device_name = "THIRD-9";  // 0x1008
inline constexpr std::string_view version = "2.0.1";        // 0x100A
inline constexpr std::string_view version_after_update = "2.1.0";
inline constexpr std::size_t alarm_count = 4;  // 0x3003
inline constexpr std::size_t measures_size = 3;  // 0x3000:01: period, trim, alarms set

// The settings record at 0x3001: a refused variable is listed as its address + 1.
inline sim::RecordTable settings() {
  return {.index = sim::objects::config,
          .specs = {sim::u32_word(100, 10, 1000),      // period_ms
                    sim::i32_word(-5, -40, 40),        // trim
                    sim::f32_word(1.5f, 0.5f, 4.0f)},  // gain
          .refused_offset = 1};
}

// The boot loader: its own objects at 0x5800..0x5802, eight pages from 0x08004000, each page
// at the address written just before it, a check against the image descriptor.
inline constexpr sim::ObjectKey erase{0x5800, 1};
inline constexpr sim::ObjectKey descriptor{0x5800, 2};
inline constexpr sim::ObjectKey check{0x5800, 3};
inline constexpr sim::ObjectKey start{0x5800, 4};
inline constexpr sim::ObjectKey address{0x5801, 0};
inline constexpr sim::ObjectKey page{0x5802, 0};
inline constexpr std::uint32_t first_page = 0x08004000;
inline constexpr std::uint32_t last_page = 0x08007800;

inline sim::BootLoaderTable boot_loader() {
  return {.erase = erase, .descriptor = descriptor, .address = address, .pages = {page}, .check = check,
          .start = start, .first_page = first_page, .last_page = [] { return last_page; },
          .erase_time = std::chrono::milliseconds(40)};
}

// The simulated device: the shell with the tables above.
class Device {
 public:
  explicit Device(std::shared_ptr<sim::VirtualBus> bus)
      : shell_(std::move(bus), {.node_id = node_id, .heartbeat_ms = 100}, tables()) {}

  [[nodiscard]] sim::DeviceShell& shell() noexcept { return shell_; }
  [[nodiscard]] std::string running_version() const {
    return shell_.locked([this] { return running_; });
  }

 private:
  sim::DeviceTables tables() {
    auto boot = boot_loader();
    boot.started = [this] { running_ = version_after_update; };
    return {.objects = {sim::text_object({0x1008, 0}, [] { return std::string(device_name); }),
                        sim::text_object({0x100A, 0}, [this] { return running_; }),
                        sim::words_object({sim::objects::measures, 1},
                                          [this] {
                                            return std::vector<std::uint32_t>{
                                                settings_.values[0], settings_.values[1],
                                                static_cast<std::uint32_t>(std::count(alarms_.begin(), alarms_.end(), true))};
                                          }),
                        sim::flags_object({sim::objects::alarms, 0}, alarms_)},
            .records = {&settings_},
            .boot_loader = std::move(boot)};
  }

  sim::WordRecord settings_{settings()};
  std::array<bool, alarm_count> alarms_{true, false, false, true};
  std::string running_{version};
  sim::DeviceShell shell_;  // last member: stopped first
};

}  // namespace third_family
