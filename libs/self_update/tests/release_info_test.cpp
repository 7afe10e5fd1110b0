/*
 * These tests feed JSON text to parse_release_info and compare either the resulting ReleaseInfo or
 * the start of the formatted error. They fix which two document forms are accepted, how strictly
 * field types are checked, and that only top-level keys count as fields.
 */
#include <gtest/gtest.h>

#include "self_update/release_info.hpp"

namespace {

using self_update::parse_release_info;
using self_update::ReleaseInfo;

// 128 characters is the length of a SHA-512 digest in hex: 64 bytes with two digits each.
const std::string digest(128, 'a');

TEST(ReleaseInfo, ReadsTheObjectAndTheArrayForm) {
  const ReleaseInfo expected{"0.3.3", "peltagui.exe", digest, 123456789012ull, "2024-05-17"};
  // The keys come in another order than the struct's members and an unknown nested value sits
  // between them: order is free and unknown keys are skipped. The size needs more than 32 bits.
  const auto object = parse_release_info(R"({"build_date": "2024-05-17", "size": 123456789012, "unknown": [1, {"a": 2}],
      "sha512": ")" + digest + R"(", "filename": "peltagui.exe", "version": "0.3.3"})");
  ASSERT_TRUE(object.has_value()) << fmt::format("{}", object.error());
  EXPECT_EQ(*object, expected);
  // The array form has no names, so position alone decides; the order is that of the members in
  // the expected value.
  const auto array = parse_release_info(R"(["0.3.3", "peltagui.exe", ")" + digest + R"(", 123456789012, "2024-05-17"])");
  ASSERT_TRUE(array.has_value()) << fmt::format("{}", array.error());
  EXPECT_EQ(*array, expected);
  // The largest size there is.
  const auto largest = parse_release_info(R"(["1.0.0", "f", "d", 18446744073709551615, ""])");
  ASSERT_TRUE(largest.has_value());
  // 18446744073709551615 is 2^64 - 1. One more no longer fits and is refused as InvalidType in the
  // next test.
  EXPECT_EQ(largest->size, UINT64_MAX);
}

TEST(ReleaseInfo, RefusesEveryBrokenDocument) {
  // Holds all fields but the version and has no braces, so a case can put its own version in front
  // and something else behind it.
  const std::string good_tail = R"("filename": "f", "sha512": "d", "size": 1, "build_date": "b")";
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"filename": "f", "sha512": "d", "size": 1, "version": "1.0.0"})", R"(MissingField("build_date"))"},
      {R"({"version": "1.0.0", )" + good_tail + R"(, "version": "2.0.0"})", R"(DuplicateField("version"))"},
      {R"({"version": 1, )" + good_tail + "}", R"(InvalidType("version"))"},
      {R"({"version": "1.0.0", "filename": null, "sha512": "d", "size": 1, "build_date": "b"})",
       R"(InvalidType("filename"))"},
      {R"({"version": "1.0.0", "filename": "f", "sha512": "d", "size": -1, "build_date": "b"})", R"(InvalidType("size"))"},
      {R"({"version": "1.0.0", "filename": "f", "sha512": "d", "size": 1.5, "build_date": "b"})",
       R"(InvalidType("size"))"},
      {R"({"version": "1.0.0", "filename": "f", "sha512": "d", "size": 1.0, "build_date": "b"})",
       R"(InvalidType("size"))"},
      {R"({"version": "1.0.0", "filename": "f", "sha512": "d", "size": "1", "build_date": "b"})",
       R"(InvalidType("size"))"},
      {R"({"version": "1.0.0", "filename": "f", "sha512": "d", "size": 18446744073709551616, "build_date": "b"})",
       R"(InvalidType("size"))"},
      {R"({"version": "1.0.0", "filename": "f", "sha512": "d", "size": 1, "build_date": 20240517})",
       R"(InvalidType("build_date"))"},
      {R"(["1.0.0", "f", "d", 1])", "InvalidLength(4)"},
      {R"(["1.0.0", "f", "d", 1, "b", "extra"])", "InvalidLength(6)"},
      {R"("1.0.0")", "InvalidDocument"},
      {"", "Syntax("},
      {R"({"version": "1.0.0", )", "Syntax("},
      {"{\"version\": \"\xFF\"}", "Syntax("},
  };
  // Sizes are not converted: 1.5, 1.0 and "1" all count as the wrong type, although two of them
  // have an integral value.
  for (const auto& c : cases) {
    const auto parsed = parse_release_info(c.json);
    ASSERT_FALSE(parsed.has_value()) << c.json;
    // rfind with position 0 tests for a prefix. Cases such as "Syntax(" thus fix the kind of error
    // and leave the detail after it open.
    EXPECT_EQ(fmt::format("{}", parsed.error()).rfind(c.error, 0), 0u)
        << c.json << "\n gave " << fmt::format("{}", parsed.error());
  }
}

// The inner version and size must neither raise DuplicateField nor replace the outer values,
// although the inner ones are read first.
TEST(ReleaseInfo, NestedKeysDoNotCountAsDuplicates) {
  const auto parsed = parse_release_info(R"({"version": "1.0.0", "extra": {"version": "9.9.9", "size": 2},
      "filename": "f", "sha512": "d", "size": 1, "build_date": "b"})");
  ASSERT_TRUE(parsed.has_value()) << fmt::format("{}", parsed.error());
  EXPECT_EQ(parsed->version, "1.0.0");
  EXPECT_EQ(parsed->size, 1u);
}

}  // namespace
