/*
 * Reads and writes JSON files that hold a device's identity with its config and factory records,
 * and converts record values between 32-bit words and text or JSON. A word is a bare bit pattern;
 * the WordType of its variable decides whether it is read as float, signed or unsigned. A file
 * goes from read_record_file to parse_record_file, which checks the frame but leaves the records
 * as JSON. merge_named_values then lays such values over a device's current entries and sorts out
 * what changes, is missing, unknown or refused. Failures come back as text in the result.
 */
#include "device_common/record_file.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace device_common {

namespace {

std::string_view type_name(WordType type) {
  switch (type) {
    case WordType::F32: return "f32";
    case WordType::I32: return "i32";
    case WordType::U32: return "u32";
    case WordType::Bits: return "bits";
  }
  return "u32";
}

float real(std::uint32_t word) { return std::bit_cast<float>(word); }

template <typename T>
tl::expected<T, std::string> integer_from_text(std::string_view text, int base, WordType type) {
  T value{};
  // from_chars stops at the first character that does not fit and still reports success, so the
  // end has to be compared as well: "12a" reads as 12 and is refused for the rest.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec == std::errc::result_out_of_range) return tl::unexpected(fmt::format("{} is out of range for {}", text, type_name(type)));
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
    return tl::unexpected(fmt::format("\"{}\" is no {} value", text, type_name(type)));
  return value;
}

// A records file is a few kilobytes, three levels deep. Much more is not one, and copying or
// printing a document nested many thousand levels deep would overflow the stack.
constexpr std::size_t largest_file = 4 * 1024 * 1024;
constexpr std::size_t deepest_nesting = 64;

// Whether the text's arrays and objects nest deeper than `deepest` (brackets in strings aside).
bool nested_deeper(std::string_view text, std::size_t deepest) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string, and the second of two backslashes does not escape the quote behind it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Both kinds of bracket share one depth, and whether they match is left to the parser. The
      // text [[1]] reaches depth 2, which is deeper than 1 but not deeper than 2.
      if (++depth > deepest) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for a depth above 0 keeps a surplus closing bracket from wrapping the unsigned
      // counter.
      --depth;
    }
  }
  return false;
}

}  // namespace

// The position in the table is the address. If a name occurs twice, the first one wins.
std::optional<std::size_t> variable_address(std::span<const Variable> table, std::string_view name) {
  for (std::size_t a = 0; a < table.size(); ++a)
    if (table[a].name == name) return a;
  return std::nullopt;
}

std::string utc_now_text() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
}

// The same bits give different texts by type: 0xFFFFFFFF is "-1" as I32 and "4294967295" as U32,
// and 0x3F800000 is "1" as F32.
std::string word_text(std::uint32_t word, WordType type) {
  switch (type) {
    case WordType::F32: return fmt::format("{}", real(word));
    case WordType::I32: return fmt::format("{}", static_cast<std::int32_t>(word));
    case WordType::U32:
    case WordType::Bits: break;
  }
  return fmt::format("{}", word);
}

// json_word would turn a NaN or an infinity into null and lose it. Written as a string such as
// "inf", it can be read back by word_from_json, which hands strings to word_from_text.
Json file_word(std::uint32_t word, WordType type) {
  if (type == WordType::F32 && !std::isfinite(real(word))) return word_text(word, type);
  return json_word(word, type);
}

tl::expected<std::uint32_t, std::string> word_from_text(std::string_view text, WordType type) {
  switch (type) {
    case WordType::F32: {
      // from_chars takes no "+" and no blanks: what it reads whole is the number.
      float value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc::result_out_of_range) return tl::unexpected(fmt::format("{} is out of range for f32", text));
      if (ec != std::errc{} || end != text.data() + text.size())
        return tl::unexpected(fmt::format("\"{}\" is no f32 value", text));
      return std::bit_cast<std::uint32_t>(value);
    }
    case WordType::I32:
      // The cast keeps the two's complement bits, so "-1" becomes 0xFFFFFFFF.
      return integer_from_text<std::int32_t>(text, 10, type).map([](std::int32_t v) { return static_cast<std::uint32_t>(v); });
    case WordType::U32:
    case WordType::Bits:
      // Hexadecimal is taken for the unsigned types only: "0x10" is 16 here but is refused for
      // I32, where reading stops at the x. A bare "0x" leaves an empty text, which is refused too.
      if (text.starts_with("0x") || text.starts_with("0X")) return integer_from_text<std::uint32_t>(text.substr(2), 16, type);
      return integer_from_text<std::uint32_t>(text, 10, type);
  }
  return tl::unexpected(std::string("unknown type"));
}

