#pragma once

// Device records built from arrays of 32-bit words, where a word's index is its address.
//
// Measure groups are plain structs described once by a field list (name and member, in address
// order); the list both stores a word array into the struct and builds its JSON object:
//
//   struct Control { float vloop_ref = 0; std::uint32_t fan_speed = 0; };
//   constexpr auto control_fields = std::tuple{device_common::field("vloop_ref", &Control::vloop_ref),
//                                              device_common::field("fan_speed", &Control::fan_speed)};
//   device_common::store_words(control, control_fields, words, "control", log_target);
//   nlohmann::ordered_json j = device_common::fields_json(control, control_fields);
//
// Configuration-like records (values with defaults and optional limits) are `EntryRecord<N>`,
// with a table of `Variable`s that gives each address its name and word type.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "canopen_client/convert.hpp"
#include "device_common/word_state.hpp"

namespace device_common {

using Json = nlohmann::ordered_json;

// ---- Words into fields ----------------------------------------------------------------------

inline void decode_word(float& out, std::uint32_t word) noexcept { out = std::bit_cast<float>(word); }
inline void decode_word(std::uint32_t& out, std::uint32_t word) noexcept { out = word; }
inline void decode_word(std::int32_t& out, std::uint32_t word) noexcept { out = static_cast<std::int32_t>(word); }
template <typename Names>
void decode_word(WordState<Names>& out, std::uint32_t word) noexcept {
  out = WordState<Names>::from_word(word);
}

// An f32 as the JSON number that prints like the f32 itself (0.1f gives 0.1, not 0.10000000149...).
[[nodiscard]] Json json_number(float value);
inline Json json_value(float value) { return json_number(value); }
inline Json json_value(std::uint32_t value) { return value; }
inline Json json_value(std::int32_t value) { return value; }
inline Json json_value(bool value) { return value; }
inline Json json_value(PinState pin) { return std::string(pin_name(pin)); }
// The state's name, or {"Unknown": word}.
template <typename Names>
Json json_value(const WordState<Names>& state) {
  if (const auto name = state.name()) return std::string(*name);
  Json unknown = Json::object();
  unknown["Unknown"] = state.word();
  return unknown;
}

// The number a field adds to the device's history (`DeviceShell::history`), for the fields that
// are numbers; a family gives one for a type of its own (found by argument-dependent lookup),
// none for a value the device says is absent. Flags, pins and state words have none: a state's
// changes are marks.
inline std::optional<double> history_value(float value) noexcept { return value; }
inline std::optional<double> history_value(std::uint32_t value) noexcept { return value; }
inline std::optional<double> history_value(std::int32_t value) noexcept { return value; }

template <typename Record, typename T>
struct Field {
  std::string_view name;
  T Record::*member;
};

template <typename Record, typename T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) noexcept {
  return {name, member};
}

// ---- Flags and pin states packed into one word ------------------------------------------------
//
// A record packed into one word is described next to its type by a function that
// argument-dependent lookup finds; its word then decodes, and it shows in JSON, by that table:
//
//   struct InPins { bool stop = false; device_common::PinState alarm{}; };
//   constexpr auto bit_fields(std::type_identity<InPins>) {
//     return std::tuple{device_common::flag("stop", &InPins::stop, 1), device_common::pin("alarm", &InPins::alarm, 4)};
//   }

// A flag is its bit; a pin state the two bits from `bit` on.
template <typename Record, typename T>
struct BitField {
  std::string_view name;
  T Record::*member;
  unsigned bit = 0;
};

template <typename Record>
constexpr BitField<Record, bool> flag(std::string_view name, bool Record::*member, unsigned bit) noexcept {
  return {name, member, bit};
}
template <typename Record>
constexpr BitField<Record, PinState> pin(std::string_view name, PinState Record::*member, unsigned bit) noexcept {
  return {name, member, bit};
}

template <typename Record>
concept PackedWord = requires { bit_fields(std::type_identity<Record>{}); };

inline void decode_bits(bool& out, std::uint32_t word, unsigned bit) noexcept { out = ((word >> bit) & 1U) != 0; }
inline void decode_bits(PinState& out, std::uint32_t word, unsigned bit) noexcept { out = pin_at(word, bit); }

// Every field from its bits; the other bits are ignored.
template <PackedWord Record>
void decode_word(Record& out, std::uint32_t word) noexcept {
  std::apply([&](const auto&... f) { (decode_bits(out.*(f.member), word, f.bit), ...); },
             bit_fields(std::type_identity<Record>{}));
}

template <typename Record, typename Fields>
Json fields_json(const Record& record, const Fields& fields);

// {"name": flag or pin state name, ...} in table order.
template <PackedWord Record>
Json json_value(const Record& record) {
  return fields_json(record, bit_fields(std::type_identity<Record>{}));
}

// Calls f(address, field) for each field of a field list, in order.
template <typename Fields, typename F>
constexpr void for_each_field(const Fields& fields, F&& f) {
  std::apply(
      [&](const auto&... each) {
        std::size_t address = 0;
        (f(address++, each), ...);
      },
      fields);
}

// One error line "Variable in address {address} not updated for {group}" per address from
// `first` up to `end`.
void log_skipped_words(std::size_t first, std::size_t end, std::string_view group, std::string_view target);

