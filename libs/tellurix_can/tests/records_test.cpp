// Decoding of what the device sends, the encoding of what the tool sends, and the texts the pages
// and logs show.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "binary_parser/hex_parser.hpp"
#include "logging/log.hpp"
#include "tellurix_can/action.hpp"
#include "tellurix_can/error.hpp"
#include "tellurix_can/records.hpp"
#include "tellurix_can/update.hpp"

namespace {

using namespace tellurix_can;
using device_common::PinState;

TEST(Measures, WordsDecodeByAddressWithTheDevicesSpecialValues) {
  // A word's index is its address: -5 at index 4 becomes iout, 12 at index 8 the state, and
  // 0x80000000 at index 9 leaves vin without a value.
  std::vector<std::uint32_t> words{0x3, 0x39, 31000, 48000, static_cast<std::uint32_t>(-5), 96, 41000, 1210, 12,
                                   0x80000000};
  auto log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scope(log);
  Measures m;
  device_common::store_words(m, measures_fields, words, "measures", "t");
  EXPECT_TRUE(m.in_pins.vin_fail);
  EXPECT_TRUE(m.in_pins.stop);
  // 0x39 = 11 10 01: sd_fwd On, dis_fwd ForcedOff, alarm ForcedOn.
  EXPECT_EQ(m.out_pins, (OutPins{PinState::On, PinState::ForcedOff, PinState::ForcedOn}));
  EXPECT_EQ(m.iout, -5);
  EXPECT_EQ(fmt::format("{}", m.state), "Unknown(12)");
  EXPECT_EQ(m.state.word(), 12U);
  EXPECT_FALSE(m.vin.value.has_value());
  // Ten words fill the ten fields exactly. An unknown state or a missing voltage is ordinary data
  // and logs nothing.
  EXPECT_TRUE(log->entries().empty());

  const auto json = device_common::fields_json(m, measures_fields);
  EXPECT_EQ(json["vin"], "NotAvailable");
  // An unknown state becomes an object that keeps its number, while a known one, such as 9 below,
  // is a plain string.
  EXPECT_EQ(json["state"]["Unknown"], 12);
  EXPECT_EQ(json["out_pins"]["dis_fwd"], "ForcedOff");
  EXPECT_EQ(json["in_pins"]["vin_fail"], true);

  // The most negative word but one is a real voltage.
  decode_word(m.vin, 0x80000001);
  EXPECT_EQ(m.vin.value, INT32_MIN + 1);
  EXPECT_EQ(device_common::json_value(DeviceState::from_word(9)), "Regulation");
}

TEST(Measures, ExtraWordsAreSkippedWithALineEachAndShortArraysKeepTheRest) {
  auto log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scope(log);
  Measures m;
  m.vout = 7;
  // The fields take addresses 0 to 9, so words 10 and 11 have nowhere to go. Each costs one error
  // line, and the words before them are still stored: vout goes from 7 to 5.
  std::vector<std::uint32_t> twelve(12, 5);
  device_common::store_words(m, measures_fields, twelve, "measures", "tellurix_can::sdo");
  EXPECT_EQ(m.vout, 5);
  EXPECT_TRUE(log->contains(logging::Level::Error, "tellurix_can::sdo", "Variable in address 10 not updated for measures"));
  EXPECT_TRUE(log->contains(logging::Level::Error, "tellurix_can::sdo", "Variable in address 11 not updated for measures"));
  EXPECT_EQ(log->entries().size(), 2U);

  // Only addresses 0 to 2 are present, so temp_int at address 2 changes and vout keeps the 5 of
  // the call before.
  std::vector<std::uint32_t> three{0, 0, 1};
  device_common::store_words(m, measures_fields, three, "measures", "t");
  EXPECT_EQ(m.temp_int, 1);
  EXPECT_EQ(m.vout, 5);
}

TEST(Status, EightBytesDecodeAndOtherLengthsDoNot) {
  // 0x15 is binary 10101, read from the lowest bit into the five flags. Byte 1 is the state, and
  // three little-endian words follow: 34 12 gives 0x1234. The second word is unsigned and the
  // third signed, so FE FF reads as -2.
  const std::vector<std::uint8_t> bytes{0x15, 0x05, 0x34, 0x12, 0xFF, 0xFF, 0xFE, 0xFF};
  const auto status = decode_status(bytes);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->flags, (std::array<bool, 5>{true, false, true, false, true}));
  EXPECT_EQ(fmt::format("{}", status->state), "Normal");
  EXPECT_EQ(status->word1, 0x1234);
  EXPECT_EQ(status->word2, 0xFFFF);
  EXPECT_EQ(status->word3, -2);
  EXPECT_FALSE(decode_status(std::span(bytes).first(7)));
  // A state number without a name does not fail the decoding; the number stays readable through
  // word().
  EXPECT_EQ(decode_status(std::vector<std::uint8_t>{0, 40, 0, 0, 0, 0, 0, 0})->state.word(), 40U);
}

