/*
 * Reads INI text into sections of lower-case keys with optional values, and records the line where
 * each header and key stood. File input passes through the byte reader and then the same parser as
 * text in memory. The first malformed line ends parsing with a message, while the tolerant reading
 * accepts comments after headers and reports those and repeated keys as findings. Lookups
 * afterwards use the section map for values and a parallel map for line numbers.
 */
#include "eds/ini.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace eds {

namespace {

constexpr std::string_view whitespace = " \t\n\v\f\r";

// Returns a view into the argument, so the underlying text must outlive the result; blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(whitespace);
  return s.substr(first, last - first + 1);
}

// Folds ASCII letters only, independent of the locale, so the bytes of multi-byte UTF-8 characters
// stay as they are.
std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Binary mode keeps line ends as stored; Windows paths are wide strings and need the wide open
// call.
std::FILE* open_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

}  // namespace

tl::expected<Ini, std::string> Ini::parse(std::string_view raw, Reading reading) {
  const bool tolerant = reading == Reading::Tolerant;
  // The line views below point into this string, so it has to live through the whole loop; what
  // goes into the result is copied out.
  const std::string text = common::utf8_lossy(raw);
  Ini ini;
  Section* current = nullptr;  // "default" is created by the first key before any header
  Lines* current_lines = nullptr;
  std::string_view current_name;
  std::size_t line_number = 0;  // counted from 0 in the reader's messages, from 1 in findings
  // The bound includes text.size(), so empty text, or text ending in a newline, yields one last
  // empty line, which is skipped. Setting start to end + 1 then ends the loop.
  for (std::size_t start = 0; start <= text.size(); ++line_number) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Trimming also drops the CR of a CRLF line end.
    const auto line = trim(std::string_view(text).substr(start, end - start));
    start = end + 1;

    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      auto header = line;
      if (line.size() < 2 || line.back() != ']') {
        // Tolerated: "[name]" followed by a comment.
        const auto close = line.find(']');
        const auto rest = close == std::string_view::npos ? std::string_view() : trim(line.substr(close + 1));
        if (!tolerant || rest.empty() || (rest.front() != ';' && rest.front() != '#')) {
          return tl::unexpected(
              fmt::format("line {}: Found opening bracket for section name but no closing bracket", line_number));
        }
        header = line.substr(0, close + 1);
        ini.findings_.push_back(Finding{Finding::Kind::HeaderComment, line_number + 1,
                                        to_lower(trim(header.substr(1, header.size() - 2))),
                                        fmt::format("comment after the section header ignored: {:?}", rest)});
      }
      // A repeated header reopens the existing section, so its keys are merged and the first
      // header line is kept. The pointers taken here rely on map elements staying in place when
      // later sections are added.
      const auto [it, inserted] = ini.sections_.try_emplace(to_lower(trim(header.substr(1, header.size() - 2))));
      current = &it->second;
      current_name = it->first;
      current_lines = &ini.lines_[it->first];
      if (current_lines->header == 0) current_lines->header = line_number + 1;
      continue;
    }
    if (current == nullptr) {
      const auto it = ini.sections_.try_emplace("default").first;
      current = &it->second;
      current_name = it->first;
      current_lines = &ini.lines_[it->first];
    }
    // Only the first delimiter splits the line: "a=b:c" gives key "a" and value "b:c". Without
    // one, the whole line is a key with no value, which get() reports like a missing key.
    const auto delimiter = line.find_first_of("=:");
    std::string key;
    std::optional<std::string> value;
    if (delimiter == std::string_view::npos) {
      key = to_lower(line);
    } else {
      const auto key_text = trim(line.substr(0, delimiter));
      if (key_text.empty()) return tl::unexpected(fmt::format("line {}:{}: Key cannot be empty", line_number, delimiter));
      key = to_lower(key_text);
      value = std::string(trim(line.substr(delimiter + 1)));
    }
    auto& key_line = current_lines->keys[key];
    if (tolerant && key_line != 0) {
      ini.findings_.push_back(Finding{Finding::Kind::DuplicateKey, line_number + 1, std::string(current_name),
                                      fmt::format("key {:?} given again (first at line {}): the later value kept",
                                                  key, key_line)});
    }
    // The later entry replaces the earlier one in both maps, even when it has no value. The key is
    // moved last because the finding above still needs it.
    key_line = line_number + 1;
    (*current)[std::move(key)] = std::move(value);
  }
  return ini;
}

tl::expected<std::string, std::string> Ini::read_bytes(const std::filesystem::path& path) {
  // errno values are generic codes (the system category would misname them on Windows), and the
  // name is converted without throwing.
  const auto failure = [&](int error) {
    return tl::unexpected(
        fmt::format("couldn't read {}: {}", common::path_text(path), std::generic_category().message(error)));
  };
  // Cleared first so that a failure does not report a stale code from an earlier call.
  errno = 0;
  const std::unique_ptr<std::FILE, FileCloser> file(open_for_reading(path));
  if (!file) return failure(errno);
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    errno = 0;
    const auto n = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, n);
    // A short count means end of file or an error, and ferror tells them apart. A file of exactly
    // 65536 bytes needs a second read, which returns 0. EIO fills in when the failed read left
    // errno unset.
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return failure(errno != 0 ? errno : EIO);
      break;
    }
  }
  return content;
}

tl::expected<Ini, std::string> Ini::read_file(const std::filesystem::path& path, Reading reading) {
  const auto content = read_bytes(path);
  if (!content) return tl::unexpected(content.error());
  return parse(*content, reading);
}

// Names are stored in lower case and the argument is not folded here. The pointer refers into this
// object.
const Ini::Section* Ini::section(std::string_view name) const {
  const auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

// A key written as "key=" gives an empty view, whereas a bare "key" gives nullopt. The view points
// into the stored string.
std::optional<std::string_view> Ini::get(std::string_view section_name, std::string_view key) const {
  const auto* s = section(section_name);
  if (s == nullptr) return std::nullopt;
  const auto it = s->find(key);
  if (it == s->end() || !it->second) return std::nullopt;
  return std::string_view(*it->second);
}

}  // namespace eds

namespace eds {

// Real lines count from 1, so 0 is free to mean an unknown section or a "default" section that had
// no header.
std::size_t Ini::header_line(std::string_view section) const {
  const auto it = lines_.find(section);
  return it == lines_.end() ? 0 : it->second.header;
}

std::size_t Ini::key_line(std::string_view section, std::string_view key) const {
  const auto it = lines_.find(section);
  if (it == lines_.end()) return 0;
  const auto k = it->second.keys.find(key);
  return k == it->second.keys.end() ? 0 : k->second;
}

}  // namespace eds