// Stores each word into the field of its address. Words beyond the last field are skipped with an
// error line each; a shorter array leaves the remaining fields as they were.
template <typename Record, typename Fields>
void store_words(Record& record, const Fields& fields, std::span<const std::uint32_t> words, std::string_view group,
                 std::string_view target) {
  for_each_field(fields, [&](std::size_t address, const auto& f) {
    if (address < words.size()) decode_word(record.*(f.member), words[address]);
  });
  log_skipped_words(std::tuple_size_v<Fields>, words.size(), group, target);
}

// The record as a JSON object, keys in field order.
template <typename Record, typename Fields>
Json fields_json(const Record& record, const Fields& fields) {
  Json out = Json::object();
  for_each_field(fields, [&](std::size_t, const auto& f) { out[std::string(f.name)] = json_value(record.*(f.member)); });
  return out;
}

// ---- Records of entries with limits ---------------------------------------------------------

// How a variable's word is read.
enum class WordType : std::uint8_t { F32, U32, I32, Bits };

struct Variable {
  std::string_view name;
  WordType type = WordType::F32;
};

struct ConfigEntry {
  std::uint32_t value = 0;
  std::uint32_t default_value = 0;
  std::optional<std::uint32_t> minimum;
  std::optional<std::uint32_t> maximum;
  friend bool operator==(const ConfigEntry&, const ConfigEntry&) = default;
};

template <std::size_t N>
struct EntryRecord {
  static constexpr std::size_t size = N;
  std::array<ConfigEntry, N> entries{};
  // Set once a read of the values (:01) succeeded. Until then the values are the zeros the record
  // starts with, not the device's: a whole-record write built from them would put zeros over
  // serial numbers and calibrations, so nothing may write them back.
  bool values_read = false;

  // The values in address order, as a record write sends them.
  [[nodiscard]] std::array<std::uint32_t, N> values() const {
    std::array<std::uint32_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = entries[i].value;
    return out;
  }
  friend bool operator==(const EntryRecord&, const EntryRecord&) = default;
};

// Which part of the entries an object fills.
enum class EntryPart : std::uint8_t { Value, Minimum, Maximum, Default };

// What an absent optional word does to a stored limit.
enum class AbsentLimit : std::uint8_t { Clears, Keeps };

// Stores words into the values or defaults of the entries, as `store_words` does for fields.
template <std::size_t N>
void store_entries(EntryRecord<N>& record, EntryPart part, std::span<const std::uint32_t> words,
                   std::string_view group, std::string_view target) {
  for (std::size_t a = 0; a < N && a < words.size(); ++a) {
    (part == EntryPart::Default ? record.entries[a].default_value : record.entries[a].value) = words[a];
  }
  log_skipped_words(N, words.size(), group, target);
}

[[nodiscard]] std::uint32_t word_from_bytes(const canopen_client::Word& bytes) noexcept;

// Stores optional words into the minimums or maximums.
template <std::size_t N>
void store_limits(EntryRecord<N>& record, EntryPart part, const canopen_client::OptionalMap& words, AbsentLimit absent,
                  std::string_view group, std::string_view target) {
  for (std::size_t a = 0; a < N && a < words.size(); ++a) {
    auto& limit = part == EntryPart::Minimum ? record.entries[a].minimum : record.entries[a].maximum;
    if (words[a])
      limit = word_from_bytes(*words[a]);
    else if (absent == AbsentLimit::Clears)
      limit.reset();
  }
  log_skipped_words(N, words.size(), group, target);
}

// The name of the variable at `address`, or "Unknown {address}".
[[nodiscard]] std::string variable_name(std::span<const Variable> table, std::uint32_t address);

// The names of the variables a device refused, from the numbers it lists: number − `offset` is the
// address; a number whose address is outside the table gives "Unknown {number}".
[[nodiscard]] std::vector<std::string> refused_names(std::span<const Variable> table,
                                                     std::span<const std::uint32_t> numbers, std::uint32_t offset);

// Whether a failed record write was refused by the device (an SDO abort): only then does its list
// of refused variables (:05) belong to this write. After a time-out or a lost adapter the list, if
// any, is that of an earlier write.
[[nodiscard]] bool refused_by_device(const canopen_client::ClientError& write_error) noexcept;

// A word as its variable's JSON value: f32 as a number, the integer types as integers.
[[nodiscard]] Json json_word(std::uint32_t word, WordType type);

// [{"name", "value", "default", "minimum", "maximum"}, ...] in address order; absent limits null.
template <std::size_t N>
Json entries_json(const EntryRecord<N>& record, std::span<const Variable, N> table) {
  Json out = Json::array();
  for (std::size_t a = 0; a < N; ++a) {
    const auto& e = record.entries[a];
    const auto type = table[a].type;
    Json item = Json::object();
    item["name"] = std::string(table[a].name);
    item["value"] = json_word(e.value, type);
    item["default"] = json_word(e.default_value, type);
    item["minimum"] = e.minimum ? json_word(*e.minimum, type) : Json(nullptr);
    item["maximum"] = e.maximum ? json_word(*e.maximum, type) : Json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace device_common
