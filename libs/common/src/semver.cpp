/*
 * Parses, orders and prints semantic versions. Parsing consumes a shrinking view from the front:
 * the helpers remove what they accept and leave the rest, so the parser decides by the next
 * character which part follows, and anything left at the end is an error. Ordering goes through
 * the numbers, then the pre-release, then the build list, stopping at the first difference.
 * Printing puts the same separators back, so a parsed version prints as the text it came from.
 */
#include "common/semver.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace common {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// The empty check matters because `all_of` is true for an empty range.
bool all_digits(std::string_view s) noexcept { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Reads a number without leading zero from the front of `text`.
tl::expected<std::uint64_t, SemverError> take_number(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  // "1.2." ends where a number is due and gives MissingPart; "1..2" has a wrong character there
  // and gives InvalidNumber.
  if (n == 0) return tl::unexpected(text.empty() ? SemverError::MissingPart : SemverError::InvalidNumber);
  if (n > 1 && text[0] == '0') return tl::unexpected(SemverError::InvalidNumber);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. With value
    // 1844674407370955161 a digit 5 still fits (it makes UINT64_MAX), and a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return tl::unexpected(SemverError::InvalidNumber);
    value = value * 10 + digit;
  }
  text.remove_prefix(n);
  return value;
}

// Dot-separated identifiers from the front of `text`; numeric pre-release identifiers may not
// start with a zero, build identifiers may.
tl::expected<std::vector<std::string>, SemverError> take_identifiers(std::string_view& text, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    std::size_t n = 0;
    while (n < text.size() && is_identifier_char(text[n])) ++n;
    const std::string_view id = text.substr(0, n);
    // Catches "1.0.0-" as well as the gap in "a..b".
    if (id.empty()) return tl::unexpected(SemverError::InvalidIdentifier);
    // Refuses "01" but accepts "0" and "01a", which is not a number.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
      return tl::unexpected(SemverError::LeadingZero);
    out.emplace_back(id);
    text.remove_prefix(n);
    // Another character ends the list and stays in `text` for the caller, such as the '+' that
    // opens the build part.
    if (text.empty() || text[0] != '.') return out;
    text.remove_prefix(1);
  }
}

// Numeric identifiers compare by value (of any length), below alphanumeric ones, which compare
// in ASCII order. Equal values with different spellings ("01", "1") fall back to the text so the
// order stays total.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    const auto strip = [](std::string_view s) {
      const auto first = s.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    const std::string_view va = strip(a);
    const std::string_view vb = strip(b);
    // Without leading zeros the longer number is the larger one, so "9" sorts before "10" with no
    // conversion that could overflow. At equal length, text order is numeric order.
    if (va.size() != vb.size()) return va.size() <=> vb.size();
    if (const auto c = va.compare(vb); c != 0) return c <=> 0;
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When the shared identifiers are equal the shorter list comes first: "alpha" before "alpha.1".
  return a.size() <=> b.size();
}

// The lead goes before the first identifier and dots between the others; an empty list writes
// nothing, not even the lead.
void append_identifiers(std::string& out, char lead, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? lead : '.';
    out += ids[i];
  }
}

}  // namespace

// For "1.2.3-rc.1+5" the loop takes 1, 2 and 3, then '-' opens {rc, 1} and '+' opens {5}. The
// pre-release must be tried first: '-' is also an identifier character, so in "1.2.3+a-b" it
// belongs to the build.
tl::expected<SemVer, SemverError> parse_semver(std::string_view text) {
  if (text.empty()) return tl::unexpected(SemverError::Empty);
  SemVer v;
  std::uint64_t* numbers[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (text.empty() || text[0] != '.') return tl::unexpected(SemverError::MissingPart);
      text.remove_prefix(1);
    }
    auto number = take_number(text);
    if (!number) return tl::unexpected(number.error());
    *numbers[i] = *number;
  }
  if (!text.empty() && text[0] == '-') {
    text.remove_prefix(1);
    auto pre = take_identifiers(text, true);
    if (!pre) return tl::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    auto build = take_identifiers(text, false);
    if (!build) return tl::unexpected(build.error());
    v.build = std::move(*build);
  }
  if (!text.empty()) return tl::unexpected(SemverError::UnexpectedCharacter);
  return v;
}

// Gives 1.0.0-rc.1 < 1.0.0 < 1.0.0+5. The empty pre-release is settled before the lists are
// compared, because there an empty list would sort first.
std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A version with a pre-release tag comes before the same version without one.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (const auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata counts too; without any comes first (an empty list is a prefix of every list).
  return compare_identifiers(a.build, b.build);
}

std::string to_string(const SemVer& version) {
  std::string out = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  append_identifiers(out, '-', version.pre);
  append_identifiers(out, '+', version.build);
  return out;
}

std::string debug_string(SemverError error) {
  switch (error) {
    case SemverError::Empty: return "Empty";
    case SemverError::MissingPart: return "MissingPart";
    case SemverError::InvalidNumber: return "InvalidNumber";
    case SemverError::InvalidIdentifier: return "InvalidIdentifier";
    case SemverError::LeadingZero: return "LeadingZero";
    case SemverError::UnexpectedCharacter: return "UnexpectedCharacter";
  }
  // Reached only by a value outside the enumerators above.
  return "Unknown";
}

}  // namespace common
