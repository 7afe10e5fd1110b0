/*
 * Finds or replaces ill-formed UTF-8 and converts UTF-16 to UTF-8. Checking and replacing share
 * one decoding step that reports how far to advance, so both agree on where an error starts and
 * ends. The UTF-16 side encodes code points itself, joining surrogate pairs first. Paths take
 * whichever route fits the platform's native form.
 */
#include "common/utf8.hpp"

namespace common {

namespace {

// One step of decoding at `i`: how many bytes it takes, and whether they form a valid sequence.
// An invalid step takes the maximal subpart (at least one byte).
struct Step {
  // At least 1, which keeps the callers' loops moving.
  std::size_t taken;
  bool valid;
  bool truncated;  // ran into the end of the text
};

// `i` must lie inside `s`, as the lead byte is read unchecked.
Step step(std::string_view s, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, true, false};
  std::size_t length = 0;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;  // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;  // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upwards cannot
    // lead a sequence.
    return {1, false, false};
  }
  for (std::size_t taken = 1; taken < length; ++taken) {
    if (i + taken >= s.size()) return {taken, false, true};
    const unsigned char c = byte(i + taken);
    const unsigned char lo = taken == 1 ? low : 0x80;
    const unsigned char hi = taken == 1 ? high : 0xBF;
    // The offending byte is not taken, as it may start a character: E2 82 41 is one error of two
    // bytes, then "A".
    if (c < lo || c > hi) return {taken, false, false};
  }
  return {length, true, false};
}

}  // namespace

std::optional<Utf8Error> first_utf8_error(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Step s = step(text, i);
    // Length 0 tells a reader of chunks that more bytes could still complete the sequence starting
    // at `i`.
    if (!s.valid) return Utf8Error{i, s.truncated ? 0 : s.taken};
    i += s.taken;
  }
  return std::nullopt;
}

std::optional<Utf8Error> first_utf8_error(std::span<const std::uint8_t> bytes) noexcept {
  return first_utf8_error(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of the replacement.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Step s = step(text, i);
    if (s.valid) {
      out.append(text.substr(i, s.taken));
    } else {
      out.append(replacement);
    }
    i += s.taken;
  }
  return out;
}

std::string utf16_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto append = [&out](char32_t c) {
    const auto put = [&out](unsigned bits) { out.push_back(static_cast<char>(bits)); };
    // The lead byte carries the top bits and each further byte six more, so U+20AC becomes E2 82
    // AC.
    if (c < 0x80) {
      put(static_cast<unsigned>(c));
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  };
  const auto is_high = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto is_low = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (is_high(unit) && i + 1 < text.size() && is_low(text[i + 1])) {
      // Each surrogate carries ten bits above an offset of 0x10000: D83D DE00 gives 0x10000 +
      // 0xF400 + 0x200 = U+1F600.
      append(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high(unit) || is_low(unit)) {
      // Only this unit is consumed, so a high surrogate followed by a complete pair does not spoil
      // the pair.
      append(0xFFFD);
    } else {
      append(unit);
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& native = path.native();
  std::u16string units(native.size(), u'\0');
  // `wchar_t` and `char16_t` are distinct types even where both have 16 bits, hence the copy unit
  // by unit.
  for (std::size_t i = 0; i < native.size(); ++i) units[i] = static_cast<char16_t>(native[i]);
  return utf16_lossy(units);
#else
  return utf8_lossy(path.native());
#endif
}

}  // namespace common
