#pragma once

// Words that name a state: a device's state words and its 2-bit output pin states. A state word
// keeps the word as received, so a word outside the known names stays visible as Unknown(word).
//
//   struct DeviceStateNames {
//     enum class Kind : std::uint8_t { Stop, Normal, Unknown };   // Unknown last
//     static constexpr std::array<std::string_view, 2> names{"Stop", "Normal"};
//   };
//   using DeviceState = device_common::WordState<DeviceStateNames>;
//   DeviceState::from_word(1).kind() == DeviceState::Kind::Normal;  fmt::format("{}", DeviceState::from_word(7)) == "Unknown(7)"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace device_common {

template <typename Names>
class WordState {
 public:
  using Kind = typename Names::Kind;
  static constexpr std::size_t known = Names::names.size();
  static_assert(static_cast<std::size_t>(Kind::Unknown) == known, "Unknown follows the named kinds");

  constexpr WordState() noexcept = default;
  constexpr WordState(Kind kind) noexcept : word_(static_cast<std::uint32_t>(kind)) {}  // NOLINT: implicit
  [[nodiscard]] static constexpr WordState from_word(std::uint32_t word) noexcept { return WordState(word, 0); }

  [[nodiscard]] constexpr std::uint32_t word() const noexcept { return word_; }
  [[nodiscard]] constexpr Kind kind() const noexcept {
    return word_ < known ? static_cast<Kind>(word_) : Kind::Unknown;
  }
  // The state's name, or nothing for an unknown word.
  [[nodiscard]] constexpr std::optional<std::string_view> name() const noexcept {
    if (word_ < known) return Names::names[word_];
    return std::nullopt;
  }

  friend constexpr bool operator==(const WordState&, const WordState&) = default;

 private:
  constexpr WordState(std::uint32_t word, int) noexcept : word_(word) {}
  std::uint32_t word_ = 0;
};

// "Normal", or "Unknown(7)".
template <typename Names>
[[nodiscard]] std::string debug_string(const WordState<Names>& state) {
  if (const auto name = state.name()) return std::string(*name);
  return fmt::format("Unknown({})", state.word());
}

// A 2-bit output pin field.
enum class PinState : std::uint8_t { Off = 0, On = 1, ForcedOff = 2, ForcedOn = 3 };

// The two bits at `shift` of a word.
[[nodiscard]] constexpr PinState pin_at(std::uint32_t word, unsigned shift) noexcept {
  return static_cast<PinState>((word >> shift) & 0x3U);
}
[[nodiscard]] std::string_view pin_name(PinState pin) noexcept;

}  // namespace device_common

template <typename Names>
struct fmt::formatter<device_common::WordState<Names>> : fmt::formatter<std::string_view> {
  auto format(const device_common::WordState<Names>& state, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(debug_string(state), ctx);
  }
};

template <>
struct fmt::formatter<device_common::PinState> : fmt::formatter<std::string_view> {
  auto format(device_common::PinState pin, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(device_common::pin_name(pin), ctx);
  }
};