// Strings take the text path, so "0x10" works for U32 in JSON as well. Numbers are treated by how
// the JSON library stores them, as float, unsigned or signed, because reading a large value
// through the wrong type would change it before the range check.
tl::expected<std::uint32_t, std::string> word_from_json(const Json& value, WordType type) {
  if (value.is_string()) return word_from_text(value.get_ref<const std::string&>(), type);
  if (!value.is_number())
    return tl::unexpected(
        fmt::format("{} is no {} value", value.is_structured() ? std::string("an ") + value.type_name() : value.dump(),
                    type_name(type)));
  const auto out_of_range = [&] { return tl::unexpected(fmt::format("{} is out of range for {}", value.dump(), type_name(type))); };
  if (type == WordType::F32) {
    const double number = value.get<double>();
    // The shortest text of the largest f32 reads as a double a little above it; what rounds to a
    // finite f32 (below the largest plus half a step) is one.
    constexpr double first_infinite = 0x1.ffffffp127;
    if (std::abs(number) >= first_infinite) return out_of_range();
    return std::bit_cast<std::uint32_t>(static_cast<float>(number));
  }
  // A whole number written as a float is accepted for the integer types: 5.0 gives 5, while 5.5 is
  // refused.
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (number != std::trunc(number)) return tl::unexpected(fmt::format("{} is no {} value", value.dump(), type_name(type)));
    const double lowest = type == WordType::I32 ? std::numeric_limits<std::int32_t>::min() : 0.0;
    const double highest = type == WordType::I32 ? std::numeric_limits<std::int32_t>::max()
                                                 : std::numeric_limits<std::uint32_t>::max();
    // This has to come before the casts, since converting a double outside the target's range to
    // an integer is undefined behaviour.
    if (number < lowest || number > highest) return out_of_range();
    return type == WordType::I32 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(number))
                                 : static_cast<std::uint32_t>(number);
  }
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    const std::uint64_t highest = type == WordType::I32 ? std::numeric_limits<std::int32_t>::max()
                                                        : std::numeric_limits<std::uint32_t>::max();
    // 3000000000 passes for U32 but not for I32, whose largest value is 2147483647.
    if (number > highest) return out_of_range();
    return static_cast<std::uint32_t>(number);
  }
  // The JSON parser stores integers without a minus sign as unsigned, so from parsed text only
  // negative ones get here. -1 becomes 0xFFFFFFFF for I32 and is out of range for the other types.
  const auto number = value.get<std::int64_t>();
  if (type != WordType::I32 && number < 0) return out_of_range();
  if (number < std::numeric_limits<std::int32_t>::min() ||
      number > (type == WordType::I32 ? std::int64_t{std::numeric_limits<std::int32_t>::max()}
                                      : std::int64_t{std::numeric_limits<std::uint32_t>::max()}))
    return out_of_range();
  return static_cast<std::uint32_t>(number);
}

// Both limits are inclusive, and an absent one does not restrict. They are words of the same type
// as the value, so they must be compared in that type: with limits -10 and 10, the word 0xFFFFFFFB
// is -5 and passes as I32, but as U32 it lies far above 10. A NaN fails as soon as one limit is
// set.
bool within_limits(const ConfigEntry& entry, std::uint32_t value, WordType type) {
  const auto below = [&](std::uint32_t limit) {
    switch (type) {
      case WordType::F32: return !(real(value) >= real(limit));  // NaN is below and above every limit
      case WordType::I32: return static_cast<std::int32_t>(value) < static_cast<std::int32_t>(limit);
      case WordType::U32:
      case WordType::Bits: break;
    }
    return value < limit;
  };
  const auto above = [&](std::uint32_t limit) {
    switch (type) {
      case WordType::F32: return !(real(value) <= real(limit));
      case WordType::I32: return static_cast<std::int32_t>(value) > static_cast<std::int32_t>(limit);
      case WordType::U32:
      case WordType::Bits: break;
    }
    return value > limit;
  };
  return !(entry.minimum && below(*entry.minimum)) && !(entry.maximum && above(*entry.maximum));
}