TEST(Actions, EncodeAsCodeAndArguments) {
  using A = Action;
  // The code fills the first byte, three zero bytes follow, then the arguments in little-endian
  // order: 17000 is 0x4268, sent as 68 42 00 00, and 50.0f is 0x42480000. A forced pin is one
  // byte, the pin number with 0x80 added for true, so DisFwd gives 0x81. Command241 appends its
  // bytes as they are, without padding.
  const struct {
    Action action;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {{A::ForcePin{OutputPin::DisFwd, true}}, {0, 0, 0, 0, 0x81}},
      {{A::ForcePin{OutputPin::Alarm, false}}, {0, 0, 0, 0, 0x02}},
      {{A::RemoveForce{OutputPin::SdFwd}}, {1, 0, 0, 0, 0x00}},
      {{A::SetCurrent{17000}}, {2, 0, 0, 0, 0x68, 0x42, 0, 0}},
      {{A::SetVoltage{-1}}, {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{A::DeviceStart{}}, {4, 0, 0, 0}},
      {{A::DeviceStop{}}, {5, 0, 0, 0}},
      {{A::DeviceTemporalStop{}}, {6, 0, 0, 0}},
      {{A::SetFanSpeed{50.0f}}, {7, 0, 0, 0, 0x00, 0x00, 0x48, 0x42}},
      {{A::DisableVerification{}}, {242, 0, 0, 0}},
      {{A::Command241{{9, 8}}}, {241, 0, 0, 0, 9, 8}},
      {{A::Command255{}}, {255, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.action), c.bytes);
  EXPECT_EQ(pin_label(OutputPin::DisFwd), "DIS_FWD");
}

TEST(Records, RefusedNumbersNameTheVariablesOfEachRecord) {
  // Number 3 names canopen_bit_timing, which has index 1 in the JSON of the next test, a shift of
  // 2. So 17 is the last of the 16 variables, and 1 and 40 fall outside on either side. The names
  // keep the order of the numbers.
  const std::uint32_t config[] = {3, 40, 2, 17, 1};
  EXPECT_EQ(device_common::refused_names(config_variables, config, config_refused_offset),
            (std::vector<std::string>{"canopen_bit_timing", "Unknown 40", "canopen_id", "energy_shutdown", "Unknown 1"}));
  // Factory numbers have an offset of their own: 3, valid for the configuration, is unknown here,
  // and so is 0x1000D (65549), one past dac_iout_offset.
  const std::uint32_t factory[] = {0x10001, 0x1000C, 0x1000D, 3};
  EXPECT_EQ(device_common::refused_names(factory_variables, factory, factory_refused_offset),
            (std::vector<std::string>{"serial_number", "dac_iout_offset", "Unknown 65549", "Unknown 3"}));
}

TEST(Records, JsonTypesFollowTheVariables) {
  FactoryRecord factory;
  // Entries hold raw 32-bit words whatever the variable's type, so a float goes in by its bits and
  // a negative number by its two's complement. The JSON must turn them back into 1.5 and -7.
  factory.entries[2].value = std::bit_cast<std::uint32_t>(1.5f);  // temp_int_factor
  factory.entries[3].value = static_cast<std::uint32_t>(-7);      // temp_int_offset
  factory.entries[3].maximum = 100;
  const auto json = records_json(ConfigRecord{}, factory);
  EXPECT_EQ(json["config"].size(), 16U);
  EXPECT_EQ(json["config"][1]["name"], "canopen_bit_timing");
  EXPECT_EQ(json["factory"][2]["value"], 1.5);
  EXPECT_EQ(json["factory"][3]["value"], -7);
  EXPECT_EQ(json["factory"][3]["maximum"], 100);
  // Only the maximum was set above; a limit that is absent shows as null and not as 0.
  EXPECT_TRUE(json["factory"][3]["minimum"].is_null());

  Control control;
  // JSON has no NaN, so the value has to become null.
  control.fan_speed = std::bit_cast<float>(0x7FC00000U);  // NaN
  const auto measures = measures_json({}, control, {}, {}, {});
  EXPECT_TRUE(measures["control"]["fan_speed"].is_null());
  EXPECT_EQ(measures["adc"].size(), 7U);
  EXPECT_EQ(measures["meas"]["vin"], "NotAvailable");
}

TEST(Errors, DebugForms) {
  using canopen_client::ClientError;
  // The debug form prints the index in decimal: 0x3001 is 12289.
  EXPECT_EQ(fmt::format("{}", TellurixError{TellurixError::CanError{ClientError::SdoTimeout{0x3001, 1}}}),
            "CanError(SdoTimeout { index: 12289, subindex: 1 })");
  EXPECT_EQ(fmt::format("{}", TellurixError{TellurixError::UpdateError{"CRC failed"}}), "UpdateError(\"CRC failed\")");
  EXPECT_EQ(fmt::format("{}", TellurixError{TellurixError::InvalidConfig{{"canopen_bit_timing", "Unknown 40"}}}),
            "InvalidConfig([\"canopen_bit_timing\", \"Unknown 40\"])");
  EXPECT_EQ(fmt::format("{}", TellurixError{TellurixError::VerifError{}}), "VerifError");
  EXPECT_EQ(fmt::format("{}", UpdateState{UpdateState::Sending{37.5f}}), "Sending(37.5)");
  EXPECT_EQ(fmt::format("{}", UpdateState{UpdateState::NotInitiaded{}}), "NotInitiaded");
  // Failed carries the error's already formatted text, so quoting it again escapes the inner
  // quotes.
  EXPECT_EQ(fmt::format("{}", UpdateState{UpdateState::Failed{"UpdateError(\"CRC failed\")"}}),
            "Failed(\"UpdateError(\\\"CRC failed\\\")\")");
}

// ---- Page plan ---------------------------------------------------------------------------------

binary_parser::HexImage image_with(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  binary_parser::HexImage image;
  for (const auto& [first, last] : ranges) {
    // Both ends of a range are inclusive, hence the 1 added.
    std::vector<std::uint8_t> bytes(last - first + 1);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    image.write(first, bytes);
  }
  return image;
}

// The plan itself is device_common's (tested there); what this family adds is the legacy cut.
TEST(PagePlan, SignatureAreaOnlyForDevicesThatAreNotLegacy) {
  auto log = std::make_shared<logging::CaptureLogger>();
  logging::ScopedLogger scope(log);
  const auto image = image_with({{0x08039800, 0x0803CFFF}});
  // 0x3800 bytes make seven pages of 2048.
  EXPECT_EQ(plan_pages(image, 0x08039800, 0x0803CFFF, false).size(), 7U);
  // This check has to come before the legacy plan, which writes the line into the same log.
  EXPECT_FALSE(log->contains(logging::Level::Info, "tellurix_can::update", "Skipping signature"));
  // The first page ends at 0x08039FFF, just below the signature area at 0x0803A000, so it alone
  // remains.
  const auto legacy = plan_pages(image, 0x08039800, 0x0803CFFF, true);
  ASSERT_EQ(legacy.size(), 1U);
  EXPECT_EQ(legacy[0].address, 0x08039800U);
  EXPECT_TRUE(log->contains(logging::Level::Info, "tellurix_can::update", "Skipping signature"));
  // Nothing at or above 0x0803D000, and nothing for an empty range.
  const auto high = image_with({{0x0803C800, 0x0803D7FF}});
  // Of the two pages in the range, the one at 0x0803C800 ends right below the limit and stays; the
  // one at 0x0803D000 is dropped.
  EXPECT_EQ(plan_pages(high, 0x0803C800, 0x0803D7FF, false).size(), 1U);
  // The last address is one below the first, which makes the range empty.
  EXPECT_TRUE(plan_pages(high, 0x08002000, 0x08001FFF, false).empty());
}

}  // namespace
