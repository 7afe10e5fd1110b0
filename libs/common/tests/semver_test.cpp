// The rules shared by every user of semantic versions; the users' own tests cover parsing and the
// precedence chain through their names.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/semver.hpp"

namespace {

using common::SemVer;

SemVer v(std::string_view text) {
  auto parsed = common::parse_semver(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SemVer{});
}

// The order is total and agrees with equality, in both directions.
TEST(SemVer, EqualExactlyWhenTheSameVersion) {
  const struct {
    std::string_view a;
    std::string_view b;
    std::strong_ordering order;
  } cases[] = {
      {"1.0.0+1", "1.0.0+1", std::strong_ordering::equal},
      {"1.0.0+01", "1.0.0+1", std::strong_ordering::less},  // one value, two spellings
      {"1.0.0+0", "1.0.0+00", std::strong_ordering::less},
      {"1.0.0-rc.1", "1.0.0-rc.1+b", std::strong_ordering::less},
      {"1.0.0-2", "1.0.0-10", std::strong_ordering::less},
      {"1.0.0-2", "1.0.0-a", std::strong_ordering::less},
      {"1.0.0-rc.1", "1.0.0", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    const auto a = v(c.a);
    const auto b = v(c.b);
    EXPECT_EQ(common::compare(a, b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(common::compare(b, a), 0 <=> c.order) << c.b << " vs " << c.a;
    EXPECT_EQ(a == b, c.order == 0) << c.a << " vs " << c.b;
  }
}

TEST(SemVer, TextAndErrorsReadBack) {
  for (const std::string_view text : {"0.0.0", "1.2.3-rc.1.x-y+build.007.Z", "18446744073709551615.0.0+0"})
    EXPECT_EQ(common::to_string(v(text)), text);
  EXPECT_EQ(fmt::format("{}", common::parse_semver("1.0").error()), "MissingPart");
  EXPECT_EQ(fmt::format("{}", common::parse_semver("1.0.0-01").error()), "LeadingZero");
}

}  // namespace
