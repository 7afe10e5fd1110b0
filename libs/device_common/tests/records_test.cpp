/*
 * Checks the record helpers, alarm table and text stream by feeding them raw words or bytes and
 * comparing the resulting state, return values and log lines. Record words are matched to fields
 * by position, so one table of fields drives both storing and JSON output. Tests that expect log
 * lines construct a capture first, because its scoped logger collects what later calls write.
 * Captured entries accumulate through a test, so later expectations include earlier lines.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "device_common/alarms.hpp"
#include "device_common/records.hpp"
#include "device_common/text_stream.hpp"
#include "logging/log.hpp"

namespace {

using device_common::PinState;
using logging::Level;

// Kind's numeric values index names, so both must stay in the same order. Unknown has no name:
// word 1 becomes Run, while 9 lies past the names and becomes Unknown, keeping its number.
struct StateNames {
  enum class Kind : std::uint8_t { Idle, Run, Unknown };
  static constexpr std::array<std::string_view, 2> names{"Idle", "Run"};
};
using State = device_common::WordState<StateNames>;

struct Group {
  float value = 0;
  std::uint32_t count = 0;
  std::int32_t offset = 0;
  State state;
};
// Tuple order is the address order: value takes word 0, count 1, offset 2 and state 3. Reordering
// it changes where words land and the order of the JSON keys.
constexpr auto group_fields =
    std::tuple{device_common::field("value", &Group::value), device_common::field("count", &Group::count),
               device_common::field("offset", &Group::offset), device_common::field("state", &Group::state)};

// log must stay declared before scope, since members are initialised in declaration order and
// scope is built from log.
struct Capture {
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scope{log};
  // Copies the texts of exactly this level in logged order. The target is dropped, so a test that
  // cares about it has to ask the log itself.
  std::vector<std::string> messages(Level level) const {
    std::vector<std::string> out;
    for (const auto& e : log->entries())
      if (e.level == level) out.push_back(e.message);
    return out;
  }
};

TEST(Records, WordsGoToTheFieldOfTheirAddress) {
  Capture capture;
  Group group{.value = 1, .count = 2, .offset = 3, .state = State::Kind::Run};
  // A longer array stores what fits and names every skipped address; a shorter one leaves the rest.
  const std::vector<std::uint32_t> longer{std::bit_cast<std::uint32_t>(2.5f), 7, 0xFFFFFFFE, 9, 10, 11};
  // Six words meet four fields, so addresses 4 and 5 are reported. 0xFFFFFFFE read as a signed
  // 32-bit number is -2.
  device_common::store_words(group, group_fields, longer, "measures", "t::sdo");
  EXPECT_EQ(group.value, 2.5f);
  EXPECT_EQ(group.count, 7u);
  EXPECT_EQ(group.offset, -2);
  EXPECT_EQ(group.state.kind(), State::Kind::Unknown);
  EXPECT_EQ(fmt::format("{}", group.state), "Unknown(9)");
  EXPECT_EQ(capture.messages(Level::Error),
            (std::vector<std::string>{"Variable in address 4 not updated for measures",
                                      "Variable in address 5 not updated for measures"}));
  EXPECT_TRUE(capture.log->contains(Level::Error, "t::sdo", "address 4"));

  device_common::store_words(group, group_fields, std::vector<std::uint32_t>{std::bit_cast<std::uint32_t>(-1.0f)},
                             "measures", "t::sdo");
  EXPECT_EQ(group.value, -1.0f);
  EXPECT_EQ(group.count, 7u);
  // Still the two errors from the longer array: a short array adds none.
  EXPECT_EQ(capture.messages(Level::Error).size(), 2u);
}

TEST(Records, JsonKeepsFieldOrderAndShortFloats) {
  // 4000000000 is above the signed 32-bit maximum, so a signed conversion would show as a negative
  // number. 0.1f widened to double would print as 0.10000000149011612.
  const Group group{.value = 0.1f, .count = 4000000000u, .offset = -5, .state = State::from_word(1)};
  EXPECT_EQ(device_common::fields_json(group, group_fields).dump(),
            R"({"value":0.1,"count":4000000000,"offset":-5,"state":"Run"})");
  const Group unknown{.state = State::from_word(99)};
  EXPECT_EQ(device_common::fields_json(unknown, group_fields)["state"].dump(), R"({"Unknown":99})");
  // A whole float keeps its decimal point, and NaN, which JSON cannot express, becomes null.
  EXPECT_EQ(device_common::json_number(48.0f).dump(), "48.0");
  EXPECT_TRUE(device_common::json_number(std::numeric_limits<float>::quiet_NaN()).is_null());
}

TEST(Records, PinFieldsAreTwoBitsEach) {
  // The second argument of pin_at is a bit offset, not a pin index. The low byte 0x07 ends in 01
  // 11: bits 0-1 are 3, ForcedOn, and bits 2-3 are 1, On. In 0xC, bits 8-9 are 0, Off, and bits
  // 10-11 are 3, ForcedOn.
  const std::uint32_t word = 0x00000C07;
  EXPECT_EQ(device_common::pin_at(word, 0), PinState::ForcedOn);
  EXPECT_EQ(device_common::pin_at(word, 2), PinState::On);
  EXPECT_EQ(device_common::pin_at(word, 8), PinState::Off);
  EXPECT_EQ(device_common::pin_at(word, 10), PinState::ForcedOn);
  EXPECT_EQ(fmt::format("{}", PinState::ForcedOff), "ForcedOff");
}

TEST(Records, EntriesAndLimits) {
  Capture capture;
  device_common::EntryRecord<3> record;
  // Gives the last entry a minimum beforehand, so that an absent limit has something to clear or
  // keep.
  record.entries[2].minimum = 5;
  device_common::store_entries(record, device_common::EntryPart::Value, std::vector<std::uint32_t>{1, 2, 3, 4},
                               "config val", "t");
  device_common::store_entries(record, device_common::EntryPart::Default, std::vector<std::uint32_t>{9}, "config def",
                               "t");
  const canopen_client::OptionalMap limits{canopen_client::Word{1, 0, 0, 0}, std::nullopt, std::nullopt};
  // Copied after values and defaults but before the limits, so both policies start from the same
  // record.
  auto kept = record;
  device_common::store_limits(record, device_common::EntryPart::Minimum, limits,
                              device_common::AbsentLimit::Clears, "config min", "t");
  device_common::store_limits(kept, device_common::EntryPart::Minimum, limits, device_common::AbsentLimit::Keeps,
                              "config min", "t");
  EXPECT_EQ(record.values(), (std::array<std::uint32_t, 3>{1, 2, 3}));
  EXPECT_EQ(record.entries[0].default_value, 9u);
  EXPECT_EQ(record.entries[1].default_value, 0u);
  EXPECT_EQ(record.entries[0].minimum, 1u);
  EXPECT_EQ(record.entries[2].minimum, std::nullopt);
  EXPECT_EQ(kept.entries[2].minimum, 5u);
  // Only the fourth value is reported; the short default list and the absent limits log no error.
  EXPECT_EQ(capture.messages(Level::Error), (std::vector<std::string>{"Variable in address 3 not updated for config val"}));
}

TEST(Records, RefusedNumbersNameTheirVariables) {
  constexpr std::array<device_common::Variable, 2> table{{{"first", device_common::WordType::F32},
                                                          {"second", device_common::WordType::U32}}};
  // The last argument, 2, is the number that stands for address 0: 2 gives address 0 and 3 gives
  // address 1. Numbers below it, 0 and 1, must not wrap round, and unknown ones are named by the
  // number received.
  const std::vector<std::uint32_t> numbers{2, 3, 40, 0, 1};
  EXPECT_EQ(device_common::refused_names(table, numbers, 2),
            (std::vector<std::string>{"first", "second", "Unknown 40", "Unknown 0", "Unknown 1"}));
  EXPECT_EQ(device_common::variable_name(table, 1), "second");
  EXPECT_EQ(device_common::variable_name(table, 7), "Unknown 7");
}

TEST(Alarms, UpdateLogsChangesAndUnknownIds) {
  Capture capture;
  constexpr std::array<std::string_view, 2> names{"hot", "cold"};
  device_common::AlarmSet<2> alarms;
  device_common::update_alarm(alarms, names, 1, true, "t::alarms");
  device_common::update_alarm(alarms, names, 1, true, "t::alarms");  // no change: no line
  device_common::update_alarm(alarms, names, 2, false, "t::alarms");
  // Here the position is the alarm id and a nonzero byte means active: 7 sets hot, 0 clears cold,
  // and the third byte addresses id 2, which has no name.
  device_common::update_alarms(alarms, names, std::vector<std::uint8_t>{7, 0, 1}, "t::alarms");
  EXPECT_EQ(alarms.active, (std::array<bool, 2>{true, false}));
  EXPECT_EQ(capture.messages(Level::Info),
            (std::vector<std::string>{"Alarm cold is active", "Alarm hot is active", "Alarm cold is cleared"}));
  EXPECT_EQ(capture.messages(Level::Warn),
            (std::vector<std::string>{"Unkown alarm received 2 false, it will be ignored",
                                      "Unkown alarm received 2 true, it will be ignored"}));
}

// Literals reach this as C strings, so a zero byte would end the text early.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TextStream, LinesEndAtCrLfAcrossPieces) {
  device_common::TextStream text;
  EXPECT_TRUE(text.append(bytes("AB")).empty());
  EXPECT_EQ(text.append(bytes("C\r\nD")), std::vector<std::string>{"ABC"});
  EXPECT_EQ(text.append(bytes("\r\n")), std::vector<std::string>{"D"});
  EXPECT_EQ(text.pending(), 0u);
  // A lone CR or LF is text; the CR LF may be split between two pieces; empty lines count.
  EXPECT_TRUE(text.append(bytes("a\rb\nc\r")).empty());
  // The leading LF completes the held CR and ends the first line, the next CR LF yields the empty
  // one, and x stays pending.
  EXPECT_EQ(text.append(bytes("\n\r\nx")), (std::vector<std::string>{"a\rb\nc", ""}));
  EXPECT_EQ(text.pending(), 1u);
}

TEST(TextStream, SplitCharactersArriveWholeAndBadBytesBecomeReplacements) {
  device_common::TextStream text;
  // "º" is C2 BA: one byte in each piece.
  EXPECT_TRUE(text.append(std::vector<std::uint8_t>{'2', '5', 0xC2}).empty());
  EXPECT_EQ(text.append(std::vector<std::uint8_t>{0xBA, 'C', '\r', '\n'}), std::vector<std::string>{"25\u00BAC"});
  // 0xFF cannot occur in UTF-8, so it alone is replaced and the b after it survives.
  EXPECT_EQ(text.append(std::vector<std::uint8_t>{'a', 0xFF, 'b', '\r', '\n'}), std::vector<std::string>{"a\uFFFDb"});
}

}  // namespace
