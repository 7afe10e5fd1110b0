// The rule for absent test data: skipped on a user's clone, failed when CI requires the data.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_platform.hpp"
#include "testdata.hpp"

namespace {

// What a test body reported (skip, failure, nothing) when run with PELTAGUI_REQUIRE_TESTDATA set
// to `required` (unset for nothing), and whether it went on after the check.
struct Outcome {
  std::vector<::testing::TestPartResult> results;
  bool went_on = false;
};

Outcome run_with(std::optional<std::string> required, const std::filesystem::path& path) {
  const peltagui::test::ScopedEnv setting("PELTAGUI_REQUIRE_TESTDATA", required);
  Outcome outcome;
  ::testing::TestPartResultArray results;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    [&] {
      PELTAGUI_SKIP_WITHOUT_TESTDATA(path);
      outcome.went_on = true;
    }();
  }
  for (int i = 0; i < results.size(); ++i) outcome.results.push_back(results.GetTestPartResult(i));
  return outcome;
}

TEST(Testdata, AbsentDataSkipsUnlessRequired) {
  const auto absent = std::filesystem::path(PELTAGUI_BINARY_DIR) / "no such test data";
  struct Case {
    std::optional<std::string> required;
    ::testing::TestPartResult::Type reported;
  };
  const Case cases[] = {
      {std::nullopt, ::testing::TestPartResult::kSkip},
      {"", ::testing::TestPartResult::kSkip},
      {"0", ::testing::TestPartResult::kSkip},
      {"1", ::testing::TestPartResult::kFatalFailure},
      {"yes", ::testing::TestPartResult::kFatalFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.required.value_or("(unset)"));
    const auto outcome = run_with(c.required, absent);
    EXPECT_FALSE(outcome.went_on);
    ASSERT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(outcome.results[0].type(), c.reported);
    EXPECT_NE(std::string(outcome.results[0].message()).find(absent.string()), std::string::npos);
  }
}

TEST(Testdata, PresentDataGoesOn) {
  for (const char* required : {"0", "1"}) {
    const auto outcome = run_with(required, PELTAGUI_SOURCE_DIR);
    EXPECT_TRUE(outcome.went_on) << required;
    EXPECT_TRUE(outcome.results.empty()) << required;
  }
}

}  // namespace
