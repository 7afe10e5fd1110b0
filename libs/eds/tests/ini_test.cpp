#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "eds/ini.hpp"

using eds::Ini;

namespace {

Ini parse_ok(std::string_view text) {
  auto ini = Ini::parse(text);
  EXPECT_TRUE(ini.has_value()) << ini.error();
  return ini.value_or(Ini{});
}

}  // namespace

TEST(Ini, LinesSectionsKeysAndValues) {
  const auto ini = parse_ok(
      "top = level\r\n"
      "\r\n"
      "  ; comment = skipped\n"
      "# also = skipped\n"
      "[ Device Info ]\r\n"
      "  ParameterName =  Error #1 ; not a comment  \r\n"
      "Url: http://host:80/a=b\n"
      "Empty=\n"
      "NoDelimiter\n"
      "[DEVICE INFO]\n"
      "Second=2\n"
      "parametername=Later wins");
  EXPECT_EQ(ini.get("default", "top"), "level");
  EXPECT_EQ(ini.get("device info", "parametername"), "Later wins");
  // Split at the first '=' or ':', whichever comes first; the rest stays in the value.
  EXPECT_EQ(ini.get("device info", "url"), "http://host:80/a=b");
  EXPECT_EQ(ini.get("device info", "empty"), "");
  EXPECT_EQ(ini.get("device info", "second"), "2");
  // A line without a delimiter is a key without a value, which reads as missing.
  ASSERT_NE(ini.section("device info"), nullptr);
  ASSERT_EQ(ini.section("device info")->count("nodelimiter"), 1U);
  EXPECT_EQ(ini.get("device info", "nodelimiter"), std::nullopt);
  EXPECT_EQ(ini.get("device info", "missing"), std::nullopt);
  EXPECT_EQ(ini.get("nowhere", "top"), std::nullopt);
  // Comment lines were skipped entirely, and no section besides these two exists.
  EXPECT_EQ(ini.sections().size(), 2U);
  EXPECT_EQ(ini.section("device info")->size(), 5U);
}

TEST(Ini, NoDefaultSectionWithoutKeysBeforeTheFirstHeader) {
  const auto ini = parse_ok("; header comment\n[a]\nk=v\n");
  EXPECT_FALSE(ini.has_section("default"));
  EXPECT_TRUE(ini.has_section("a"));
}

TEST(Ini, EmptySectionHeaderIsASection) {
  const auto ini = parse_ok("[]\nk=v\n");
  EXPECT_EQ(ini.get("", "k"), "v");
}

TEST(Ini, ErrorsNameTheLineCountedFromZero) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[1000", "line 0: Found opening bracket for section name but no closing bracket"},
      {"[a]\nk=v\r\n\n[1000\n[b]", "line 3: Found opening bracket for section name but no closing bracket"},
      {"[", "line 0: Found opening bracket for section name but no closing bracket"},
      {"[1003sub01] # repeat", "line 0: Found opening bracket for section name but no closing bracket"},
      {"=value", "line 0:0: Key cannot be empty"},
      {"[a]\n; c\n  \t : value", "line 2:0: Key cannot be empty"},
      {"k=v\n=", "line 1:0: Key cannot be empty"},
  };
  for (const auto& c : cases) {
    const auto ini = Ini::parse(c.text);
    ASSERT_FALSE(ini.has_value()) << c.text;
    EXPECT_EQ(ini.error(), c.message) << c.text;
  }
}

TEST(Ini, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Latin-1 "°C", a truncated sequence at the end, and valid UTF-8 that must stay as it is.
  const auto ini = parse_ok("[a]\nunit=\xB0" "C\nsign=\xE2\x82\xAC\ncut=x\xE2\x82");
  EXPECT_EQ(ini.get("a", "unit"), "\xEF\xBF\xBD" "C");
  EXPECT_EQ(ini.get("a", "sign"), "\xE2\x82\xAC");
  EXPECT_EQ(ini.get("a", "cut"), "x\xEF\xBF\xBD");  // a truncated sequence is one replacement
}

TEST(Ini, ReadFileGivesTheContentOrTheSystemError) {
  const auto dir = std::filesystem::temp_directory_path() / ("eds_ini_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "x.eds";
  std::ofstream(file, std::ios::binary) << "[A]\r\nKey=Value\r\n";

  const auto ok = Ini::read_file(file);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->get("a", "key"), "Value");

  const auto missing = Ini::read_file(dir / "missing.eds");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "couldn't read " + (dir / "missing.eds").string() + ": No such file or directory");

  const auto directory = Ini::read_file(dir);
  ASSERT_FALSE(directory.has_value());
  // The system's own words: Windows refuses to open a folder as a file.
  EXPECT_THAT(directory.error(), ::testing::AnyOf("couldn't read " + dir.string() + ": Is a directory",
                                                   "couldn't read " + dir.string() + ": Permission denied"));

#ifndef _WIN32
  // A name that is not UTF-8 (Latin-1 "café") still gives a message that is text.
  const auto latin1 = Ini::read_file(dir / "caf\xE9.eds");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error(), "couldn't read " + dir.string() + "/caf\uFFFD.eds: No such file or directory");
#endif

  std::filesystem::remove_all(dir);
}

TEST(Ini, LinesOfHeadersAndKeysAndWhatOnlyTheTolerantReadingAccepts) {
  const std::string_view text =
      "top=1\n"           // line 1, before any header
      "[a] ; note\n"      // 2: a header with a comment
      "k=1\n"             // 3
      "\n"
      "[b]\n"             // 5
      "k=2\n"             // 6
      "[A]\n"             // 7: continues [a]
      "K=3\n";            // 8: given again
  const auto strict = Ini::parse(text);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), "line 1: Found opening bracket for section name but no closing bracket");

  const auto ini = Ini::parse(text, eds::Reading::Tolerant);
  ASSERT_TRUE(ini.has_value()) << ini.error();
  EXPECT_EQ(ini->get("a", "k"), "3");
  const struct {
    std::string_view section, key;
    std::size_t line;
  } key_lines[] = {{"default", "top", 1}, {"a", "k", 8}, {"b", "k", 6}, {"b", "missing", 0}, {"c", "k", 0}};
  for (const auto& c : key_lines) EXPECT_EQ(ini->key_line(c.section, c.key), c.line) << c.section << " " << c.key;
  EXPECT_EQ(ini->header_line("a"), 2U);
  EXPECT_EQ(ini->header_line("b"), 5U);
  EXPECT_EQ(ini->header_line("default"), 0U);
  ASSERT_EQ(ini->findings().size(), 2U);
  EXPECT_EQ(ini->findings()[0],
            (eds::Finding{eds::Finding::Kind::HeaderComment, 2, "a", "comment after the section header ignored: \"; note\"",
                          std::nullopt, std::nullopt}));
  EXPECT_EQ(ini->findings()[1],
            (eds::Finding{eds::Finding::Kind::DuplicateKey, 8, "a",
                          "key \"k\" given again (first at line 3): the later value kept", std::nullopt, std::nullopt}));

  // Without the header comment the strict reading accepts it, and notes lines but no findings.
  const auto plain = Ini::parse("[a]\nk=1\nk=2\n");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->key_line("a", "k"), 3U);
  EXPECT_TRUE(plain->findings().empty());
}