// Starts from the current values and overwrites those that are named, so the result has a word for
// each address even if only a few names are given. Only a value that is no object fails the call;
// trouble with single names is collected, so that one call reports all of it. The caller has to
// look at refused before using the values.
tl::expected<NamedValues, std::string> merge_named_values(const Json& named, std::span<const ConfigEntry> entries,
                                                          std::span<const Variable> table) {
  if (!named.is_object()) return tl::unexpected(fmt::format("expected an object of named values, got {}", named.type_name()));
  // Addresses beyond the shorter of the two tables are left out, and a name found only there
  // counts as unknown.
  const std::size_t count = std::min(entries.size(), table.size());
  NamedValues out;
  for (std::size_t a = 0; a < count; ++a) out.values.push_back(entries[a].value);
  std::vector<bool> given(count, false);
  std::vector<bool> bad_type(count, false);
  for (const auto& [name, value] : named.items()) {
    std::size_t a = 0;
    while (a < count && table[a].name != name) ++a;
    if (a == count) {
      out.unknown.push_back(name);
      continue;
    }
    given[a] = true;
    const auto word = word_from_json(value, table[a].type);
    if (!word) {
      // The current value stays in place. The mark keeps the second loop from judging that old
      // value and adding another refusal for the same name.
      bad_type[a] = true;
      out.refused.push_back(fmt::format("{}: {}", name, word.error()));
      continue;
    }
    out.values[a] = *word;
  }
  for (std::size_t a = 0; a < count; ++a) {
    const auto type = table[a].type;
    const std::string name(table[a].name);
    if (!given[a]) out.missing.push_back(name);
    if (bad_type[a]) continue;
    // Compared by bits: a NaN given over a NaN changes nothing.
    if (out.values[a] != entries[a].value) out.changes.push_back({name, entries[a].value, out.values[a], type});
    // Names that were not given are checked too, so a current value outside its limits is also
    // refused. A value refused here stays in values and in changes.
    if (!within_limits(entries[a], out.values[a], type)) {
      const auto& e = entries[a];
      out.refused.push_back(fmt::format("{}: {} is outside {} .. {}", name, word_text(out.values[a], type),
                                        e.minimum ? word_text(*e.minimum, type) : "-",
                                        e.maximum ? word_text(*e.maximum, type) : "-"));
    }
  }
  return out;
}

tl::expected<Json, std::string> assignments_json(std::span<const std::string> assignments) {
  Json out = Json::object();
  for (const auto& assignment : assignments) {
    // The split is at the first equals sign: "A=b=c" gives A the text "b=c", and "A=" gives it an
    // empty text. Values stay strings for word_from_json to convert later, and a repeated name
    // keeps its last value.
    const auto equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0)
      return tl::unexpected(fmt::format("\"{}\" is no NAME=VALUE", assignment));
    out[assignment.substr(0, equals)] = assignment.substr(equals + 1);
  }
  return out;
}

Json named_values_json(std::span<const ConfigEntry> entries, std::span<const Variable> table) {
  Json out = Json::object();
  for (std::size_t a = 0; a < entries.size() && a < table.size(); ++a)
    out[std::string(table[a].name)] = file_word(entries[a].value, table[a].type);
  return out;
}

// Makes the frame without any records; "config" and "factory", which parse_record_file looks for,
// are the caller's to add. An absent variant is written as null, which the parser takes as absent
// again.
Json record_file_header(const DeviceIdentity& identity) {
  Json device = Json::object();
  device["family"] = identity.family;
  device["serial"] = identity.serial;
  device["variant"] = identity.variant ? Json(*identity.variant) : Json(nullptr);
  device["firmware"] = identity.firmware;
  device["node_id"] = identity.node_id;
  device["saved"] = identity.saved;
  Json out = Json::object();
  out["format"] = std::string(record_file_format);
  out["format_version"] = record_file_version;
  out["device"] = std::move(device);
  return out;
}

