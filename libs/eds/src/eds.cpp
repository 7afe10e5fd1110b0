/*
 * Builds the object dictionary from the sections of an INI document, with one set of functions for
 * both readings. A null Notes pointer selects the strict reading; otherwise the tolerant one runs
 * and collects there what it accepted. read_file walks the object lists, read_list passes listed
 * indices to read_object, and that uses read_entry for sub-index sections, with SectionReader
 * fetching and converting values. The first error is handed up and ends the reading.
 * from_ini_tolerant merges the INI reader's findings only after read_file, which fills the
 * section-to-object table they are matched against.
 */
#include "eds/eds.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace eds {

namespace {

// The whole text must be one number that fits T: for an 8-bit T, "255" gives 255, while "256" (out
// of range) and "7 x" (characters left over) give nothing.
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

// Decimal wins whenever it fits, so "10" is 10 and not 16. A number too large in decimal is larger
// still in hexadecimal, so the second attempt cannot turn an overflow into a value. The sign has
// to follow the prefix: "+0x7" gives nothing.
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

// The result converts to an expected of any value type, so every reading function can return it
// directly.
tl::unexpected<EdsError> fail(EdsError::Kind kind, std::string_view payload) {
  return tl::unexpected(EdsError{kind, std::string(payload)});
}

// A missing section or an unusable "lines" count gives an empty list, not an error, so comments
// never stop a load. With lines=3 and the keys line1, line3 and line10, the texts of line1 and
// line3 are returned.
std::vector<std::string> read_comments(const Ini& ini) {
  const auto* section = ini.section("comments");
  const auto lines = and_then(ini.get("comments", "lines"), parse_count);
  if (section == nullptr || !lines) return {};
  // Same result as looking up "line1" .. "line{lines}" in turn, without walking a huge count.
  std::vector<std::pair<std::uint32_t, std::string_view>> found;
  for (const auto& [key, value] : *section) {
    if (!value || !key.starts_with("line")) continue;
    const std::string_view digits = std::string_view(key).substr(4);
    // Refusing "line01" and "line+1" also means that each number can come from one key only.
    if (digits.empty() || digits.front() < '1' || digits.front() > '9') continue;  // canonical form only
    const auto k = parse_digits<std::uint32_t>(digits, 10);
    if (!k || *k > *lines) continue;
    found.emplace_back(*k, *value);
  }
  // The map hands out keys in text order, where "line10" comes before "line2"; sorting restores
  // the numeric order.
  std::sort(found.begin(), found.end());
  std::vector<std::string> comments;
  comments.reserve(found.size());
  for (const auto& [k, text] : found) comments.emplace_back(text);
  return comments;
}

// Where the tolerant reading notes what it accepted; absent in the strict reading.
struct Notes {
  // In the order the reading meets them; from_ini_tolerant sorts them by line at the end.
  std::vector<Finding> findings;
  // Section -> the object (and entry) read from it, so that the reader's findings can name them.
  std::map<std::string, std::pair<std::uint16_t, std::optional<std::uint8_t>>, std::less<>> targets;
};

// A value without a trailing comment, when it has one.
std::optional<std::string_view> without_comment(std::string_view value) {
  // Cuts at the first marker: "0x7 ; var" becomes "0x7". Nothing is returned when there is no
  // marker, so the caller knows a second attempt would see the same text.
  const auto at = value.find_first_of(";#");
  if (at == std::string_view::npos) return std::nullopt;
  const auto bare = value.substr(0, at);
  const auto last = bare.find_last_not_of(" \t\v\f\r");
  // Only blanks before the marker give an empty text, which the number parsers refuse.
  return last == std::string_view::npos ? std::string_view() : bare.substr(0, last + 1);
}

// Expects ascending sub-indices without duplicates and folds runs: 0, 1, 2, 5 becomes "0x00-0x02,
// 0x05".
std::string range_list(const std::vector<std::uint8_t>& subindices) {
  std::string out;
  for (std::size_t i = 0; i < subindices.size();) {
    std::size_t j = i;
    while (j + 1 < subindices.size() && subindices[j + 1] == subindices[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += j == i ? fmt::format("0x{:02X}", subindices[i]) : fmt::format("0x{:02X}-0x{:02X}", subindices[i], subindices[j]);
    i = j + 1;
  }
  return out;
}

// One section together with the context its findings need. It refers to the Ini without owning it,
// so the document must outlive the reader. Index and subindex are copied into each finding made
// through note.
struct SectionReader {
  const Ini& ini;
  std::string name;
  Notes* notes = nullptr;  // the tolerant reading
  std::optional<std::uint16_t> index;  // of the object read from this section
  std::optional<std::uint8_t> subindex;

  [[nodiscard]] std::optional<std::string_view> get(std::string_view key) const { return ini.get(name, key); }

  // Dereferences notes without a check, so call it in the tolerant reading only.
  void note(Finding::Kind kind, std::size_t line, std::string text) const {
    notes->findings.push_back(Finding{kind, line, name, std::move(text), index, subindex});
  }

  // The value of `key` as `parse` reads it; the tolerant reading tries again without a comment.
  template <typename Parse>
  auto value(std::string_view key, Parse parse) const -> decltype(parse(std::string_view())) {
    const auto text = get(key);
    if (!text) return std::nullopt;
    // The full text is tried first, so a value the strict reading accepts is read the same way
    // here and leaves no finding.
    if (auto v = parse(*text)) return v;
    if (notes == nullptr) return std::nullopt;
    const auto bare = without_comment(*text);
    if (!bare) return std::nullopt;
    auto v = parse(*bare);
    // Reported only once the shortened text has parsed; a value that fails both times ends in the
    // caller's error instead. For "RW ; x" as access word, the parse call has already noted the
    // word, so the line gets two findings.
    if (v) note(Finding::Kind::InlineComment, ini.key_line(name, key), fmt::format("{} {:?} read as {:?}", key, *text, *bare));
    return v;
  }

  tl::expected<std::string, EdsError> parameter_name() const {
    if (const auto v = get("parametername")) return std::string(*v);
    return fail(EdsError::NameNotPresent, name);
  }
  // `inferred`: what the tolerant reading takes when the key is missing, and why.
  tl::expected<ObjectType, EdsError> object_type(const char* inferred = nullptr) const {
    if (const auto t = value("objecttype", [](std::string_view v) { return and_then(parse_u8(v), object_type_from_code); }))
      return *t;
    // Inference needs the value to be absent. An "objecttype" that is present but invalid stays an
    // error in both readings.
    if (notes != nullptr && inferred != nullptr && !get("objecttype")) {
      // There is no key line to point at, so the finding names the section header.
      note(Finding::Kind::ObjectTypeInferred, ini.header_line(name), fmt::format("no ObjectType: read as Var (0x7), {}", inferred));
      return ObjectType::Var;
    }
    return fail(EdsError::InvalidObjectType, name);
  }
  tl::expected<DataType, EdsError> data_type() const {
    if (const auto t = value("datatype", [](std::string_view v) { return and_then(parse_u16(v), DataType::from_code); }))
      return *t;
    return fail(EdsError::InvalidDataType, name);
  }
  tl::expected<AccessType, EdsError> access() const {
    const auto a = value("accesstype", [this](std::string_view v) -> std::optional<AccessType> {
      // The exact words are tried first, so the finding below appears only for spellings the
      // strict reading refuses.
      if (const auto strict = access_type_from_text(v)) return strict;
      if (notes == nullptr) return std::nullopt;
      const auto any = access_type_from_any_text(v);
      if (any) {
        note(Finding::Kind::AccessWord, ini.key_line(name, "accesstype"),
             fmt::format("AccessType {:?} read as {:?}", v, access_type_text(*any)));
      }
      return any;
    });
    if (a) return *a;
    return fail(EdsError::InvalidAccess, name);
  }
};

tl::expected<EdsEntry, EdsError> read_entry(const Ini& ini, Notes* notes, std::string section_name, std::uint16_t index,
                                            std::uint8_t subindex) {
  const SectionReader section{ini, std::move(section_name), notes, index, subindex};
  if (!ini.has_section(section.name)) return fail(EdsError::SubObjNotFound, section.name);
  // Registered before the fields are read, so that the INI reader's findings for this section can
  // later be given this index and subindex.
  if (notes != nullptr) notes->targets.insert_or_assign(section.name, std::pair{index, std::optional{subindex}});
  EdsEntry entry;
  // The fields are read in a fixed order, which decides the error reported when several are bad:
  // name, object type, data type, access.
  if (auto v = section.parameter_name()) entry.name = std::move(*v); else return tl::unexpected(v.error());
  if (auto v = section.object_type("an entry of an object")) entry.object_type = *v; else return tl::unexpected(v.error());
  if (auto v = section.data_type()) entry.data_type = *v; else return tl::unexpected(v.error());
  if (auto v = section.access()) entry.access = *v; else return tl::unexpected(v.error());
  return entry;
}

// The index is padded to four hexadecimal digits but the subindex is decimal: index 0x1018 with
// subindex 10 gives "1018sub10". The object's own section is not padded, so object 0x5 stands in
// "5" and its entry 1 in "0005sub1".
std::string strict_entry_name(std::uint16_t index, unsigned subindex) { return fmt::format("{:04x}sub{}", index, subindex); }

// The entry sections of an object that the tolerant reading finds: every "<index>sub<hex>" section
// (names that differ from the decimal ones are reported once per object).
std::map<std::uint8_t, std::string> present_entry_sections(const Ini& ini, const SectionReader& object) {
  const std::string prefix = fmt::format("{:04x}sub", *object.index);
  std::map<std::uint8_t, std::string> found;
  std::optional<std::pair<std::string, std::uint8_t>> first_hex_name;
  const auto& sections = ini.sections();
  // The section map is sorted by name, so all names with this prefix lie side by side, starting at
  // lower_bound.
  for (auto it = sections.lower_bound(prefix); it != sections.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view digits = std::string_view(it->first).substr(prefix.size());
    std::uint8_t subindex = 0;
    // The suffix must fit a byte: "1003sub0a" gives 10, while "1003sub100" is out of range and
    // skipped.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), subindex, 16);
    // Only lower-case digits reach here (names are lower-cased); a sign or anything after the
    // digits makes it another section.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || digits.front() == '+' ||
        digits.front() == '-')
      continue;
    // "Later" means later in name order, not in the file: "1003sub01" sorts before "1003sub1", so
    // the latter is the one kept.
    if (const auto earlier = found.find(subindex); earlier != found.end()) {
      object.note(Finding::Kind::HexSubIndexNames, ini.header_line(it->first),
                  fmt::format("[{}] and [{}] both name sub-index 0x{:02X}: the later read", earlier->second, it->first,
                              subindex));
    }
    // For 0 to 9 both notations agree. "1003suba" is 10, whose decimal name would be "1003sub10",
    // so it counts as hexadecimal; so does "1003sub10", which is 16 here.
    if (!first_hex_name && it->first != strict_entry_name(*object.index, subindex)) first_hex_name = {it->first, subindex};
    found.insert_or_assign(subindex, it->first);
  }
  if (first_hex_name) {
    object.note(Finding::Kind::HexSubIndexNames, ini.header_line(first_hex_name->first),
                fmt::format("sub-index sections named in hexadecimal: [{}] read as sub-index 0x{:02X}",
                            first_hex_name->first, first_hex_name->second));
  }
  return found;
}

// An object with "subnumber" takes its entries from sub-index sections; one without is a single
// variable held in its own section.
tl::expected<EdsObject, EdsError> read_object(const Ini& ini, Notes* notes, std::uint16_t index) {
  const SectionReader section{ini, fmt::format("{:x}", index), notes, index, std::nullopt};
  if (!ini.has_section(section.name)) return fail(EdsError::ObjectNotFound, section.name);
  if (notes != nullptr) notes->targets.insert_or_assign(section.name, std::pair{index, std::optional<std::uint8_t>{}});
  EdsObject object;
  if (auto v = section.parameter_name()) object.name = std::move(*v); else return tl::unexpected(v.error());
  // Var may be inferred only for this shape; an object with "subnumber" must state its own type.
  const bool single_value = !section.get("subnumber") && section.get("datatype");
  if (auto v = section.object_type(single_value ? "a single value with a DataType" : nullptr)) object.object_type = *v;
  else return tl::unexpected(v.error());

  if (section.get("subnumber")) {
    const auto sub_number = section.value("subnumber", [](std::string_view v) { return parse_u8(v); });
    if (!sub_number) return fail(EdsError::InvalidSubNumber, section.name);
    // Reads one entry into the object and returns the error, or nothing on success.
    const auto read_into = [&](std::uint8_t subindex, std::string entry_name) -> std::optional<EdsError> {
      auto entry = read_entry(ini, notes, std::move(entry_name), index, subindex);
      if (!entry) return std::move(entry.error());
      object.entries.emplace(subindex, std::move(*entry));
      return std::nullopt;
    };
    if (notes == nullptr) {
      // Entry by entry, so the first error met is the one reported.
      for (unsigned s = 0; s < *sub_number; ++s) {
        if (auto error = read_into(static_cast<std::uint8_t>(s), strict_entry_name(index, s))) return tl::unexpected(*error);
      }
      return object;
    }
    std::map<std::uint8_t, std::string> entry_sections;
    for (unsigned s = 0; s < *sub_number; ++s) {
      auto entry_name = strict_entry_name(index, s);
      // The decimal names are tried first, so a file that meets the strict rules gives the same
      // entries. One missing name discards those gathered so far and has all suffixes read as
      // hexadecimal. With SubNumber=12 and sections sub0 to sub9, suba and subb, "sub10" is
      // missing and the second pass finds 0 to 11.
      if (!ini.has_section(entry_name)) {
        // Not the decimal names 0 .. SubNumber - 1: what the file has.
        entry_sections = present_entry_sections(ini, section);
        if (entry_sections.empty()) return fail(EdsError::SubObjNotFound, entry_name);
        std::vector<std::uint8_t> subindices;
        for (const auto& present : entry_sections) subindices.push_back(present.first);
        // The sub-indices are distinct and ascending, so a matching count and a last one of
        // SubNumber - 1 together prove that 0 to SubNumber - 1 are all there. SubNumber=3 with 0,
        // 1 and 4 has the right count, but 4 + 1 is not 3, so it is reported. Entries beyond
        // SubNumber are read too.
        if (subindices.size() != *sub_number || subindices.back() + 1U != *sub_number) {
          section.note(Finding::Kind::SparseSubIndices, ini.key_line(section.name, "subnumber"),
                       fmt::format("SubNumber={} but sections for sub-indices {}: the {} present read", *sub_number,
                                   range_list(subindices), subindices.size()));
        }
        break;
      }
      entry_sections.emplace(static_cast<std::uint8_t>(s), std::move(entry_name));
    }
    // Goes in subindex order, so the error of the lowest bad entry is the one returned.
    for (auto& [subindex, entry_name] : entry_sections) {
      if (auto error = read_into(subindex, std::move(entry_name))) return tl::unexpected(*error);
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

tl::expected<std::map<std::uint16_t, EdsObject>, EdsError> read_list(const Ini& ini, Notes* notes,
                                                                     std::string_view list) {
  const SectionReader section{ini, std::string(list), notes, std::nullopt, std::nullopt};
  std::map<std::uint16_t, EdsObject> objects;
  // An absent list has no count and is read as an empty map.
  const auto count = and_then(ini.get(list, "supportedobjects"), parse_count).value_or(0);
  // The loop ends at the first missing key at the latest, so a huge count cannot make it long.
  for (std::uint64_t k = 1; k <= count; ++k) {
    const auto key = std::to_string(k);
    const auto value = ini.get(list, key);
    if (!value) {
      // The payload is empty because there is no value to quote.
      if (notes == nullptr) return fail(EdsError::InvalidObjectIndex, "");
      notes->findings.push_back(Finding{Finding::Kind::ShortObjectList, ini.key_line(list, "supportedobjects"),
                                        std::string(list),
                                        fmt::format("SupportedObjects={} but there is no key {}: the {} listed before "
                                                    "it read",
                                                    count, key, k - 1),
                                        std::nullopt, std::nullopt});
      // Keys after the gap are not read: with SupportedObjects=5 and keys 1, 2 and 4, only the
      // first two objects are taken.
      break;
    }
    // Decimal goes first here as well: "0x1018" is index 0x1018, but a bare "1018" is 0x03FA and
    // leads to section "3fa".
    const auto index = section.value(key, [](std::string_view v) { return parse_u16(v); });
    if (!index) return fail(EdsError::InvalidObjectIndex, *value);
    // Tested before read_object, which would end the whole load with ObjectNotFound. Errors inside
    // a section that exists still end it.
    if (notes != nullptr && !ini.has_section(fmt::format("{:x}", *index))) {
      notes->findings.push_back(Finding{Finding::Kind::MissingObjectSection, ini.key_line(list, key), std::string(list),
                                        fmt::format("object 0x{:04X} is listed but has no section [{:x}]: left out",
                                                    *index, *index),
                                        *index, std::nullopt});
      continue;
    }
    auto object = read_object(ini, notes, *index);
    if (!object) return tl::unexpected(std::move(object.error()));
    // An index listed twice is read twice from the same section, so the map ends up the same, but
    // the tolerant reading notes that object's findings again.
    objects.insert_or_assign(*index, std::move(*object));
  }
  return objects;
}

tl::expected<EdsFile, EdsError> read_file(const Ini& ini, Notes* notes) {
  EdsFile file;
  file.comments = read_comments(ini);
  // Only this list is required; the other two may be absent.
  if (!ini.has_section("mandatoryobjects")) return fail(EdsError::NoMandatoryObjects, "");
  const std::pair<std::string_view, std::map<std::uint16_t, EdsObject>*> lists[] = {
      {"mandatoryobjects", &file.mandatory_objects},
      {"optionalobjects", &file.optional_objects},
      {"manufacturerobjects", &file.manufacturer_objects},
  };
  // The order of the lists decides which error is reported when several contain one.
  for (const auto& [list, objects] : lists) {
    auto read = read_list(ini, notes, list);
    if (!read) return tl::unexpected(std::move(read.error()));
    *objects = std::move(*read);
  }
  return file;
}

}  // namespace

std::optional<std::uint8_t> parse_u8(std::string_view text) noexcept { return parse_number<std::uint8_t>(text); }
std::optional<std::uint16_t> parse_u16(std::string_view text) noexcept { return parse_number<std::uint16_t>(text); }
std::optional<std::uint32_t> parse_count(std::string_view text) noexcept {
  return parse_digits<std::uint32_t>(text, 10);
}

tl::expected<EdsFile, EdsError> from_ini(const Ini& ini) { return read_file(ini, nullptr); }

tl::expected<TolerantFile, EdsError> from_ini_tolerant(const Ini& ini) {
  Notes notes;
  auto file = read_file(ini, &notes);
  // On failure the findings collected so far are dropped with the notes.
  if (!file) return tl::unexpected(std::move(file.error()));
  // The reader's own findings (header comments, keys given again) name the object of their section.
  for (Finding finding : ini.findings()) {
    // Findings in sections that were not read as an object or entry, such as the object lists,
    // keep an empty index.
    if (const auto target = notes.targets.find(finding.section); target != notes.targets.end()) {
      finding.index = target->second.first;
      finding.subindex = target->second.second;
    }
    notes.findings.push_back(std::move(finding));
  }
  std::stable_sort(notes.findings.begin(), notes.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  return TolerantFile{std::move(*file), std::move(notes.findings)};
}

tl::expected<TolerantFile, EdsError> parse_tolerant(std::string_view text) {
  const auto ini = Ini::parse(text, Reading::Tolerant);
  if (!ini) return fail(EdsError::Text, ini.error());
  return from_ini_tolerant(*ini);
}

tl::expected<TolerantFile, EdsError> load_tolerant(const std::filesystem::path& path) {
  const auto ini = Ini::read_file(path, Reading::Tolerant);
  if (!ini) return fail(EdsError::Text, ini.error());
  return from_ini_tolerant(*ini);
}

// Both readings run from the text on their own, so the tolerant result is there even when the
// strict one fails.
LintReport lint_text(std::string_view text) {
  auto strict = parse(text);
  return LintReport{strict ? std::nullopt : std::optional(std::move(strict.error())), parse_tolerant(text)};
}

LintReport lint(const std::filesystem::path& path) {
  // The file is read once and both readings use these bytes, so they cannot disagree because it
  // changed in between.
  const auto bytes = Ini::read_bytes(path);
  if (!bytes) {
    // Without bytes neither reading can run, so both sides of the report carry the same error.
    const EdsError error{EdsError::Text, bytes.error()};
    return LintReport{error, tl::unexpected(error)};
  }
  return lint_text(*bytes);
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
