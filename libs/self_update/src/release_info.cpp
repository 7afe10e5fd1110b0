/*
 * Turns the text of a release description into a ReleaseInfo, or into an error that says why not.
 * While the reader runs, a callback counts the top-level keys; then an object's values are found
 * by name, or an array's by position, and kept as five pointers in field order. from_values checks
 * their types and copies them out. The first failed check ends the work, so the order of the steps
 * decides which error a caller sees.
 */
#include "self_update/release_info.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/overloaded.hpp"

namespace self_update {

namespace {

using nlohmann::json;

// The array form, the `seen` counters and the `texts` table in from_values share this order;
// moving a name here without its slot there puts values into the wrong members.
constexpr std::array<std::string_view, 5> fields = {"version", "filename", "sha512", "size", "build_date"};

tl::expected<std::string, ReleaseInfoError> string_field(const json& value, std::string_view field) {
  // Tested first because get() throws on another type, and from_values runs outside the try block.
  if (!value.is_string()) return tl::unexpected(ReleaseInfoError::InvalidType{field});
  return value.get<std::string>();
}

// From the five values in field order.
tl::expected<ReleaseInfo, ReleaseInfoError> from_values(const std::array<const json*, 5>& values) {
  ReleaseInfo info;
  // The nullptr at index 3 sends `size` to the number branch, which writes info.size directly.
  std::string* texts[] = {&info.version, &info.filename, &info.sha512, nullptr, &info.build_date};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (texts[i] == nullptr) {
      // Only a JSON integer without sign fits: -1, 1.5, 1e3 and numbers beyond 2^64 - 1 do not.
      if (!values[i]->is_number_unsigned()) return tl::unexpected(ReleaseInfoError::InvalidType{fields[i]});
      info.size = values[i]->get<std::uint64_t>();
      continue;
    }
    auto text = string_field(*values[i], fields[i]);
    if (!text) return tl::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  return info;
}

}  // namespace

tl::expected<ReleaseInfo, ReleaseInfoError> parse_release_info(std::string_view text) {
  // The reader keeps only the last of two equal keys, so the top-level keys are counted while it
  // reads; keys of nested values do not matter.
  std::array<int, 5> seen{};
  // Keys of the outermost object arrive with depth 1: {"version":"1","x":{"version":"2"}} counts
  // `version` once, as the inner key has depth 2.
  const json::parser_callback_t count_keys = [&seen](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key == fields[i]) ++seen[i];
      }
    }
    return true;
  };
  json document;
  try {
    document = json::parse(text.begin(), text.end(), count_keys);
  } catch (const json::exception& e) {
    return tl::unexpected(ReleaseInfoError::Syntax{e.what()});
  }

  std::array<const json*, 5> values{};
  if (document.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Fields are checked in turn: with `version` missing and `filename` given twice, the answer
      // is MissingField for `version`. Unknown keys are ignored.
      if (seen[i] > 1) return tl::unexpected(ReleaseInfoError::DuplicateField{fields[i]});
      const auto it = document.find(fields[i]);
      if (it == document.end()) return tl::unexpected(ReleaseInfoError::MissingField{fields[i]});
      values[i] = &*it;
    }
  } else if (document.is_array()) {
    // Unlike an object, an array may hold nothing extra: six elements give InvalidLength{6}.
    if (document.size() != fields.size()) return tl::unexpected(ReleaseInfoError::InvalidLength{document.size()});
    for (std::size_t i = 0; i < fields.size(); ++i) values[i] = &document[i];
  } else {
    return tl::unexpected(ReleaseInfoError::InvalidDocument{});
  }
  // The pointers lead into `document`, which must stay alive and unchanged until this returns.
  return from_values(values);
}

std::string debug_string(const ReleaseInfoError& error) {
  return std::visit(common::overloaded{
                        [](const ReleaseInfoError::Syntax& e) { return fmt::format("Syntax({:?})", e.message); },
                        [](const ReleaseInfoError::InvalidDocument&) { return std::string("InvalidDocument"); },
                        [](const ReleaseInfoError::MissingField& e) { return fmt::format("MissingField({:?})", e.field); },
                        [](const ReleaseInfoError::DuplicateField& e) {
                          return fmt::format("DuplicateField({:?})", e.field);
                        },
                        [](const ReleaseInfoError::InvalidType& e) { return fmt::format("InvalidType({:?})", e.field); },
                        [](const ReleaseInfoError::InvalidLength& e) { return fmt::format("InvalidLength({})", e.length); },
                    },
                    error.value);
}

}  // namespace self_update
