#include "eds/eds.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace eds {

namespace {

template <typename T>
std::optional<T> parse_digits(std::string_view text, int base) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars itself takes no sign for unsigned types, so "++7" and "+-7" stay invalid.
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

template <typename T>
std::optional<T> parse_number(std::string_view text) noexcept {
  if (auto decimal = parse_digits<T>(text, 10)) return decimal;
  while (text.starts_with("0x")) text.remove_prefix(2);
  return parse_digits<T>(text, 16);
}

// Applies f to an optional's value (std::optional::and_then arrives only with C++23).
template <typename T, typename F>
auto and_then(const std::optional<T>& value, F f) -> decltype(f(*value)) {
  if (!value) return std::nullopt;
  return f(*value);
}

tl::unexpected<EdsError> fail(EdsError::Kind kind, std::string_view payload) {
  return tl::unexpected(EdsError{kind, std::string(payload)});
}

std::vector<std::string> read_comments(const Ini& ini) {
  const auto* section = ini.section("comments");
  const auto lines = and_then(ini.get("comments", "lines"), parse_count);
  if (section == nullptr || !lines) return {};
  // Same result as looking up "line1" .. "line{lines}" in turn, without walking a huge count.
  std::vector<std::pair<std::uint32_t, std::string_view>> found;
  for (const auto& [key, value] : *section) {
    if (!value || !key.starts_with("line")) continue;
    const std::string_view digits = std::string_view(key).substr(4);
    if (digits.empty() || digits.front() < '1' || digits.front() > '9') continue;  // canonical form only
    const auto k = parse_digits<std::uint32_t>(digits, 10);
    if (!k || *k > *lines) continue;
    found.emplace_back(*k, *value);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> comments;
  comments.reserve(found.size());
  for (const auto& [k, text] : found) comments.emplace_back(text);
  return comments;
}

struct SectionReader {
  const Ini& ini;
  std::string name;

  [[nodiscard]] std::optional<std::string_view> get(std::string_view key) const { return ini.get(name, key); }

  tl::expected<std::string, EdsError> parameter_name() const {
    if (const auto v = get("parametername")) return std::string(*v);
    return fail(EdsError::NameNotPresent, name);
  }
  tl::expected<ObjectType, EdsError> object_type() const {
    if (const auto t = and_then(and_then(get("objecttype"), parse_u8), object_type_from_code)) return *t;
    return fail(EdsError::InvalidObjectType, name);
  }
  tl::expected<DataType, EdsError> data_type() const {
    if (const auto t = and_then(and_then(get("datatype"), parse_u16), DataType::from_code)) return *t;
    return fail(EdsError::InvalidDataType, name);
  }
  tl::expected<AccessType, EdsError> access() const {
    if (const auto a = and_then(get("accesstype"), access_type_from_text)) return *a;
    return fail(EdsError::InvalidAccess, name);
  }
};

tl::expected<EdsEntry, EdsError> read_entry(const Ini& ini, std::uint16_t index, std::uint8_t subindex) {
  const SectionReader section{ini, fmt::format("{:04x}sub{}", index, subindex)};
  if (!ini.has_section(section.name)) return fail(EdsError::SubObjNotFound, section.name);
  EdsEntry entry;
  if (auto v = section.parameter_name()) entry.name = std::move(*v); else return tl::unexpected(v.error());
  if (auto v = section.object_type()) entry.object_type = *v; else return tl::unexpected(v.error());
  if (auto v = section.data_type()) entry.data_type = *v; else return tl::unexpected(v.error());
  if (auto v = section.access()) entry.access = *v; else return tl::unexpected(v.error());
  return entry;
}

tl::expected<EdsObject, EdsError> read_object(const Ini& ini, std::uint16_t index) {
  const SectionReader section{ini, fmt::format("{:x}", index)};
  if (!ini.has_section(section.name)) return fail(EdsError::ObjectNotFound, section.name);
  EdsObject object;
  if (auto v = section.parameter_name()) object.name = std::move(*v); else return tl::unexpected(v.error());
  if (auto v = section.object_type()) object.object_type = *v; else return tl::unexpected(v.error());

  if (const auto sub_number_text = section.get("subnumber")) {
    const auto sub_number = parse_u8(*sub_number_text);
    if (!sub_number) return fail(EdsError::InvalidSubNumber, section.name);
    for (unsigned s = 0; s < *sub_number; ++s) {
      const auto subindex = static_cast<std::uint8_t>(s);
      auto entry = read_entry(ini, index, subindex);
      if (!entry) return tl::unexpected(std::move(entry.error()));
      object.entries.emplace(subindex, std::move(*entry));
    }
    return object;
  }

  // A single variable: the object's own section describes entry 0.
  EdsEntry entry{object.name, object.object_type};
  if (auto v = section.data_type()) entry.data_type = *v; else return tl::unexpected(v.error());
  if (auto v = section.access()) entry.access = *v; else return tl::unexpected(v.error());
  object.entries.emplace(std::uint8_t{0}, std::move(entry));
  return object;
}

tl::expected<std::map<std::uint16_t, EdsObject>, EdsError> read_list(const Ini& ini, std::string_view list) {
  std::map<std::uint16_t, EdsObject> objects;
  const auto count = and_then(ini.get(list, "supportedobjects"), parse_count).value_or(0);
  // The loop ends at the first missing key at the latest, so a huge count cannot make it long.
  for (std::uint64_t k = 1; k <= count; ++k) {
    const auto value = ini.get(list, std::to_string(k));
    if (!value) return fail(EdsError::InvalidObjectIndex, "");
    const auto index = parse_u16(*value);
    if (!index) return fail(EdsError::InvalidObjectIndex, *value);
    auto object = read_object(ini, *index);
    if (!object) return tl::unexpected(std::move(object.error()));
    objects.insert_or_assign(*index, std::move(*object));
  }
  return objects;
}

}  // namespace

std::optional<std::uint8_t> parse_u8(std::string_view text) noexcept { return parse_number<std::uint8_t>(text); }
std::optional<std::uint16_t> parse_u16(std::string_view text) noexcept { return parse_number<std::uint16_t>(text); }
std::optional<std::uint32_t> parse_count(std::string_view text) noexcept {
  return parse_digits<std::uint32_t>(text, 10);
}

tl::expected<EdsFile, EdsError> from_ini(const Ini& ini) {
  EdsFile file;
  file.comments = read_comments(ini);
  if (!ini.has_section("mandatoryobjects")) return fail(EdsError::NoMandatoryObjects, "");
  const std::pair<std::string_view, std::map<std::uint16_t, EdsObject>*> lists[] = {
      {"mandatoryobjects", &file.mandatory_objects},
      {"optionalobjects", &file.optional_objects},
      {"manufacturerobjects", &file.manufacturer_objects},
  };
  for (const auto& [list, objects] : lists) {
    auto read = read_list(ini, list);
    if (!read) return tl::unexpected(std::move(read.error()));
    *objects = std::move(*read);
  }
  return file;
}

tl::expected<EdsFile, EdsError> parse(std::string_view text) {
  const auto ini = Ini::parse(text);
  if (!ini) return fail(EdsError::Text, ini.error());
  return from_ini(*ini);
}

tl::expected<EdsFile, EdsError> load(const std::filesystem::path& path) {
  const auto ini = Ini::read_file(path);
  if (!ini) return fail(EdsError::Text, ini.error());
  return from_ini(*ini);
}

}  // namespace eds
