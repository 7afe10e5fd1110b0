#pragma once

// A device family's groups and records as data: the device shell (`device_shell.hpp`) reads,
// stores, reports and writes whatever these tables name, and polls them by the family's rotation.
//
//   inline constexpr auto measures_fields = std::tuple{device_common::field("period", &Measures::period), ...};
//   inline constexpr std::array<device_common::Variable, 3> settings_variables{{{"period", WordType::U32}, ...}};
//
//   struct MyFamily {
//     static constexpr auto groups = std::tuple{
//         device_common::group_table(1, measures_fields, "measures", &MyEvents::on_measures)};
//     static constexpr auto records = std::tuple{
//         device_common::record_table(settings_object, settings_variables, 1, &MyEvents::on_settings)};
//     static constexpr device_common::PollSlot rotation[] = {
//         {1, 0, device_common::poll::group(0)}, {10, 5, device_common::poll::values(0)},
//         {10, 9, device_common::poll::alarms}, {50, 25, device_common::poll::limits(0)}};
//     ...
//   };
//
// Groups and records are numbered by their place in these tuples; the first pass reads the alarms,
// every group in table order, then every record (limits before values).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "device_common/group_reader.hpp"
#include "device_common/records.hpp"

namespace device_common {

// Where the tool's devices keep what the shell reads: the measure groups at 0x3000:01.., the
// configuration at 0x3001, the factory data at 0x3002, the alarm states at 0x3003, the serial
// number at 0x2001.
inline constexpr std::uint16_t measures_index = 0x3000;
inline constexpr std::uint16_t config_index = 0x3001;
inline constexpr std::uint16_t factory_index = 0x3002;
inline constexpr std::uint16_t alarms_index = 0x3003;
inline constexpr std::uint16_t serial_index = 0x2001;

// A group of measures: the words of index:subindex stored into `Record` by the field list, then
// reported with `report`. `name` is the group's name in the log lines of skipped words.
template <typename Events, typename Record, typename Fields>
struct GroupTable {
  using Value = Record;
  std::uint16_t index = measures_index;
  std::uint8_t subindex = 0;
  Fields fields;
  std::string_view name;
  void (Events::*report)(const Record&) = nullptr;
};

// A group at measures_index:subindex.
template <typename Events, typename Record, typename Fields>
constexpr GroupTable<Events, Record, Fields> group_table(std::uint8_t subindex, const Fields& fields,
                                                         std::string_view name,
                                                         void (Events::*report)(const Record&)) {
  return {measures_index, subindex, fields, name, report};
}

// A record of entries with limits (values :01, minimums :02, maximums :03, defaults :04, the
// refused variables of the last write :05): its object with the texts of its log lines, its
// variables by address, how the device numbers a refused variable (number − offset = address),
// and its report.
template <typename Events, std::size_t N>
struct RecordTable {
  using Value = EntryRecord<N>;
  EntryObject object;
  std::span<const Variable, N> variables;
  std::uint32_t refused_offset = 0;
  void (Events::*report)(const EntryRecord<N>&) = nullptr;
};

template <typename Events, std::size_t N>
constexpr RecordTable<Events, N> record_table(const EntryObject& object, const std::array<Variable, N>& variables,
                                              std::uint32_t refused_offset,
                                              void (Events::*report)(const EntryRecord<N>&)) {
  return {object, std::span<const Variable, N>(variables), refused_offset, report};
}

// One read of a polling cycle: a group, a record's values or limits (by their place in the
// family's tables), or the alarm object.
struct PollRead {
  enum class Kind : std::uint8_t { Group, Values, Limits, Alarms };
  Kind kind = Kind::Group;
  std::uint8_t table = 0;
  friend constexpr bool operator==(const PollRead&, const PollRead&) = default;
};

namespace poll {
constexpr PollRead group(std::uint8_t table) noexcept { return {PollRead::Kind::Group, table}; }
constexpr PollRead values(std::uint8_t table) noexcept { return {PollRead::Kind::Values, table}; }
constexpr PollRead limits(std::uint8_t table) noexcept { return {PollRead::Kind::Limits, table}; }
inline constexpr PollRead alarms{PollRead::Kind::Alarms, 0};
}  // namespace poll

// A read made in the cycles whose number c has c mod modulus == remainder.
struct PollSlot {
  unsigned modulus = 1;
  unsigned remainder = 0;
  PollRead read;
};

// The rotation with `slot` added at its end.
template <std::size_t N>
constexpr std::array<PollSlot, N + 1> with_slot(const std::array<PollSlot, N>& rotation, PollSlot slot) {
  std::array<PollSlot, N + 1> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = rotation[i];
  out[N] = slot;
  return out;
}

}  // namespace device_common
