/*
 * Supplies the secrets and the ChaCha20 step for challenge unlocks. Each secret is built from the
 * build settings on the first call of its getter and then shared by reference for the rest of the
 * program. The challenge serves as the cipher's nonce, so its length must equal the nonce length.
 */
#include "tellurix_can/unlock.hpp"

#include <algorithm>
#include <string_view>

#include <sodium.h>

#include "peltagui/build_settings.hpp"

namespace tellurix_can {

namespace {

UnlockSecret make_secret(const unsigned char (&key)[32], std::string_view text) {
  UnlockSecret secret;
  std::copy(std::begin(key), std::end(key), secret.key.begin());
  secret.text.assign(text.begin(), text.end());
  return secret;
}

}  // namespace

const UnlockSecret& verification_secret() {
  namespace bs = peltagui::build_settings;
  static const UnlockSecret secret = make_secret(bs::tellurix_verification_key, bs::tellurix_verification_text);
  return secret;
}

const UnlockSecret& bootloader_secret() {
  namespace bs = peltagui::build_settings;
  static const UnlockSecret secret = make_secret(bs::tellurix_bootloader_key, bs::tellurix_bootloader_text);
  return secret;
}

// XOR with the keystream is its own inverse, so the same call encrypts and decrypts. The counter
// selects the first 64-byte keystream block: starting at 1 skips the first 64 bytes. The output is
// as long as the text.
std::vector<std::uint8_t> chacha20_xor(std::span<const std::uint8_t, 32> key,
                                       std::span<const std::uint8_t, challenge_length> nonce,
                                       std::span<const std::uint8_t> text, std::uint32_t counter) {
  static_assert(crypto_stream_chacha20_ietf_KEYBYTES == 32 && crypto_stream_chacha20_ietf_NONCEBYTES == challenge_length);
  std::vector<std::uint8_t> out(text.size());
  // The IETF variant is the one of RFC 8439 (96-bit nonce, 32-bit counter); it needs no sodium_init.
  crypto_stream_chacha20_ietf_xor_ic(out.data(), text.data(), text.size(), nonce.data(), counter, key.data());
  return out;
}

}  // namespace tellurix_can
