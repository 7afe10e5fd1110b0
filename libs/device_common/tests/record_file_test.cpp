// The records backup file and the typed values of scripts and files.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "device_common/record_file.hpp"

namespace {

using device_common::ConfigEntry;
using device_common::Json;
using device_common::Variable;
using device_common::WordType;

// A word holds the raw bits of a float, not its rounded value: f(54.0f) is 0x42580000.
std::uint32_t f(float value) { return std::bit_cast<std::uint32_t>(value); }
// Two's complement in a word: i(-1000) is 0xFFFFFC18.
std::uint32_t i(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// A small record of each type, with and without limits.
constexpr std::array<Variable, 4> table{{
    {"setpoint", WordType::F32},
    {"offset", WordType::I32},
    {"node", WordType::U32},
    {"flags", WordType::Bits},
}};

// Builds the device's record with its entries in the order of `table`, because entries carry no
// names and are matched by position. Each caller gets its own copy to change.
device_common::EntryRecord<4> device_record() {
  device_common::EntryRecord<4> record;
  // In each entry the first number is the current value and the last two are the limits: setpoint
  // 54 in 40 .. 60, offset -1000 in -1500 .. -500, node 32 in 1 .. 127. flags is 5 and has no
  // limits.
  record.entries = {ConfigEntry{f(54.0f), f(54.0f), f(40.0f), f(60.0f)}, ConfigEntry{i(-1000), i(-1000), i(-1500), i(-500)},
                    ConfigEntry{32, 32, 1, 127}, ConfigEntry{5, 0, std::nullopt, std::nullopt}};
  // Without this flag both values_from_json() and record_file_json() refuse the record.
  record.values_read = true;
  return record;
}

TEST(RecordValues, TextIsReadByTheVariablesType) {
  struct Case {
    const char* text;
    WordType type;
    std::optional<std::uint32_t> word;  // none: refused
  };
  // The whole text has to be a value: a comma, a leading space or an empty text is refused. 1e39
  // is beyond the largest float, about 3.4e38. Hex is taken for U32 but refused for I32, and "0x"
  // without digits is no number.
  const Case cases[] = {
      {"48.5", WordType::F32, f(48.5f)},        {"-0.001", WordType::F32, f(-0.001f)},
      {"nan", WordType::F32, f(std::numeric_limits<float>::quiet_NaN())},
      {"-inf", WordType::F32, f(-std::numeric_limits<float>::infinity())},
      {"1e39", WordType::F32, std::nullopt},    {"48,5", WordType::F32, std::nullopt},
      {"", WordType::F32, std::nullopt},        {" 1", WordType::F32, std::nullopt},
      {"-1500", WordType::I32, i(-1500)},       {"2147483648", WordType::I32, std::nullopt},
      {"1.5", WordType::I32, std::nullopt},     {"0x10", WordType::I32, std::nullopt},
      {"4294967295", WordType::U32, 0xFFFFFFFF}, {"0x1F", WordType::U32, 0x1F},
      {"-1", WordType::U32, std::nullopt},      {"4294967296", WordType::U32, std::nullopt},
      {"0x", WordType::Bits, std::nullopt},     {"7", WordType::Bits, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto word = device_common::word_from_text(c.text, c.type);
    ASSERT_EQ(word.has_value(), c.word.has_value()) << (word ? "" : word.error());
    if (!c.word) continue;
    // NaN compares by bits (the sign and payload from_chars gives are not fixed).
    if (c.type == WordType::F32 && std::isnan(std::bit_cast<float>(*c.word)))
      EXPECT_TRUE(std::isnan(std::bit_cast<float>(*word)));
    else
      EXPECT_EQ(*word, *c.word);
  }
  // Two kinds of refusal have their own text: a number the type cannot hold, and a text that is no
  // number of the type. "1,5" is not read as 1.
  EXPECT_EQ(device_common::word_from_text("2147483648", WordType::I32).error(), "2147483648 is out of range for i32");
  EXPECT_EQ(device_common::word_from_text("1,5", WordType::U32).error(), "\"1,5\" is no u32 value");
}

TEST(RecordValues, JsonNumbersMustFitTheType) {
  struct Case {
    Json value;
    WordType type;
    std::optional<std::uint32_t> word;
  };
  // A JSON float is taken for I32 when it is whole: -7.0 gives -7, -7.5 is refused. 3000000000 is
  // above 2147483647, so it fits U32 but not I32, and 5e9 is too large even for U32. A string is
  // read as a text of the type, so "0x20" gives 32; the boolean, null, array and object are
  // refused.
  const Case cases[] = {
      {Json(54), WordType::F32, f(54.0f)},           {Json(0.1), WordType::F32, f(0.1f)},
      {Json(1e300), WordType::F32, std::nullopt},    {Json(-7), WordType::I32, i(-7)},
      {Json(-7.0), WordType::I32, i(-7)},            {Json(-7.5), WordType::I32, std::nullopt},
      {Json(3000000000u), WordType::I32, std::nullopt}, {Json(3000000000u), WordType::U32, 3000000000u},
      {Json(-1), WordType::U32, std::nullopt},       {Json(5e9), WordType::U32, std::nullopt},
      {Json(true), WordType::U32, std::nullopt},     {Json(nullptr), WordType::F32, std::nullopt},
      {Json::object(), WordType::I32, std::nullopt},
      {Json("0x20"), WordType::U32, 0x20},           {Json(Json::array()), WordType::Bits, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump() + " " + std::to_string(static_cast<int>(c.type)));
    const auto word = device_common::word_from_json(c.value, c.type);
    ASSERT_EQ(word.has_value(), c.word.has_value());
    if (c.word) {
      EXPECT_EQ(*word, *c.word);
    }
  }
}

TEST(RecordValues, EveryF32ComesBackFromTheFileBitForBit) {
  // 0.1 and 1/3 have no exact binary form, so they need enough printed digits; the largest and the
  // smallest positive float mark the ends of the range.
  const float values[] = {0.1f,  0.001f, 0.0008f, 1.0f / 3.0f, std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min(), -0.0f, 123456.789f,
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (const float value : values) {
    // Goes through dump() and parse() so that the printed digits are tested, as they would stand
    // in a file.
    const Json text = Json::parse(device_common::file_word(f(value), WordType::F32).dump());
    const auto back = device_common::word_from_json(text, WordType::F32);
    ASSERT_TRUE(back) << value;
    // Compares words, not floats: -0.0f == 0.0f holds, but their bits are 0x80000000 and 0.
    EXPECT_EQ(*back, f(value)) << value << " as " << text.dump();
  }
  // NaN is no JSON number: it is kept as a text and read back as NaN.
  const auto nan = device_common::file_word(f(std::numeric_limits<float>::quiet_NaN()), WordType::F32);
  EXPECT_EQ(nan, Json("nan"));
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(*device_common::word_from_json(nan, WordType::F32))));
}

TEST(RecordValues, LimitsCompareAsTheTypeCompares) {
  struct Case {
    ConfigEntry entry;
    std::uint32_t value;
    WordType type;
    bool within;
  };
  // Limits are inclusive (60 is within 40 .. 60), and an absent one leaves its side open. The word
  // of -0.5 is 0xBF000000 and that of 60 is 0x42700000, so floats cannot be compared as words. NaN
  // has to count as outside 40 .. 60. As U32, 0xFFFFFFFF is 4294967295 and so above 127.
  const Case cases[] = {
      {{0, 0, f(40.0f), f(60.0f)}, f(60.0f), WordType::F32, true},
      {{0, 0, f(40.0f), f(60.0f)}, f(60.01f), WordType::F32, false},
      {{0, 0, f(-1.0f), f(60.0f)}, f(-0.5f), WordType::F32, true},  // as words, -0.5 is above 60
      {{0, 0, f(40.0f), f(60.0f)}, f(std::numeric_limits<float>::quiet_NaN()), WordType::F32, false},
      {{0, 0, f(0.0f), std::nullopt}, f(1e30f), WordType::F32, true},
      {{0, 0, i(-1500), i(-500)}, i(-1000), WordType::I32, true},  // as u32, -1000 is above -500
      {{0, 0, i(-1500), i(-500)}, i(0), WordType::I32, false},
      {{0, 0, 1, 127}, 0, WordType::U32, false},
      {{0, 0, 1, 127}, 0xFFFFFFFF, WordType::U32, false},
      {{0, 0, std::nullopt, 7}, 8, WordType::Bits, false},
      {{0, 0, std::nullopt, std::nullopt}, 0xFFFFFFFF, WordType::U32, true},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n)
    EXPECT_EQ(device_common::within_limits(cases[n].entry, cases[n].value, cases[n].type), cases[n].within) << n;
}

TEST(NamedValues, GivenValuesReplaceTheDevicesAndEveryProblemIsNamed) {
  const auto record = device_record();
  // A known value, a changed one, one the device does not have.
  auto merged = device_common::values_from_json(Json::parse(R"({"node": 33, "setpoint": 54, "extra": 1})"), record,
                                                std::span<const Variable, 4>(table));
  ASSERT_TRUE(merged);
  // In table order, whatever the order in the JSON. offset and flags were not given and keep the
  // device's -1000 and 5.
  EXPECT_EQ(merged->values, (std::vector<std::uint32_t>{f(54.0f), i(-1000), 33, 5}));
  // setpoint was given as 54, which becomes the same word as the device's 54.0f, so it is no
  // change.
  ASSERT_EQ(merged->changes.size(), 1u);
  EXPECT_EQ(merged->changes[0].name, "node");
  EXPECT_EQ(merged->changes[0].from, 32u);
  EXPECT_EQ(merged->changes[0].to, 33u);
  EXPECT_EQ(merged->unknown, (std::vector<std::string>{"extra"}));
  EXPECT_EQ(merged->missing, (std::vector<std::string>{"offset", "flags"}));
  EXPECT_TRUE(merged->refused.empty());

  // Out of limits and of the wrong type: all named, in address order of the checks.
  merged = device_common::values_from_json(
      Json::parse(R"({"setpoint": 61.5, "offset": "x", "node": 0})"), record, std::span<const Variable, 4>(table));
  // Refused values do not make the call fail; a caller has to look at `refused` before it uses
  // `values`.
  ASSERT_TRUE(merged);
  // The type error comes first although setpoint precedes offset in both the JSON and the table;
  // the limit errors follow in table order.
  EXPECT_EQ(merged->refused, (std::vector<std::string>{"offset: \"x\" is no i32 value",
                                                       "setpoint: 61.5 is outside 40 .. 60",
                                                       "node: 0 is outside 1 .. 127"}));

  // A record whose values were never read is no base for a write.
  auto unread = record;
  unread.values_read = false;
  const auto refused = device_common::values_from_json(Json::object(), unread, std::span<const Variable, 4>(table));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not read");
  // Takes the bare entries, so values_read plays no part here; the refusal is for an array in
  // place of an object.
  EXPECT_FALSE(device_common::merge_named_values(Json::array(), record.entries, table));
}

TEST(NamedValues, AssignmentsBecomeTextsReadByTheirType) {
  // The texts stay untyped until values_from_json() reads them with the table: "48.5" becomes an
  // F32 word and "0x3" becomes 3. offset is not named and keeps -1000.
  const std::vector<std::string> args{"node=40", "setpoint=48.5", "flags=0x3"};
  const auto json = device_common::assignments_json(args);
  ASSERT_TRUE(json);
  const auto merged = device_common::values_from_json(*json, device_record(), std::span<const Variable, 4>(table));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->values, (std::vector<std::uint32_t>{f(48.5f), i(-1000), 40, 3}));
  for (const std::string bad : {"node", "=5", ""}) {
    const std::vector<std::string> one{bad};
    EXPECT_FALSE(device_common::assignments_json(one)) << bad;
  }
  // "a=b=c": the value is everything after the first "=".
  const std::vector<std::string> twice{"name=a=b"};
  EXPECT_EQ((*device_common::assignments_json(twice))["name"], "a=b");
}

// Gives each test an empty directory named after it, so the tests of this class do not see each
// other's files.
class RecordFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("record_file_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(RecordFileOnDisk, SavedRecordsReadBackWithTheirIdentity) {
  auto config = device_record();
  // NaN is outside setpoint's 40 .. 60, yet saving keeps it: limits are not applied to what the
  // device holds.
  config.entries[0].value = f(std::numeric_limits<float>::quiet_NaN());
  auto factory = device_record();
  const device_common::DeviceIdentity identity{.family = "qdr450", .serial = 450001, .variant = 2,
                                               .firmware = "QDR450|1.4.2|2024-05-17|release", .node_id = 32,
                                               .saved = "2026-12-15T00:20:00Z"};
  const auto json = device_common::record_file_json(identity, config, std::span<const Variable, 4>(table), factory,
                                                    std::span<const Variable, 4>(table));
  ASSERT_TRUE(json);
  // The names stand in table order, not sorted, so Json has to keep the order of insertion.
  EXPECT_EQ((*json)["config"].dump(), R"({"setpoint":"nan","offset":-1000,"node":32,"flags":5})");
  const auto path = dir_ / "module.json";
  ASSERT_TRUE(device_common::write_record_file(path, *json));
  // The text goes to the .partial file first and a rename puts it in place, so a finished write
  // leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "module.json.partial"));

  const auto file = device_common::read_record_file(path);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->identity, identity);
  EXPECT_EQ(file->version, 1);
  // Uses the factory part because it was saved unchanged: read back against the same record, it
  // has to show no changed, unknown or missing name.
  const auto merged = device_common::values_from_json(file->factory, device_record(), std::span<const Variable, 4>(table));
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->changes.empty());
  EXPECT_TRUE(merged->unknown.empty());
  EXPECT_TRUE(merged->missing.empty());

  // A record not read is never saved.
  factory.values_read = false;
  const auto unread = device_common::record_file_json(identity, config, std::span<const Variable, 4>(table), factory,
                                                      std::span<const Variable, 4>(table));
  ASSERT_FALSE(unread);
  // One unread record is enough to refuse the file, and the error tells which one.
  EXPECT_EQ(unread.error(), "factory record not read");
}

