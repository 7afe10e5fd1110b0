#pragma once

// The layout the tool's power-supply families share: five measure groups at 0x3000:01..05
// (measures, control, raw, inmediate, additional), the configuration at 0x3001 and the factory
// data at 0x3002 with the same log texts, one rotation (meas every cycle, the other groups every
// 4th, values and alarms every 10th, limits every 50th), the same getters and the same JSON forms.
// A family of this layout gives its types and field tables:
//
//   struct MyFamily {
//     static constexpr auto groups = device_common::standard_groups<MyEvents>(
//         measures_fields, control_fields, raw_fields, inmediate_fields, additional_fields);
//     static constexpr auto records = device_common::standard_records<MyEvents>(
//         config_variables, 2, factory_variables, 2, device_common::AbsentLimit::Clears);
//     static constexpr auto rotation = device_common::standard_rotation;
//     ...
//   };
//   class MyDevice final : public device_common::StandardDevice<MyDevice, MyFamily> { ... };

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include <tl/expected.hpp>

#include "device_common/device_shell.hpp"
#include "device_common/device_tables.hpp"
#include "device_common/group_reader.hpp"
#include "device_common/records.hpp"

namespace device_common {

// Places of the groups and records in the tables of this layout.
namespace standard {
enum Group : std::uint8_t { meas, control, raw, inmediate, additional };
enum Record : std::uint8_t { config, factory };
}  // namespace standard

template <typename Events, typename MeasuresFields, typename ControlFields, typename RawFields,
          typename InmediateFields, typename AdditionalFields>
constexpr auto standard_groups(const MeasuresFields& measures, const ControlFields& control, const RawFields& raw,
                               const InmediateFields& inmediate, const AdditionalFields& additional) {
  return std::tuple{group_table(1, measures, "measures", &Events::on_measures),
                    group_table(2, control, "control", &Events::on_control),
                    group_table(3, raw, "raw", &Events::on_raw),
                    group_table(4, inmediate, "inmediate", &Events::on_inmediate),
                    group_table(5, additional, "additional", &Events::on_additional)};
}

// The configuration's and the factory record's objects with the texts of their log lines.
constexpr EntryObject standard_config_object(AbsentLimit absent) {
  return entry_object(config_index, {"config val", "config min", "config max", "config def"},
                      {"Couln't read ", "Couln't read min ", "Couln't read max ", "Couln't read default "}, absent);
}
constexpr EntryObject standard_factory_object(AbsentLimit absent) {
  constexpr std::string_view failure = "Couln't read version ";
  return entry_object(factory_index, {"factory val", "factory min", "factory max", "factory def"},
                      {failure, failure, failure, failure}, absent);
}

template <typename Events, std::size_t NC, std::size_t NF>
constexpr auto standard_records(const std::array<Variable, NC>& config_variables, std::uint32_t config_refused_offset,
                                const std::array<Variable, NF>& factory_variables,
                                std::uint32_t factory_refused_offset, AbsentLimit absent) {
  return std::tuple{
      record_table(standard_config_object(absent), config_variables, config_refused_offset, &Events::on_config),
      record_table(standard_factory_object(absent), factory_variables, factory_refused_offset, &Events::on_factory)};
}

inline constexpr std::array<PollSlot, 10> standard_rotation{{{1, 0, poll::group(standard::meas)},
                                                             {4, 0, poll::group(standard::control)},
                                                             {4, 1, poll::group(standard::raw)},
                                                             {4, 2, poll::group(standard::inmediate)},
                                                             {4, 3, poll::group(standard::additional)},
                                                             {10, 3, poll::values(standard::config)},
                                                             {10, 7, poll::values(standard::factory)},
                                                             {10, 9, poll::alarms},
                                                             {50, 25, poll::limits(standard::config)},
                                                             {50, 49, poll::limits(standard::factory)}}};

// The groups' keys in the measures JSON, in table order: the device's history names its series
// by them ("meas/v_output"), so a row of the measures tree finds its series.
constexpr std::array<std::string_view, 5> standard_group_keys(std::string_view raw_key) {
  return {"meas", "control", raw_key, "inmediate", "additional"};
}

// {"meas", "control", "additional", "inmediate", `raw_key`}: the order the device pages show,
// each group's keys in address order.
template <typename Groups, typename Measures, typename Control, typename Additional, typename Inmediate, typename Raw>
Json standard_measures_json(const Groups& groups, const Measures& meas, const Control& control,
                            const Additional& additional, const Inmediate& inmediate, const Raw& raw,
                            std::string_view raw_key) {
  Json out = Json::object();
  out["meas"] = fields_json(meas, std::get<standard::meas>(groups).fields);
  out["control"] = fields_json(control, std::get<standard::control>(groups).fields);
  out["additional"] = fields_json(additional, std::get<standard::additional>(groups).fields);
  out["inmediate"] = fields_json(inmediate, std::get<standard::inmediate>(groups).fields);
  out[std::string(raw_key)] = fields_json(raw, std::get<standard::raw>(groups).fields);
  return out;
}

// {"config": [...], "factory": [...]}: see `entries_json`.
template <typename Records, std::size_t NC, std::size_t NF>
Json standard_records_json(const Records& records, const EntryRecord<NC>& config, const EntryRecord<NF>& factory) {
  Json out = Json::object();
  out["config"] = entries_json(config, std::get<standard::config>(records).variables);
  out["factory"] = entries_json(factory, std::get<standard::factory>(records).variables);
  return out;
}

// The shell with the getters and record operations of this layout by name.
template <typename Derived, typename Family>
class StandardDevice : public DeviceShell<Derived, Family> {
  using Shell = DeviceShell<Derived, Family>;

 public:
  using Measures = typename Shell::template Group<standard::meas>;
  using Control = typename Shell::template Group<standard::control>;
  using Raw = typename Shell::template Group<standard::raw>;
  using Inmediate = typename Shell::template Group<standard::inmediate>;
  using Additional = typename Shell::template Group<standard::additional>;
  using ConfigRecord = typename Shell::template Record<standard::config>;
  using FactoryRecord = typename Shell::template Record<standard::factory>;
  using Error = typename Shell::Error;

  [[nodiscard]] std::optional<Measures> measures() const { return this->template group<standard::meas>(); }
  [[nodiscard]] std::optional<Control> control() const { return this->template group<standard::control>(); }
  [[nodiscard]] std::optional<Raw> raw() const { return this->template group<standard::raw>(); }
  [[nodiscard]] std::optional<Inmediate> inmediate() const { return this->template group<standard::inmediate>(); }
  [[nodiscard]] std::optional<Additional> additional() const { return this->template group<standard::additional>(); }
  [[nodiscard]] std::optional<ConfigRecord> config() const { return this->template record<standard::config>(); }
  [[nodiscard]] std::optional<FactoryRecord> factory() const { return this->template record<standard::factory>(); }

  // The configuration / factory values read at once (after a write, or a calibration).
  void read_config() { this->template read_record<standard::config>(); }
  void read_factory() { this->template read_record<standard::factory>(); }
  // Whole-record writes: see `DeviceShell::write_record`.
  tl::expected<void, Error> write_config(std::span<const std::uint32_t, ConfigRecord::size> values) {
    return this->template write_record<standard::config>(values);
  }
  tl::expected<void, Error> write_factory(std::span<const std::uint32_t, FactoryRecord::size> values) {
    return this->template write_record<standard::factory>(values);
  }

 protected:
  using Shell::Shell;
};

}  // namespace device_common
