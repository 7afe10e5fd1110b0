#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace drivers {

// One CAN data frame. Received frames have the bytes past `len` zeroed; senders ignore them.
struct CanFrame {
  std::uint32_t id = 0;
  std::size_t len = 0;  // 0..8
  std::array<std::uint8_t, 8> data{};

  // A frame with the given payload; bytes past the eighth are cut off.
  static CanFrame make(std::uint32_t id, std::span<const std::uint8_t> payload) noexcept {
    CanFrame f;
    f.id = id;
    f.len = payload.size() < 8 ? payload.size() : 8;
    for (std::size_t i = 0; i < f.len; ++i) f.data[i] = payload[i];
    return f;
  }
  [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept { return {data.data(), len < 8 ? len : 8}; }

  friend bool operator==(const CanFrame&, const CanFrame&) = default;
};

}  // namespace drivers
