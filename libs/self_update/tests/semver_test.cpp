/*
 * Checks how version text is parsed, printed and ordered. One helper parses text expected to be
 * valid and hands back the version, while the refusal test calls the parser directly because it
 * needs the error. Ordering is checked pair by pair and by sorting, with to_string turning the
 * sorted versions back into text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "self_update/semver.hpp"

namespace {

using self_update::compare;
using self_update::parse_version;
using self_update::SemverError;
using self_update::Version;

// A failed parse is recorded without ending the test, and the caller then goes on with a default
// Version.
Version v(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Version{});
}

TEST(Semver, ReadsEveryPart) {
  const Version version = v("10.20.30-rc.1.x-y+build.007.Z");
  EXPECT_EQ(version.major, 10u);
  EXPECT_EQ(version.minor, 20u);
  EXPECT_EQ(version.patch, 30u);
  EXPECT_EQ(version.pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(version.build, (std::vector<std::string>{"build", "007", "Z"}));
  EXPECT_EQ(to_string(version), "10.20.30-rc.1.x-y+build.007.Z");
  // This is 2^64 - 1, the largest value a part can hold; the refusal table has the number one
  // above it.
  EXPECT_EQ(v("18446744073709551615.0.0").major, UINT64_MAX);
}

TEST(Semver, RefusesWhatIsNotAVersion) {
  const struct {
    std::string_view text;
    SemverError error;
  } cases[] = {
      {"", SemverError::Empty},
      {"1.0", SemverError::MissingPart},
      {"1", SemverError::MissingPart},
      {"1.0.", SemverError::MissingPart},
      {"v1.0.0", SemverError::InvalidNumber},
      {"01.0.0", SemverError::InvalidNumber},
      {"1.00.0", SemverError::InvalidNumber},
      {"18446744073709551616.0.0", SemverError::InvalidNumber},
      {"1.0.0-", SemverError::InvalidIdentifier},
      {"1.0.0-a..b", SemverError::InvalidIdentifier},
      {"1.0.0+", SemverError::InvalidIdentifier},
      {"1.0.0-01", SemverError::LeadingZero},
      {"1.0.0-a_b", SemverError::UnexpectedCharacter},
      {"1.0.0 ", SemverError::UnexpectedCharacter},
      {"1.0.0+a+b", SemverError::UnexpectedCharacter},
      {"1.0.0.0", SemverError::UnexpectedCharacter},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_version(c.text);
    // Must be fatal, because error() may only be read when there is no value. A failing row
    // therefore also skips the rows after it.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  // Leading zeros are fine in build metadata and in alphanumeric pre-release identifiers.
  EXPECT_TRUE(parse_version("1.0.0+001").has_value());
  EXPECT_TRUE(parse_version("1.0.0-0a").has_value());
  // A lone zero is a valid number, unlike 01 in the table.
  EXPECT_TRUE(parse_version("1.0.0-0").has_value());
}

// Numeric identifiers compare by value, so beta.2 is below beta.11, while rc.1 is below rc1
// because the identifier rc is a prefix of rc1. The identifiers of 20 and 21 digits do not fit in
// 64 bits, so converting them to such an integer could not order them.
TEST(Semver, PrecedenceFollowsTheStandardChain) {
  // Each is lower than the next (the example chain of the standard, plus numbers of any length).
  const std::vector<std::string_view> chain = {
      "0.3.1",        "0.3.2-alpha",        "0.3.2-alpha.1",  "0.3.2-alpha.beta",
      "0.3.2-beta",   "0.3.2-beta.2",       "0.3.2-beta.11",  "0.3.2-rc.1",
      "0.3.2-rc1",    "0.3.2",              "0.3.3-beta",     "0.3.10",
      "0.4.0",        "1.0.0-99999999999999999999", "1.0.0-100000000000000000000", "1.0.0-a",
      "1.0.0",
  };
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_LT(v(chain[i]), v(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(v(chain[i + 1]), v(chain[i])) << chain[i + 1] << " > " << chain[i];
  }
  // Shuffled and sorted again, the chain comes back in order: the order is consistent.
  std::vector<Version> shuffled;
  for (auto text : chain) shuffled.push_back(v(text));
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::sort(shuffled.begin(), shuffled.end());
  for (std::size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(to_string(shuffled[i]), chain[i]);
}

// The standard leaves build metadata out of precedence; here it breaks ties, so two builds of one
// version still have an order.
TEST(Semver, BuildMetadataTakesPart) {
  // Equal precedence otherwise; without metadata comes first, then identifier by identifier.
  EXPECT_EQ(compare(v("0.3.2"), v("0.3.2")), std::strong_ordering::equal);
  EXPECT_LT(v("0.3.2"), v("0.3.2+1"));
  EXPECT_LT(v("0.3.2+1"), v("0.3.2+2"));
  EXPECT_LT(v("0.3.2+2"), v("0.3.2+10"));
  EXPECT_LT(v("0.3.2+10"), v("0.3.2+a"));
  EXPECT_LT(v("0.3.2+a"), v("0.3.2+a.1"));
  EXPECT_LT(v("0.3.2+01"), v("0.3.2+1"));  // same value, still two different versions
  EXPECT_NE(v("0.3.2+01"), v("0.3.2+1"));
  // Pre-release decides before build metadata does.
  EXPECT_LT(v("0.3.2-rc.1+zzz"), v("0.3.2-rc.2+aaa"));
  EXPECT_LT(v("0.3.2-rc.1+zzz"), v("0.3.2"));
}

}  // namespace
