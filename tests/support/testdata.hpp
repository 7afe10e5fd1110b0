#pragma once

// The third-party test files (EDS, Intel HEX) live next to the checkout, in ../shared/testdata,
// and a user's clone may not have them: the tests that read them skip then. CI sets
// PELTAGUI_REQUIRE_TESTDATA=1, and there a missing file or folder fails the test instead, so the
// suite can never pass in CI without having read them.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace peltagui::testing {

// The folder of the shared test data (set by the build for every test).
inline std::filesystem::path testdata_root() { return std::filesystem::path(PELTAGUI_TESTDATA_DIR); }

// True when PELTAGUI_REQUIRE_TESTDATA is set to anything but "" or "0".
inline bool testdata_required() {
  const char* value = std::getenv("PELTAGUI_REQUIRE_TESTDATA");
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

// Why `path` cannot serve as test data, or nothing when it exists.
inline std::optional<std::string> testdata_missing(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::exists(path, error)) return std::nullopt;
  return "test data not present: " + path.string();
}

}  // namespace peltagui::testing

// Ends the current test when `path` (a file or folder of the test data) is absent: as skipped on
// a user's clone, as failed when PELTAGUI_REQUIRE_TESTDATA is set.
#define PELTAGUI_SKIP_WITHOUT_TESTDATA(path)                                                 \
  do {                                                                                       \
    if (const auto peltagui_missing_ = ::peltagui::testing::testdata_missing(path)) {        \
      if (::peltagui::testing::testdata_required()) FAIL() << *peltagui_missing_             \
                                                           << " (PELTAGUI_REQUIRE_TESTDATA)"; \
      GTEST_SKIP() << *peltagui_missing_;                                                    \
    }                                                                                        \
  } while (false)