tl::expected<RecordFile, std::string> parse_record_file(std::string_view text) {
  if (text.size() > largest_file) return tl::unexpected(fmt::format("larger than {} bytes", largest_file));
  if (nested_deeper(text, deepest_nesting)) return tl::unexpected(std::string("nested too deeply"));
  // With exceptions off, malformed text gives a discarded value instead of a throw.
  const Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return tl::unexpected(std::string("not a JSON document"));
  if (!json.is_object() || !json.contains("format") || !json["format"].is_string() ||
      json["format"].get<std::string>() != record_file_format)
    return tl::unexpected(fmt::format("not a records file (no \"format\": \"{}\")", record_file_format));
  RecordFile out;
  // A const Json must not be indexed with an absent key, so contains is asked before each lookup
  // here and below. The null put in for an absent version fails the integer test that follows.
  const auto& version = json.contains("format_version") ? json["format_version"] : Json(nullptr);
  if (!version.is_number_integer() || version.get<std::int64_t>() < 1)
    return tl::unexpected(std::string("no valid \"format_version\""));
  if (version.get<std::int64_t>() > record_file_version)
    return tl::unexpected(fmt::format("format version {} is newer than this tool reads ({})", version.dump(),
                                      record_file_version));
  out.version = version.get<int>();

  const auto& device = json.contains("device") ? json["device"] : Json(nullptr);
  if (!device.is_object()) return tl::unexpected(std::string("no \"device\" object"));
  if (!device.contains("family") || !device["family"].is_string())
    return tl::unexpected(std::string("no device family"));
  out.identity.family = device["family"].get<std::string>();
  // Absent and invalid both come back as empty; where the difference matters, the caller asks
  // contains itself.
  const auto word = [&](const char* key) -> std::optional<std::uint32_t> {
    if (!device.contains(key)) return std::nullopt;
    const auto w = word_from_json(device[key], WordType::U32);
    return w ? std::optional(*w) : std::nullopt;
  };
  const auto serial = word("serial");
  // word also converts strings, so "123" in quotes would pass without the second test. The serial
  // number has to be a JSON number.
  if (!serial || !device["serial"].is_number()) return tl::unexpected(std::string("no valid device serial number"));
  out.identity.serial = *serial;
  if (device.contains("variant") && !device["variant"].is_null()) {
    out.identity.variant = word("variant");
    if (!out.identity.variant) return tl::unexpected(std::string("invalid device variant"));
  }
  if (device.contains("firmware") && device["firmware"].is_string()) out.identity.firmware = device["firmware"].get<std::string>();
  // Firmware, node id and saved time are optional, and an unusable one is passed over without an
  // error. CANopen node ids end at 127, so 200 leaves the field as it was.
  if (const auto node = word("node_id"); node && *node <= 127) out.identity.node_id = static_cast<std::uint8_t>(*node);
  if (device.contains("saved") && device["saved"].is_string()) out.identity.saved = device["saved"].get<std::string>();

  // The pointers lead into out, so the loop fills both records in place. Names and values inside
  // them are not checked until merge_named_values gets them.
  for (const auto& [key, record] : {std::pair{"config", &out.config}, std::pair{"factory", &out.factory}}) {
    if (!json.contains(key)) continue;  // absent: nothing to restore of it
    if (!json[key].is_object()) return tl::unexpected(fmt::format("\"{}\" is not an object of named values", key));
    *record = json[key];
  }
  return out;
}

tl::expected<RecordFile, std::string> read_record_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(fmt::format("cannot open {}", path.string()));
  // Read at most one byte more than a file may hold, so that a huge file is not read whole.
  std::string text(largest_file + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the fail and end-of-file bits, which is the usual case
  // here. Only the bad bit means a read error, and gcount tells how much arrived.
  if (in.bad()) return tl::unexpected(fmt::format("cannot read {}", path.string()));
  // A file that is too large arrives as 4194305 bytes, one above the limit, and parse_record_file
  // refuses it by that size.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_record_file(text).map_error([&](std::string e) { return fmt::format("{}: {}", path.string(), e); });
}

// Writes to a neighbouring ".partial" file and renames it over the target only when it is
// complete, so a failed write leaves an existing file as it was.
tl::expected<void, std::string> write_record_file(const std::filesystem::path& path, const Json& file) {
  auto partial = path;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return tl::unexpected(fmt::format("cannot write {}", partial.string()));
    out << file.dump(2) << '\n';
    // Buffered data may fail only when it is written out, so the flush has to come before the
    // state is tested. The block then closes the stream ahead of the rename.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      return tl::unexpected(fmt::format("cannot write {}", partial.string()));
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    // A failing removal is ignored, because the rename's error is the one to report.
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return tl::unexpected(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  }
  return {};
}

}  // namespace device_common
