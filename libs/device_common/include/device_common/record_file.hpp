#pragma once

// The backup file of a device's configuration and factory records, the same for every family, and
// the typed values a script or a file gives for a record's variables.
//
//   {"format": "peltagui-records", "format_version": 1,
//    "device": {"family": "qdr450", "serial": 450001, "variant": 2,
//               "firmware": "QDR450|1.4.2|2024-05-17|release", "node_id": 32,
//               "saved": "2026-12-15T00:20:00Z"},
//    "config": {"converter_setpoint_v": 54.0, ...},
//    "factory": {"serial_number": 450001, ...}}
//
// Values go by variable name, typed by the variable (f32 as numbers, the others as integers), so a
// file stays readable when a firmware adds, removes or moves a variable: names the device does not
// have are reported, variables the file does not name keep the device's value.
//
//   auto json = device_common::record_file_json(identity, *device.config(), config_variables,
//                                              *device.factory(), factory_variables);
//   device_common::write_record_file(path, *json);
//   auto file = device_common::read_record_file(path);
//   auto merged = device_common::values_from_json(file->config, *device.config(), config_variables);
//   if (merged && merged->refused.empty()) device.write_config(merged->values);

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "device_common/records.hpp"

namespace device_common {

inline constexpr std::string_view record_file_format = "peltagui-records";
// Raised when a change makes older readers misread a file; a reader refuses newer versions.
inline constexpr int record_file_version = 1;

// Who the records belong to.
struct DeviceIdentity {
  std::string family;                    // "qdr450", "tellurix"
  std::uint32_t serial = 0;
  std::optional<std::uint32_t> variant;  // the factory record's "variant", when it has one
  std::string firmware;                  // the device's version text
  std::uint8_t node_id = 0;
  std::string saved;                     // UTC, "2026-12-15T00:20:00Z"
  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// The current time as `DeviceIdentity::saved` writes it.
[[nodiscard]] std::string utc_now_text();

// The address of the variable named `name` in a record's table; none when it has no such one.
[[nodiscard]] std::optional<std::size_t> variable_address(std::span<const Variable> table, std::string_view name);

// What a device object's serial number is until the device has reported one.
inline constexpr std::uint32_t unreported_serial = 0xFFFFFFFF;

// The serial number the device reported (0x2001), else its factory record's "serial_number";
// none when neither is known.
template <typename Device, std::size_t F>
[[nodiscard]] std::optional<std::uint32_t> device_serial(const Device& device, const EntryRecord<F>* factory,
                                                         std::span<const Variable> factory_table) {
  if (const auto reported = device.serial(); reported != unreported_serial) return reported;
  if (factory == nullptr) return std::nullopt;
  const auto a = variable_address(factory_table, "serial_number");
  if (!a || *a >= F) return std::nullopt;
  return factory->entries[*a].value;
}

// Who a device object is, for its records file (saved now).
template <typename Device, std::size_t F>
[[nodiscard]] DeviceIdentity device_identity(const Device& device, std::string family, std::string firmware,
                                             const EntryRecord<F>& factory, std::span<const Variable> factory_table) {
  DeviceIdentity out{.family = std::move(family),
                     .serial = device_serial(device, &factory, factory_table).value_or(unreported_serial),
                     .variant = std::nullopt,
                     .firmware = std::move(firmware),
                     .node_id = device.node()->node_id(),
                     .saved = utc_now_text()};
  if (const auto a = variable_address(factory_table, "variant"); a && *a < F) out.variant = factory.entries[*a].value;
  return out;
}

// ---- Typed values --------------------------------------------------------------------------

// A word as a person reads it: f32 in its shortest round-trip form ("0.25", "nan", "inf"), i32
// signed, u32 and bits unsigned.
[[nodiscard]] std::string word_text(std::uint32_t word, WordType type);
// A word as the file holds it: `json_word`, except that an f32 JSON cannot hold (NaN, infinity)
// is the text "nan", "inf" or "-inf" instead of null, so that it comes back as it was.
[[nodiscard]] Json file_word(std::uint32_t word, WordType type);
// Text into a word of the type: f32 as a decimal number (or nan, inf, -inf); i32 as a signed
// integer; u32 and bits as an unsigned integer, decimal or 0x hexadecimal. The error says why.
[[nodiscard]] tl::expected<std::uint32_t, std::string> word_from_text(std::string_view text, WordType type);
// A JSON number (or a text as `word_from_text` reads it) into a word of the type; a fraction for
// an integer type, a number the type cannot hold or another JSON type is an error.
[[nodiscard]] tl::expected<std::uint32_t, std::string> word_from_json(const Json& value, WordType type);

// Whether the value lies within the entry's limits (absent limits bind nothing), compared as the
// type compares: f32 as numbers (NaN is within no limit), i32 signed, u32 and bits unsigned.
[[nodiscard]] bool within_limits(const ConfigEntry& entry, std::uint32_t value, WordType type);

// ---- A record built from named values --------------------------------------------------------

struct ValueChange {
  std::string name;
  std::uint32_t from = 0;  // the device's value
  std::uint32_t to = 0;
  WordType type = WordType::U32;
};

struct NamedValues {
  // Every value in address order: the device's, with the given ones in their place.
  std::vector<std::uint32_t> values;
  // The given values that differ from the device's, in address order.
  std::vector<ValueChange> changes;
  // Names the device's record does not have.
  std::vector<std::string> unknown;
  // Variables of the record that were not given (they keep the device's value).
  std::vector<std::string> missing;
  // "name: reason" for every value that cannot be written: of the wrong type, or outside the
  // device's limits (any variable of the record, given or not: the device checks them all).
  std::vector<std::string> refused;
};

// Merges the named values of a JSON object over the values of the device's record (`entries`,
// with its limits). Not an object: an error.
[[nodiscard]] tl::expected<NamedValues, std::string> merge_named_values(const Json& named,
                                                                        std::span<const ConfigEntry> entries,
                                                                        std::span<const Variable> table);

// The same for a record read from the device; "not read" while its values were not read (its
// zeros are not the device's and must never be written back).
template <std::size_t N>
tl::expected<NamedValues, std::string> values_from_json(const Json& named, const EntryRecord<N>& device,
                                                        std::span<const Variable, N> table) {
  if (!device.values_read) return tl::unexpected(std::string("not read"));
  return merge_named_values(named, device.entries, table);
}

// "NAME=VALUE" arguments as a JSON object of texts (values read later by their variable's type);
// an argument without "=" or without a name is an error naming it.
[[nodiscard]] tl::expected<Json, std::string> assignments_json(std::span<const std::string> assignments);

// The values in address order as the fixed-size array a record write takes.
template <std::size_t N>
[[nodiscard]] std::optional<std::array<std::uint32_t, N>> record_values(std::span<const std::uint32_t> values) {
  if (values.size() != N) return std::nullopt;
  std::array<std::uint32_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
  return out;
}

// ---- The file ------------------------------------------------------------------------------

// {"name": value, ...} of a record, in address order.
[[nodiscard]] Json named_values_json(std::span<const ConfigEntry> entries, std::span<const Variable> table);

// The whole file for a device; "not read" (naming the record) while a record's values were not read.
template <std::size_t C, std::size_t F>
tl::expected<Json, std::string> record_file_json(const DeviceIdentity& identity, const EntryRecord<C>& config,
                                                 std::span<const Variable, C> config_table,
                                                 const EntryRecord<F>& factory, std::span<const Variable, F> factory_table);

// What a file holds.
struct RecordFile {
  int version = record_file_version;
  DeviceIdentity identity;
  Json config = Json::object();   // name -> value
  Json factory = Json::object();
};

// Reads a file's text. Refused: not JSON, another format, a newer format version, a device part
// without family or serial, records that are not objects.
[[nodiscard]] tl::expected<RecordFile, std::string> parse_record_file(std::string_view text);
[[nodiscard]] tl::expected<RecordFile, std::string> read_record_file(const std::filesystem::path& path);
// Writes the file (two-space indented) beside its place and renames it there, so that a failure
// never leaves a cut file or harms an earlier one.
[[nodiscard]] tl::expected<void, std::string> write_record_file(const std::filesystem::path& path, const Json& file);

// ---- Template definitions ----

[[nodiscard]] Json record_file_header(const DeviceIdentity& identity);

template <std::size_t C, std::size_t F>
tl::expected<Json, std::string> record_file_json(const DeviceIdentity& identity, const EntryRecord<C>& config,
                                                 std::span<const Variable, C> config_table,
                                                 const EntryRecord<F>& factory, std::span<const Variable, F> factory_table) {
  if (!config.values_read) return tl::unexpected(std::string("configuration record not read"));
  if (!factory.values_read) return tl::unexpected(std::string("factory record not read"));
  Json out = record_file_header(identity);
  out["config"] = named_values_json(config.entries, config_table);
  out["factory"] = named_values_json(factory.entries, factory_table);
  return out;
}

}  // namespace device_common
