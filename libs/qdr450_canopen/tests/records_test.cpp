#include <gtest/gtest.h>

#include <vector>

#include "qdr450_canopen/action.hpp"
#include "qdr450_canopen/error.hpp"
#include "qdr450_canopen/json.hpp"
#include "qdr450_canopen/records.hpp"

namespace {

using namespace qdr450_canopen;
using Bytes = std::vector<std::uint8_t>;

TEST(Actions, EncodingsOfEveryShape) {
  struct Case {
    Action action;
    Bytes bytes;
  };
  const Case cases[] = {
      {{Action::ForcePin{3, true}}, {0x00, 0x00, 0x00, 0x00, 0x83}},
      {{Action::ForcePin{3, false}}, {0x00, 0x00, 0x00, 0x00, 0x03}},
      {{Action::ForcePin{0xFF, false}}, {0x00, 0x00, 0x00, 0x00, 0x7F}},  // the pin keeps to bits 0-6
      {{Action::RemoveForce{3}}, {0x01, 0x00, 0x00, 0x00, 0x03}},
      {{Action::DeviceStart{}}, {0x02, 0x00, 0x00, 0x00}},
      {{Action::ConverterStartIloop{}}, {0x13, 0x00, 0x00, 0x00}},
      {{Action::ResetIsolated{}}, {0x28, 0x00, 0x00, 0x00}},
      {{Action::Command6{}}, {0x06, 0x00, 0x00, 0x00}},
      {{Action::SetVoltageSetpoint{48.0f}}, {0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x42}},
      {{Action::SetCurrentSetpoint{1.5f}}, {0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x3F}},
      {{Action::SetConverterDuty{0.25f}}, {0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3E}},
      {{Action::CalibrationZeroPoint{CalibrationChannel::TRad}}, {0x0E, 0x00, 0x00, 0x00, 0x04}},
      {{Action::CalibrationOnePoint{CalibrationChannel::VOutput, 2.5f}},
       {0x0F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x20, 0x40}},
      {{Action::CalibrationTwoPoints{CalibrationChannel::IInput, 2.5f, 2}},
       {0x10, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x20, 0x40, 0x02, 0x00, 0x00, 0x00}},
      {{Action::Command41{0x01020304}}, {0x29, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.action), c.bytes) << command_code(c.action);
}

TEST(Errors, DebugForms) {
  EXPECT_EQ(fmt::format("{}", Qdr450Error{Qdr450Error::CanOpen{canopen_client::ClientError::SdoTimeout{12292, 0}}}),
            "CanOpen(SdoTimeout { index: 12292, subindex: 0 })");
  EXPECT_EQ(fmt::format("{}", Qdr450Error{Qdr450Error::InvalidConfig{{"converter_setpoint_v", "Unknown 40"}}}),
            R"(InvalidConfig(["converter_setpoint_v", "Unknown 40"]))");
  EXPECT_EQ(fmt::format("{}", Qdr450Error{Qdr450Error::UpdateError{"CRC failed"}}), R"(UpdateError("CRC failed"))");
  EXPECT_EQ(fmt::format("{}", Qdr450Error{Qdr450Error::NotInBoot{}}), "NotInBoot");
  EXPECT_EQ(fmt::format("{}", UpdateState{}), "NotInitiaded");
  EXPECT_EQ(fmt::format("{}", UpdateState{UpdateState::Sending{50}}), "Sending(50)");
  EXPECT_EQ(fmt::format("{}", UpdateState{UpdateState::Sending{12.5f}}), "Sending(12.5)");
  EXPECT_EQ(fmt::format("{}", UpdateState{UpdateState::Failed{"UpdateError(\"CRC failed\")"}}),
            R"x(Failed("UpdateError(\"CRC failed\")"))x");
}

TEST(Records, StatesAndPins) {
  EXPECT_EQ(fmt::format("{}", DeviceState::from_word(4)), "Normal");
  EXPECT_EQ(fmt::format("{}", DeviceState::from_word(9)), "Unknown(9)");
  EXPECT_EQ(fmt::format("{}", ConverterState::from_word(13)), "VerificationIloop");
  EXPECT_EQ(fmt::format("{}", ConverterState::from_word(14)), "Unknown(14)");
  OutPins pins;
  decode_word(pins, 0x00000C07);
  EXPECT_EQ(pins.error_output, PinState::ForcedOn);
  EXPECT_EQ(pins.inrush_rst, PinState::On);
  EXPECT_EQ(pins.led1, PinState::Off);
  EXPECT_EQ(pins.led2, PinState::ForcedOn);
  decode_word(pins, 0x00390000);
  EXPECT_EQ(pins.debug_pin1, PinState::On);
  EXPECT_EQ(pins.debug_pin2, PinState::ForcedOff);
  EXPECT_EQ(pins.debug_pin3, PinState::ForcedOn);
  InPins in;
  decode_word(in, 0xFFFFFEFE);  // only bits 0, 8 and 16 count
  EXPECT_EQ(in, (InPins{false, false, true}));
  EXPECT_EQ(Functionalities::from_word(7), (Functionalities{true, true, true}));
  EXPECT_EQ((Functionalities{true, false, true}).word(), 5u);
  EXPECT_EQ(config_variable_name(31), "functionalities");
  EXPECT_EQ(config_variable_name(33), "Unknown 33");
  EXPECT_EQ(factory_variable_name(13), "temp_rad_offset");
}

TEST(Json, MeasuresInTheOrderThePageShows) {
  Measures meas;
  decode_word(meas.out_pins, 0x00000C07);
  meas.v_input = 400.25f;
  meas.state = DeviceState::from_word(4);
  meas.state_converter = ConverterState::from_word(99);
  Control control;
  control.verif_vloop_ref = 0.1f;
  control.fan_speed = 1500;
  Additional additional;
  additional.rack_position = -4;
  const auto json = measures_json(meas, control, additional, Inmediate{}, Raw{});
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"meas", "control", "additional", "inmediate", "raw"}));
  EXPECT_EQ(json["meas"].dump(),
            R"({"in_pins":{"status_vcc2_ok":false,"temp_sec":false,"inhibit":false},)"
            R"("out_pins":{"error_output":"ForcedOn","inrush_rst":"On","led1":"Off","led2":"ForcedOn","led3":"Off",)"
            R"("debug_pin1":"Off","debug_pin2":"Off","debug_pin3":"Off"},"v_input":400.25,"v_output":0.0,)"
            R"("i_input":0.0,"i_sallenkey":0.0,"i_output":0.0,"t_rad":0.0,"t_cab":0.0,"state":"Normal",)"
            R"("state_converter":{"Unknown":99}})");
  EXPECT_EQ(json["control"]["verif_vloop_ref"].dump(), "0.1");
  EXPECT_EQ(json["control"]["fan_speed"].dump(), "1500");
  EXPECT_EQ(json["additional"].dump(),
            R"({"powerup_time":0,"loop_state":0,"rack_position":-4,"canopen_id":0,"modbus_id":0})");
  EXPECT_EQ(json["inmediate"].size(), 9u);
  EXPECT_EQ(json["raw"].begin().key(), "raw_v_input");
}

TEST(Json, RecordsWithTypedValuesAndAbsentLimits) {
  ConfigRecord config;
  config.entries[0] = {std::bit_cast<std::uint32_t>(54.0f), std::bit_cast<std::uint32_t>(48.0f),
                       std::bit_cast<std::uint32_t>(40.0f), std::nullopt};
  config.entries[26] = {32, 32, 1, 127};
  FactoryRecord factory;
  factory.entries[3] = {static_cast<std::uint32_t>(-12), 0, static_cast<std::uint32_t>(-200), 200};
  const auto json = records_json(config, factory);
  ASSERT_EQ(json["config"].size(), 33u);
  ASSERT_EQ(json["factory"].size(), 14u);
  EXPECT_EQ(json["config"][0].dump(),
            R"({"name":"converter_setpoint_v","value":54.0,"default":48.0,"minimum":40.0,"maximum":null})");
  EXPECT_EQ(json["config"][26].dump(),
            R"({"name":"can_manual_id","value":32,"default":32,"minimum":1,"maximum":127})");
  EXPECT_EQ(json["factory"][3].dump(),
            R"({"name":"vinput_offset","value":-12,"default":0,"minimum":-200,"maximum":200})");
}

}  // namespace
