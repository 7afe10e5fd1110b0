#include <gtest/gtest.h>

#include <filesystem>

#include "common/utf8.hpp"

using common::Utf8Error;

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/home/técnico/a.eds", "/home/técnico/a.eds"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x82", "\uFFFD"},                       // truncated sequence: one replacement
      {"\xE2\x82" "A", "\uFFFD" "A"},               // broken sequence: resumes at the breaking byte
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},       // surrogate: not a valid prefix
      {"\xF0\x9F\x98\x80", "\U0001F600"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                 // overlong
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {std::string_view("Ka\0\0", 4), std::string_view("Ka\0\0", 4)},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::utf8_lossy(in), out) << in;
}

TEST(Utf8, FirstErrorGivesItsIndexAndLength) {
  EXPECT_EQ(common::first_utf8_error("plain ascii"), std::nullopt);
  EXPECT_EQ(common::first_utf8_error("año"), std::nullopt);
  EXPECT_EQ(common::first_utf8_error("ab\xFF"), (Utf8Error{2, 1}));
  EXPECT_EQ(common::first_utf8_error("a\xE2\x82" "b"), (Utf8Error{1, 2}));
  EXPECT_EQ(common::first_utf8_error("ab\xE2\x82"), (Utf8Error{2, 0}));  // ends inside a sequence
  EXPECT_EQ(common::first_utf8_error("\xED\xA0\x80"), (Utf8Error{0, 1}));
  const std::uint8_t bytes[] = {0x41, 0xC3, 0xB1, 0x80};
  EXPECT_EQ(common::first_utf8_error(std::span<const std::uint8_t>(bytes)), (Utf8Error{3, 1}));
  EXPECT_FALSE(common::is_valid_utf8(std::span<const std::uint8_t>(bytes)));
  EXPECT_TRUE(common::is_valid_utf8(std::span<const std::uint8_t>(bytes, 3)));
}

TEST(Utf8, Utf16ReplacesEachUnpairedSurrogate) {
  const std::pair<std::u16string_view, std::string_view> cases[] = {
      {u"C:\\técnico\\a.eds", "C:\\técnico\\a.eds"},
      {u"\U0001F600", "\U0001F600"},                       // a surrogate pair is one code point
      {u"\uFFFF\u0800\u07FF\u0080\u007F", "\uFFFF\u0800\u07FF\u0080\u007F"},  // each length's bounds
      {std::u16string_view(u"a\xD800" "b", 3), "a\uFFFD" "b"},  // lone high surrogate
      {std::u16string_view(u"\xDC00\xD800", 2), "\uFFFD\uFFFD"},  // low before high: no pair
      {std::u16string_view(u"x\xD83D", 2), "x\uFFFD"},           // high surrogate at the end
      {u"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::utf16_lossy(in), out) << out;
}

TEST(Utf8, PathTextIsUtf8WhateverTheName) {
  // Built from UTF-8 (a narrow string is read in the ANSI code page on Windows).
  EXPECT_EQ(common::path_text(std::filesystem::path(u8"/home/técnico/a.eds")), "/home/técnico/a.eds");
#ifndef _WIN32
  // A Latin-1 name, as an old system may have written it: a valid file name, but not text.
  EXPECT_EQ(common::path_text("/tmp/caf\xE9.eds"), "/tmp/caf\uFFFD.eds");
#endif
}
