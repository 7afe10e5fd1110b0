#pragma once

// The challenge-and-answer unlocks of the device (verification mode) and of its boot loader: the
// answer to a 12-byte challenge is a fixed text XOR the ChaCha20 key stream (RFC 8439: 256-bit key,
// the challenge as the 96-bit nonce, block counter from 0). Key and text are settings of the build
// shared with the device's firmware; they are never logged or shown.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tellurix_can {

inline constexpr std::size_t challenge_length = 12;

struct UnlockSecret {
  std::array<std::uint8_t, 32> key{};
  std::vector<std::uint8_t> text;
};

// The verification unlock's key and 26-byte text, and the boot loader's key and 24-byte text.
[[nodiscard]] const UnlockSecret& verification_secret();
[[nodiscard]] const UnlockSecret& bootloader_secret();

// `text` XOR the ChaCha20 key stream of `key` and `nonce`, starting at block `counter`.
[[nodiscard]] std::vector<std::uint8_t> chacha20_xor(std::span<const std::uint8_t, 32> key,
                                                     std::span<const std::uint8_t, challenge_length> nonce,
                                                     std::span<const std::uint8_t> text, std::uint32_t counter = 0);

// The answer to a challenge.
[[nodiscard]] inline std::vector<std::uint8_t> unlock_answer(const UnlockSecret& secret,
                                                             std::span<const std::uint8_t, challenge_length> challenge) {
  return chacha20_xor(secret.key, challenge, secret.text);
}

}  // namespace tellurix_can
