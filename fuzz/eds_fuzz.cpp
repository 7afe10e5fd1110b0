// Arbitrary bytes through the INI reader and the EDS loader, strict and tolerant: no crash, no hang,
// and the promises hold (lower-case trimmed names, trimmed values, valid UTF-8, errors as Text; the
// tolerant reading accepts everything the strict one does, reads it alike and notes only keys given
// again there; findings name a line of the text, in line order).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "eds/eds.hpp"
#include "eds/ini.hpp"

namespace {

// abort() ends the run as a crash the fuzzer reports and, unlike assert, still works in builds
// with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Only the two ends matter: inner spaces are allowed, and an empty string passes.
bool trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  return s.empty() || (ws.find(s.front()) == std::string_view::npos && ws.find(s.back()) == std::string_view::npos);
}

// Looks at ASCII letters only, so UTF-8 bytes above 0x7F pass.
bool lower_case(std::string_view s) {
  for (const char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, or 0 if it cannot start one. For 0xC3 0xA9 the
    // length is 2, and 0xA9 & 0xC0 is 0x80, as a continuation byte needs.
    std::size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // The size test also keeps the s[i + k] reads below inside the string when a sequence is cut
    // off at the end.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto ini = eds::Ini::parse(text);
  if (ini) {
    for (const auto& [section, keys] : ini->sections()) {
      check(trimmed(section) && lower_case(section) && valid_utf8(section));
      for (const auto& [key, value] : keys) {
        check(!key.empty() && trimmed(key) && lower_case(key) && valid_utf8(key));
        if (value) check(trimmed(*value) && valid_utf8(*value));
      }
    }
  } else {
    check(ini.error().starts_with("line "));
  }

  const auto file = eds::parse(text);
  if (!ini) {
    check(!file && file.error() == eds::EdsError{eds::EdsError::Text, ini.error()});
  } else if (file) {
    // Parsing in one step must equal reading the INI first and converting it.
    check(file == eds::from_ini(*ini));
    for (const auto* objects : {&file->mandatory_objects, &file->optional_objects, &file->manufacturer_objects}) {
      for (const auto& [index, object] : *objects) {
        for (const auto& [subindex, entry] : object.entries) {
          check(!fmt::format("{} {} {}", entry.object_type, entry.data_type, entry.access).empty());
        }
      }
    }
  } else {
    // Reached when the INI layer accepted the text but the EDS layer refused it.
    check(!fmt::format("{}", file.error()).empty());
  }
  const auto tolerant_ini = eds::Ini::parse(text, eds::Reading::Tolerant);
  if (ini) check(tolerant_ini && tolerant_ini->sections() == ini->sections());
  if (!tolerant_ini) check(!ini && tolerant_ini.error().starts_with("line "));

  const auto tolerant = eds::parse_tolerant(text);
  if (file) {
    check(tolerant && tolerant->file == *file);
    for (const auto& finding : tolerant->findings) check(finding.kind == eds::Finding::Kind::DuplicateKey);
  }
  if (!tolerant) check(!file);
  if (tolerant) {
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    std::size_t previous = 0;
    for (const auto& finding : tolerant->findings) {
      // Equal line numbers are allowed in a row, so one line can have several findings.
      check(finding.line >= 1 && finding.line <= lines && finding.line >= previous);
      previous = finding.line;
      // A finding that names a subindex must name its index too.
      check(!finding.subindex || finding.index);
      check(!fmt::format("{} {}", finding.kind, finding).empty());
    }
  } else {
    check(!fmt::format("{}", tolerant.error()).empty());
  }
  return 0;
}
