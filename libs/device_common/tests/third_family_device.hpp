#pragma once

// A third device family that exists only in the tests: its device library is the tables below on
// the device shell, a derived class of a few lines and its update steps. It speaks to the
// simulated device of libs/sim/tests/third_family.hpp (node 0x40): the version text at 0x100A, one
// measures group at 0x3000:01, a settings record at 0x3001 (a refused variable listed as its
// address + 1), four alarms at 0x3003, a boot loader at 0x5800..0x5802 taking the pages of
// 0x08004000..0x08007FFF, each after its address.
//
//   auto device = third_can::ThirdDevice::start(third_can::ThirdDevice::create(node, std::move(events), timing));
//   device->measures(); device->settings(); device->write_settings(values);
//   third_can::update_from_builtin(device, done);

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tl/expected.hpp>

#include "binary_parser/binary_image.hpp"
#include "common/bytes.hpp"
#include "common/debug_formatter.hpp"
#include "common/overloaded.hpp"
#include "device_common/alarms.hpp"
#include "device_common/boot_loader.hpp"
#include "device_common/device_events.hpp"
#include "device_common/device_shell.hpp"
#include "device_common/device_tables.hpp"
#include "device_common/family_error.hpp"
#include "device_common/firmware_update.hpp"
#include "device_common/guarded.hpp"
#include "device_common/records.hpp"
#include "device_common/update_procedure.hpp"
#include "device_common/update_state.hpp"
#include "firmware/images.hpp"

namespace third_can {

using device_common::WordType;

// ---- Records ----

// Group `measures` (0x3000:01).
struct Measures {
  std::uint32_t period_ms = 0;
  std::int32_t trim = 0;
  std::uint32_t alarms_set = 0;
  friend bool operator==(const Measures&, const Measures&) = default;
};
inline constexpr auto measures_fields =
    std::tuple{device_common::field("period_ms", &Measures::period_ms), device_common::field("trim", &Measures::trim),
               device_common::field("alarms_set", &Measures::alarms_set)};

// The settings (0x3001), by address.
using Settings = device_common::EntryRecord<3>;
inline constexpr std::array<device_common::Variable, Settings::size> settings_variables{
    {{"period_ms", WordType::U32}, {"trim", WordType::I32}, {"gain", WordType::F32}}};
inline constexpr auto settings_object = device_common::entry_object(
    device_common::config_index, {"settings val", "settings min", "settings max", "settings def"},
    {"Couln't read settings ", "Couln't read min ", "Couln't read max ", "Couln't read default "},
    device_common::AbsentLimit::Clears);

using Alarms = device_common::AlarmSet<4>;
inline constexpr std::array<std::string_view, Alarms::size> alarm_names{"overheat", "undervoltage", "fan", "door"};

// ---- Errors, update states, events ----

struct ThirdFailures {
  using CanError = device_common::failures::Transfer;
  using UpdateError = device_common::failures::Update;
  using InvalidConfig = device_common::failures::Refused;
  using NotRead = device_common::failures::NotRead;
  using Set = device_common::FamilyError<CanError, UpdateError, InvalidConfig, NotRead>;
};
struct ThirdError : ThirdFailures, ThirdFailures::Set {
  using Set::Set;
};

inline std::string debug_string(const ThirdError& error) {
  using E = ThirdError;
  return std::visit(common::overloaded{
                        [](const E::CanError& e) { return fmt::format("CanError({})", e.error); },
                        [](const E::UpdateError& e) { return fmt::format("UpdateError({:?})", e.message); },
                        [](const E::InvalidConfig& e) { return fmt::format("InvalidConfig({})", e.names); },
                        [](const E::NotRead&) { return std::string("NotRead"); },
                    },
                    error.value);
}

}  // namespace third_can

template <>
struct fmt::formatter<third_can::ThirdError> : common::DebugStringFormatter<third_can::ThirdError> {};

namespace third_can {

namespace states = device_common::update_states;
using UpdateState = device_common::UpdateStateOf<states::NotInitiaded, states::Erasing, states::Sending,
                                                 states::Checking, states::End, states::Failed>;

class ThirdEvents : public device_common::ShellEvents<Alarms, UpdateState> {
 public:
  virtual void on_measures(const Measures& /*measures*/) {}
  virtual void on_settings(const Settings& /*settings*/) {}
  // A text line of the device, or a notice of the library.
  virtual void on_text(const std::string& /*text*/) {}
};

// ---- The family ----

struct ThirdFamily {
  using Events = ThirdEvents;
  using Error = ThirdError;
  using UpdateState = third_can::UpdateState;
  static constexpr auto targets = device_common::library_targets<"third_can", "peltagui::devices::third">;
  static constexpr auto groups =
      std::tuple{device_common::group_table(1, measures_fields, "measures", &ThirdEvents::on_measures)};
  static constexpr auto records = std::tuple{
      device_common::record_table(settings_object, settings_variables, 1, &ThirdEvents::on_settings)};
  static constexpr device_common::PollSlot rotation[] = {{1, 0, device_common::poll::group(0)},
                                                         {10, 5, device_common::poll::values(0)},
                                                         {10, 9, device_common::poll::alarms},
                                                         {50, 25, device_common::poll::limits(0)}};
  static constexpr const auto& alarm_names = third_can::alarm_names;
  static constexpr auto refusal_list_failure = device_common::RefusalListFailure::ReadError;
  static constexpr const char* update_progress = "Third update progress: ";
  static bool may_start(const UpdateState& state) noexcept {
    return !(state.is<UpdateState::Erasing>() || state.is<UpdateState::Sending>() || state.is<UpdateState::Checking>());
  }

