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

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(whitespace);
  return s.substr(first, last - first + 1);
}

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

std::FILE* open_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

}  // namespace

tl::expected<Ini, std::string> Ini::parse(std::string_view raw) {
  const std::string text = common::utf8_lossy(raw);
  Ini ini;
  Section* current = nullptr;  // "default" is created by the first key before any header
  std::size_t line_number = 0;
  for (std::size_t start = 0; start <= text.size(); ++line_number) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Trimming also drops the CR of a CRLF line end.
    const auto line = trim(std::string_view(text).substr(start, end - start));
    start = end + 1;

    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.size() < 2 || line.back() != ']') {
        return tl::unexpected(
            fmt::format("line {}: Found opening bracket for section name but no closing bracket", line_number));
      }
      current = &ini.sections_[to_lower(trim(line.substr(1, line.size() - 2)))];
      continue;
    }
    if (current == nullptr) current = &ini.sections_["default"];
    const auto delimiter = line.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      (*current)[to_lower(line)] = std::nullopt;
      continue;
    }
    const auto key = trim(line.substr(0, delimiter));
    if (key.empty()) return tl::unexpected(fmt::format("line {}:{}: Key cannot be empty", line_number, delimiter));
    (*current)[to_lower(key)] = std::string(trim(line.substr(delimiter + 1)));
  }
  return ini;
}

tl::expected<Ini, std::string> Ini::read_file(const std::filesystem::path& path) {
  // errno values are generic codes (the system category would misname them on Windows), and the
  // name is converted without throwing.
  const auto failure = [&](int error) {
    return tl::unexpected(
        fmt::format("couldn't read {}: {}", common::path_text(path), std::generic_category().message(error)));
  };
  errno = 0;
  const std::unique_ptr<std::FILE, FileCloser> file(open_for_reading(path));
  if (!file) return failure(errno);
  std::string content;
  char buffer[1 << 16];
  for (;;) {
    errno = 0;
    const auto n = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return failure(errno != 0 ? errno : EIO);
      break;
    }
  }
  return parse(content);
}

const Ini::Section* Ini::section(std::string_view name) const {
  const auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

std::optional<std::string_view> Ini::get(std::string_view section_name, std::string_view key) const {
  const auto* s = section(section_name);
  if (s == nullptr) return std::nullopt;
  const auto it = s->find(key);
  if (it == s->end() || !it->second) return std::nullopt;
  return std::string_view(*it->second);
}

}  // namespace eds
