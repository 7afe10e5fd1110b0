#pragma once

// SHA-512 over a stream of blocks (libsodium), given as 128 lower-case hexadecimal digits.

#include <cstdint>
#include <span>
#include <string>

#include <sodium.h>

namespace self_update {

class Sha512 {
 public:
  Sha512() noexcept {
    [[maybe_unused]] static const int ready = sodium_init();  // once, before the first use
    crypto_hash_sha512_init(&state_);
  }
  void update(std::span<const std::uint8_t> bytes) noexcept {
    crypto_hash_sha512_update(&state_, bytes.data(), bytes.size());
  }
  [[nodiscard]] std::string hex_digest() noexcept {
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&state_, digest);
    char hex[crypto_hash_sha512_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex, crypto_hash_sha512_BYTES * 2);
  }

 private:
  crypto_hash_sha512_state state_{};
};

}  // namespace self_update