  struct Extra {
    device_common::Guarded<std::string> version;  // 0x100A:00, empty until read
  };
  static void forget_identity(Extra& extra) { extra.version.set({}); }

  static void notify(Events& events, const std::string& text) { events.on_text(text); }
  // The words as they are, in address order.
  static std::vector<std::uint8_t> record_payload(std::span<const std::uint32_t> values) {
    std::vector<std::uint8_t> payload;
    for (const auto word : values)
      for (const auto b : common::to_le_bytes(word)) payload.push_back(b);
    return payload;
  }
};

class ThirdDevice final : public device_common::DeviceShell<ThirdDevice, ThirdFamily> {
 public:
  ~ThirdDevice() { stop_threads(); }

  [[nodiscard]] std::optional<Measures> measures() const { return group<0>(); }
  [[nodiscard]] std::optional<Settings> settings() const { return record<0>(); }
  tl::expected<void, ThirdError> write_settings(std::span<const std::uint32_t, Settings::size> values) {
    return write_record<0>(values);
  }
  // The version text (0x100A:00); empty until read.
  [[nodiscard]] std::string version() const { return extra_.version.copy(); }

 private:
  friend class device_common::DeviceShell<ThirdDevice, ThirdFamily>;
  using DeviceShell::DeviceShell;

  void read_identity(const std::stop_token& stop) {
    auto version = reader_.read<std::string>(0x100A, 0, stop);
    if (!version) return reader_.log_failure("Couln't read version ", version.error());
    extra_.version.set(std::move(*version));
  }
};

// ---- Firmware update ----

// The version text an image carries, 200 bytes from here, cut at the first zero byte.
inline constexpr std::uint32_t image_version_address = 0x08004200;

inline constexpr device_common::BootLoaderObjects boot_objects{.erase = {0x5800, 1},
                                                               .descriptor = {0x5800, 2},
                                                               .address = {0x5801, 0},
                                                               .check = {0x5800, 3},
                                                               .start = {0x5800, 4},
                                                               .flag_length = 4,
                                                               .address_per = device_common::AddressPer::Page};
inline constexpr device_common::BootObject page_object{0x5802, 0};
// The boot loader takes pages from 0x08004000 on: data between the application's usual start and
// there would go missing.
inline constexpr device_common::AddressRange unwritten[] = {{device_common::application_start, 0x08003FFF}};
inline const device_common::ImageRules image_rules{.limit = 0x08007FFF, .cut_after = std::nullopt,
                                                   .unwritten = unwritten};

using UpdateOptions = device_common::UpdateOptionsOf<device_common::FlashTiming>;

// The family's own steps: the version check against 0x100A, and a descriptor made from the
// image (its first address, its length, its CRC-32) since its images carry none.
class Steps : public device_common::UpdateSteps<ThirdError> {
 public:
  Steps(ThirdDevice& device, const binary_parser::BinaryImage& image, const UpdateOptions& options)
      : device_(device),
        image_(image),
        options_(options),
        boot_(*device.node(), boot_objects, {ThirdDevice::transfer_error, ThirdDevice::update_error},
              [&device](UpdateState state) { device.set_update_state(std::move(state)); }, options.stop) {}

  tl::expected<bool, ThirdError> needed() {
    auto running = device_.node()->read_as<std::string>(0x100A, 0, device_.node()->timeout(), boot_.control());
    if (!running) return tl::unexpected(ThirdDevice::transfer_error(std::move(running.error())));
    const auto image = device_common::image_version(image_, image_version_address);
    return image.error || image.text != *running;
  }
  tl::expected<device_common::PagePlan, std::string> plan() const {
    return device_common::plan_update(image_, image_rules, ThirdFamily::targets.update);
  }
  std::optional<UpdateState> begin() {
    return device_.move_update_state(UpdateState{UpdateState::Erasing{}}, device_common::Publish::Yes);
  }
  static ThirdError already_running(const UpdateState& /*running*/) {
    return ThirdDevice::update_error("Update already running");
  }
  tl::expected<void, ThirdError> flash(const device_common::PagePlan& plan) {
    const auto bounds = *image_.bounds();  // the plan has pages: the image has data
    const auto first = std::max(bounds.first, plan.pages.front().address);
    const auto length = bounds.last - first + 1;
    const auto descriptor = firmware::encode({first, length, image_.crc32(first, length)});
    return boot_.flash(device_, plan, std::vector<std::uint8_t>(descriptor.begin(), descriptor.end()), page_object,
                       options_.timing, ThirdFamily::targets.update, [] {});
  }

 private:
  ThirdDevice& device_;
  const binary_parser::BinaryImage& image_;
  const UpdateOptions& options_;
  device_common::BootLoaderSession<ThirdError, UpdateState> boot_;
};

inline tl::expected<void, ThirdError> update(ThirdDevice& device, const binary_parser::BinaryImage& image,
                                             const UpdateOptions& options = {}) {
  Steps steps(device, image, options);
  return device_common::run_update(device, steps);
}

// The built-in image: 32 bytes at 0x08004000 and the version text "2.1.0" at 0x08004200.
inline std::string_view builtin_hex() noexcept {
  return ":020000040800F2\n"
         ":104000000B30557A9FC4E90E33587DA2C7EC1136A8\n"
         ":104010005B80A5CAEF14395E83A8CDF2173C618698\n"
         ":06420000322E312E3000C9\n"
         ":00000001FF\n";
}

inline constexpr device_common::UpdateFromBuiltin<update, builtin_hex> update_from_builtin{};
inline constexpr device_common::UpdateFromFile<update> update_from_file{};

}  // namespace third_can