TEST_F(RecordFileOnDisk, AFailedWriteLeavesTheEarlierFileAsItWas) {
  const auto path = dir_ / "kept.json";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the write below is tried.
  std::ofstream(path) << "earlier";
  // The place of the partial file is taken by a directory: the write fails before the rename.
  std::filesystem::create_directories(dir_ / "kept.json.partial");
  EXPECT_FALSE(device_common::write_record_file(path, Json::object()));
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "earlier");
  EXPECT_FALSE(device_common::write_record_file(dir_ / "missing" / "x.json", Json::object()));
  EXPECT_FALSE(device_common::read_record_file(dir_ / "absent.json"));
}

TEST(RecordFileText, WhatIsRefusedAndWhatIsTolerated) {
  // A valid start that ends in a comma; the cases append the rest and the closing brace.
  const std::string head = R"({"format": "peltagui-records", "format_version": 1, )";
  struct Case {
    std::string text;
    const char* error;  // empty: read
  };
  // The 100000 nested arrays take 200000 characters, below the size limit, so it is their depth
  // that gets them refused. 5 << 20 is 5242880, above 4194304, so that text is refused for its
  // size.
  const Case cases[] = {
      {"{", "not a JSON document"},
      {"[]", "not a records file (no \"format\": \"peltagui-records\")"},
      {R"({"format": "other"})", "not a records file (no \"format\": \"peltagui-records\")"},
      {R"({"format": "peltagui-records", "format_version": 2, "device": {"family": "x", "serial": 1}})",
       "format version 2 is newer than this tool reads (1)"},
      {R"({"format": "peltagui-records", "device": {"family": "x", "serial": 1}})", "no valid \"format_version\""},
      {head + R"("device": {"serial": 1}})", "no device family"},
      {head + R"("device": {"family": "qdr450", "serial": -1}})", "no valid device serial number"},
      {head + R"("device": {"family": "qdr450", "serial": "1"}})", "no valid device serial number"},
      {head + R"("device": {"family": "qdr450", "serial": 1}, "config": [1]})",
       "\"config\" is not an object of named values"},
      // A document no records file is: nested thousands deep (which would overflow the stack when
      // copied), or larger than any.
      {head + R"("device": {"family": "qdr450", "serial": 1}, "config": {"x": )" + std::string(100000, '[') +
           std::string(100000, ']') + "}}",
       "nested too deeply"},
      {head + R"("device": {"family": "qdr450", "serial": 1}, "config": {"x": ")" + std::string(5 << 20, 'a') + "\"}}",
       "larger than 4194304 bytes"},
      // Brackets in texts are no nesting.
      {head + R"("device": {"family": "qdr450", "serial": 1, "firmware": ")" + std::string(100, '[') +
           R"("}, "factory": {"variant": 3}})",
       ""},
      // Only family and serial are needed; records may be absent.
      {head + R"("device": {"family": "qdr450", "serial": 1}, "factory": {"variant": 3}})", ""},
  };
  for (const auto& c : cases) {
    // Cut to 200 characters, as the longest text has over 5 million.
    SCOPED_TRACE(c.text.substr(0, 200));
    const auto file = device_common::parse_record_file(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(file) << file.error();
      EXPECT_EQ(file->identity.family, "qdr450");
      EXPECT_TRUE(file->config.empty());
      // Stays plain JSON: parsing does not compare names or types with a table, which is left to
      // values_from_json().
      EXPECT_EQ(file->factory["variant"], 3);
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error(), c.error);
    }
  }
}

}  // namespace
