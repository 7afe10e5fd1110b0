// The cipher of the unlocks against the published test vectors, and the version rules that decide
// whether a device gets the boot-loader unlock at all.

#include <gtest/gtest.h>

#include <numeric>
#include <string_view>

#include "tellurix_can/semver.hpp"
#include "tellurix_can/unlock.hpp"
#include "tellurix_can/update.hpp"

namespace {

using namespace tellurix_can;

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// RFC 8439, 2.4.2: key 00..1f, nonce 00 00 00 00 00 00 00 4a 00 00 00 00, counter 1.
TEST(ChaCha20, MatchesTheRfcEncryptionVector) {
  std::array<std::uint8_t, 32> key{};
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  const std::array<std::uint8_t, 12> nonce{0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  const std::string_view plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  const auto cipher = chacha20_xor(key, nonce, std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), 1);
  EXPECT_EQ(cipher, hex("6e 2e 35 9a 25 68 f9 80 41 ba 07 28 dd 0d 69 81 e9 7e 7a ec 1d 43 60 c2 0a 27 af cc fd 9f ae 0b"
                        "f9 1b 65 c5 52 47 33 ab 8f 59 3d ab cd 62 b3 57 16 39 d6 24 e6 51 52 ab 8f 53 0c 35 9f 08 61 d8"
                        "07 ca 0d bf 50 0d 6a 61 56 a3 8e 08 8a 22 b6 5e 52 bc 51 4d 16 cc f8 06 81 8c e9 1a b7 79 37 36"
                        "5a f9 0b bf 74 a3 5b e6 b4 0b 8e ed f2 78 5e 42 87 4d"));
}

// The unlock answer starts at block 0: with an all-zero key, challenge and text it is the first
// key-stream block of RFC 8439, A.1 test vector #1.
TEST(ChaCha20, UnlockAnswersStartAtBlockZero) {
  const UnlockSecret zero{{}, std::vector<std::uint8_t>(26, 0)};
  const std::array<std::uint8_t, 12> challenge{};
  EXPECT_EQ(unlock_answer(zero, challenge),
            hex("76 b8 e0 ad a0 f1 3d 90 40 5d 6a e5 53 86 bd 28 bd d2 19 b8 a0 8d ed 1a a8 36"));
  // The answer is the text under the stream: decrypting it gives the text back.
  const auto& secret = verification_secret();
  ASSERT_EQ(secret.text.size(), 26U);
  ASSERT_EQ(bootloader_secret().text.size(), 24U);
  const std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto answer = unlock_answer(secret, nonce);
  EXPECT_NE(answer, secret.text);
  EXPECT_EQ(chacha20_xor(secret.key, nonce, answer), secret.text);
}

TEST(SemVer, ParsesOnlySemanticVersions) {
  for (const std::string_view good : {"0.4.0", "1.2.3-rc.1", "1.2.3+build.007", "10.20.30-alpha-1+x"})
    EXPECT_TRUE(parse_semver(good)) << good;
  for (const std::string_view bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", " 1.2.3", "1.a.3",
                                     "1.2.3-a..b"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(SemVer, OrdersByPrecedenceThenBuildMetadata) {
  const std::string_view ascending[] = {"0.3.9",       "0.4.0-alpha", "0.4.0-alpha.1", "0.4.0-alpha.beta",
                                        "0.4.0-beta.2", "0.4.0-beta.11", "0.4.0",        "0.4.0+1",
                                        "0.4.0+1.a",    "0.4.1",        "0.10.0",        "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(*parse_semver(ascending[i]), *parse_semver(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
}

TEST(Legacy, VersionAtMostFourZeroOrNoIdentity) {
  const struct {
    std::string_view identity;
    bool legacy;
  } cases[] = {
      {"", true},
      {"TELLURIX|0.4.0|2023-01-01|x", true},
      {"TELLURIX|0.3.12|2022-11-02|x", true},
      {"TELLURIX|0.4.0-rc.1|2023-01-01|x", true},
      {"TELLURIX|0.4.1|2023-03-01|x", false},
      {"TELLURIX|0.4.0+hotfix|2023-03-01|x", false},
      {"TELLURIX|0.5.2|2024-03-18|g7f3a2c1-release", false},
      {"TELLURIX", false},            // no field 1
      {"TELLURIX|v0.3|x|y", false},   // field 1 does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(is_legacy(c.identity), c.legacy) << c.identity;
}

}  // namespace
