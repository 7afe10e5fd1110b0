#include "common/utf8.hpp"

namespace common {

namespace {

// One step of decoding at `i`: how many bytes it takes, and whether they form a valid sequence.
// An invalid step takes the maximal subpart (at least one byte).
struct Step {
  std::size_t taken;
  bool valid;
  bool truncated;  // ran into the end of the text
};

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
    return {1, false, false};
  }
  for (std::size_t taken = 1; taken < length; ++taken) {
    if (i + taken >= s.size()) return {taken, false, true};
    const unsigned char c = byte(i + taken);
    const unsigned char lo = taken == 1 ? low : 0x80;
    const unsigned char hi = taken == 1 ? high : 0xBF;
    if (c < lo || c > hi) return {taken, false, false};
  }
  return {length, true, false};
}

}  // namespace

std::optional<Utf8Error> first_utf8_error(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Step s = step(text, i);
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

}  // namespace common
