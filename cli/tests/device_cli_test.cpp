// The device operations of `peltagui-cli qdr450|tellurix` against simulated devices that outlive
// each run: the test holds the device on a virtual bus behind the simulated USB-CAN adapter on a
// pseudo-terminal, runs the real binary as a script runs it, and looks at the device afterwards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "qdr450_canopen/action.hpp"
#include "qdr450_canopen/records.hpp"
#include "sim/qdr450_module.hpp"
#include "sim/slcan_adapter_sim.hpp"
#include "sim/tellurix_device.hpp"
#include "sim/virtual_bus.hpp"
#include "tellurix_can/action.hpp"
#include "tellurix_can/records.hpp"
#include "test_platform.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Outcome = peltagui::test::ProgramOutcome;
using Words = std::vector<std::uint32_t>;

// Record values travel as 32-bit words, so a float is compared by its bit pattern, not by its
// rounded number: 50.5f becomes 0x424A0000. An integer variable goes into the word as it is and
// must not pass through here.
std::uint32_t f32(float value) { return std::bit_cast<std::uint32_t>(value); }

// Searches a variable table from the front and returns the index of the name, which is also the
// variable's index in the vectors that config_values() and factory_values() give. An unknown name
// marks the test as failed but does not stop it: the caller carries on with index 0, so later
// mismatches may only follow from this one.
template <typename Table>
std::size_t address_of(const Table& table, std::string_view name) {
  for (std::size_t a = 0; a < table.size(); ++a)
    if (table[a].name == name) return a;
  ADD_FAILURE() << "no variable " << name;
  return 0;
}

// A directory of its own for each test, removed afterwards.
class TestDir {
 public:
  // Must be built inside a running test, because current_test_info() is null outside one. The
  // process id keeps parallel runs of the binary apart and the test name separates tests within a
  // run. Two objects in one test would share a single directory.
  TestDir()
      : path_(fs::temp_directory_path() /
              fmt::format("peltagui-cli-device-{}-{}", peltagui::test::process_id(),
                          ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    // Clears what an aborted earlier run with the same process id and test name may have left, so
    // that a check for an absent file starts from an empty directory.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TestDir() { fs::remove_all(path_); }
  // A copy would name the same directory, and the first of the two to be destroyed would delete it
  // under the other.
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  // Builds the path without creating anything, so it also serves for files the program is to write
  // and for files that must not exist.
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A missing file and malformed text both end in a parse exception, which GoogleTest reports as a
// failure of the running test.
nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

// Replaces an existing file. The temporary stream is closed at the end of the statement, so the
// text is complete on disk before the next program run reads it.
void write_json(const std::string& path, const nlohmann::json& json) { std::ofstream(path) << json.dump(2); }

// The adapter on its pseudo-terminal, attached to a bus the test's device is on.
class UsbDevice : public ::testing::Test {
 protected:
  // Runs after the derived fixture's device member has been constructed, so the device is already
  // on the bus when the adapter joins it. Without a pseudo-terminal the skip leaves SetUp here and
  // the test body does not run.
  void SetUp() override {
    auto adapter = sim::SlcanAdapterSim::start();
    if (!adapter) GTEST_SKIP() << "no pseudo-terminal: " << adapter.error().message();
    adapter_ = std::move(*adapter);
    adapter_->attach(bus_);
  }

  // The binary with the family, the device options, then `args`.
  Outcome cli(const std::string& family, std::vector<std::string> args, std::initializer_list<std::string> options) {
    // The order is family, command words, adapter, remaining options, for example: qdr450 action
    // start -a usb:<port> -b 500000 --node 0x20 --timeout 2000 --wait 20000. Every call starts a
    // new process, so whatever carries over from one call to the next lives in the simulated
    // device or in a file.
    std::vector<std::string> all{family};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"-a", "usb:" + adapter_->port_name()});
    all.insert(all.end(), options.begin(), options.end());
    return peltagui::test::run_program(PELTAGUI_CLI_PATH, all);
  }

  // Created by its initializer because the derived fixtures pass it to their device while they are
  // being constructed, before SetUp. It is declared ahead of the adapter, so the adapter is
  // destroyed first.
  std::shared_ptr<sim::VirtualBus> bus_ = std::make_shared<sim::VirtualBus>();
  std::unique_ptr<sim::SlcanAdapterSim> adapter_;
};

// ---- The single module ----------------------------------------------------------------------

class UsbModule : public UsbDevice {
 protected:
  Outcome qdr(std::vector<std::string> args) {
    // Node 0x20 is the address the simulated module answers at; a saved file shows it in decimal
    // as node_id 32.
    return cli("qdr450", std::move(args), {"-b", "500000", "--node", "0x20", "--timeout", "2000", "--wait", "20000"});
  }
  sim::Qdr450Module module_{bus_, {.noise = false}};
};

TEST_F(UsbModule, ActionsAndOutputsSendThePagesCommands) {
  using qdr450_canopen::Action;
  // The order of the rows matters, since the module keeps its state from one run to the next: the
  // converter commands stand between verification-on and verification-off. An output can be given
  // by name or by index: led1 is pin 2, debug_pin3 is pin 7, and a bare 0 is taken as the index.
  const struct {
    std::vector<std::string> args;
    Action sent;
  } cases[] = {
      {{"action", "start"}, {Action::DeviceStart{}}},
      {{"action", "stop"}, {Action::DeviceStop{}}},
      {{"action", "reset"}, {Action::ResetIsolated{}}},
      {{"action", "verification-on"}, {Action::ConverterEnable{}}},
      {{"action", "set-voltage", "48.5"}, {Action::SetVoltageSetpoint{48.5f}}},
      {{"action", "set-duty", "0.25"}, {Action::SetConverterDuty{0.25f}}},
      {{"action", "close-loop"}, {Action::CloseLoop{}}},
      {{"action", "converter-start-iloop"}, {Action::ConverterStartIloop{}}},
      {{"action", "converter-stop"}, {Action::ConverterStop{}}},
      {{"action", "verification-off"}, {Action::ConverterDisable{}}},
      {{"output", "led1", "on"}, {Action::ForcePin{2, true}}},
      {{"output", "debug_pin3", "off"}, {Action::ForcePin{7, false}}},
      {{"output", "0", "release"}, {Action::RemoveForce{0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto run = qdr(c.args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const auto actions = module_.actions();
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(actions.empty());
    // Compares the newest entry of the module's log with the encoding of the expected action, so a
    // wrong command and a wrong argument both show up.
    EXPECT_EQ(actions.back(), qdr450_canopen::encode(c.sent));
  }
  EXPECT_EQ(module_.device_state(), sim::Qdr450Module::DeviceState::Stop);  // verification ended

  // What the module refuses ends with exit 1 and the module's answer.
  const auto refused = qdr({"action", "converter-stop"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("CanOpen(SdoError { index: 12292, subindex: 0, reason: "
                                     "DataCannotBeTransferedPresentState })\n"));

  // Mistakes are usage errors, found before the bus is opened: nothing reaches the module.
  const auto sent = module_.actions().size();
  // The first entry spells out its type because the bare braces after it give the compiler nothing
  // to deduce the list's element type from. The rows cover an unknown action, a surplus argument,
  // a missing and a non-numeric value, an unknown pin name, an index past the last pin and an
  // unknown level.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"action", "explode"}, {"action", "start", "1"}, {"action", "set-voltage"},
        {"action", "set-voltage", "high"}, {"output", "led9", "on"}, {"output", "8", "on"}, {"output", "led1", "up"}}) {
    const auto run = qdr(args);
    EXPECT_EQ(run.exit_code, 2) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_FALSE(run.err.empty());
  }
  EXPECT_EQ(module_.actions().size(), sent);
}

TEST_F(UsbModule, CalibrationPrintsTheFactorAndOffsetTheModuleKept) {
  const auto& table = qdr450_canopen::factory_variables;
  const auto factor_at = address_of(table, "voutput_factor");
  // Reads the module anew at each call, so it has to be called after the run it is compared with.
  // The offset is the word right after the factor: the factor's word is reinterpreted as a float,
  // the offset's is read as a signed integer so that negative offsets print correctly.
  const auto printed = [&] {
    const auto values = module_.factory_values();
    return fmt::format("factor {}\noffset {}\n", std::bit_cast<float>(values[factor_at]),
                       static_cast<std::int32_t>(values[factor_at + 1]));
  };
  auto run = qdr({"calibrate", "v_output", "--zero"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, printed());
  EXPECT_NE(module_.factory_values()[factor_at + 1], 0u);  // the zero point moved the offset

  // Two points as two calls: the first keeps the factor, the second computes it.
  const auto before = module_.factory_values();
  // The factory values stay equal after this call, so the measured point is held elsewhere in the
  // module until the second one arrives.
  run = qdr({"calibrate", "v_output", "--point", "1", "--value", "20"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(module_.factory_values(), before);
  EXPECT_EQ(run.out, printed());
  // This is a new process, so the first point must have been remembered by the module. The call
  // also uses that point up, which is why the identical command further down is refused.
  run = qdr({"calibrate", "v_output", "--point", "2", "--value", "55"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(module_.factory_values()[factor_at], before[factor_at]);
  EXPECT_EQ(run.out, printed());

  // A second point without a first is refused by the module: exit 1, the error on standard error.
  run = qdr({"calibrate", "v_output", "--point", "2", "--value", "55"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("DataCannotBeTransferedPresentState"));
  EXPECT_EQ(run.out, "");

  // Usage errors, exit 2 rather than the module's exit 1: no mode given, --zero combined with
  // --value, a point other than 1 or 2, a point without its value, and a quantity that cannot be
  // calibrated.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"calibrate", "v_output"}, {"calibrate", "v_output", "--zero", "--value", "1"},
        {"calibrate", "v_output", "--point", "3", "--value", "1"}, {"calibrate", "v_output", "--point", "1"},
        {"calibrate", "i_output", "--zero"}}) {
    EXPECT_EQ(qdr(args).exit_code, 2) << fmt::format("{}", fmt::join(args, " "));
  }
}

TEST_F(UsbModule, SetWritesTheGivenValuesOrNothingWhenOneIsRefused) {
  const auto& config = qdr450_canopen::config_variables;
  // The whole record is copied and just the two set words are changed in it, so the comparison
  // also catches a write that disturbs some other variable.
  auto expected = module_.config_values();
  // Storing can_manual_id=40 does not move the module at once: the later runs still reach it at
  // node 0x20.
  auto run = qdr({"config", "set", "converter_setpoint_v=50.5", "can_manual_id=40"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  expected[address_of(config, "converter_setpoint_v")] = f32(50.5f);
  expected[address_of(config, "can_manual_id")] = 40;
  EXPECT_EQ(module_.config_values(), expected);
  EXPECT_EQ(run.out, "Wrote the configuration record\nconverter_setpoint_v = 50.5\ncan_manual_id = 40\n");

  // One value out of the module's limits, one it does not have, one of the wrong type: all listed,
  // nothing written.
  run = qdr({"config", "set", "converter_setpoint_v=52", "can_manual_id=200", "no_such=1", "kp_v_fb=fast"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "no_such: the configuration record has no such variable\n"
            "kp_v_fb: \"fast\" is no f32 value\n"
            "can_manual_id: 200 is outside 1 .. 127\n"
            "Nothing written\n");
  EXPECT_EQ(module_.config_values(), expected);

  // The factory record the same way.
  auto factory = module_.factory_values();
  run = qdr({"factory", "set", "variant=3"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  factory[address_of(qdr450_canopen::factory_variables, "variant")] = 3;
  EXPECT_EQ(module_.factory_values(), factory);
  // variant=4 would be fine alone; the comparison below still expects the 3 written before, so the
  // bad factor blocks the whole record.
  run = qdr({"factory", "set", "variant=4", "vinput_factor=0.5"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("vinput_factor: 0.5 is outside 0.2 .. 0.3"));
  EXPECT_EQ(module_.factory_values(), factory);

  // An assignment without "=" and an empty list of assignments are mistakes in the command line,
  // hence exit 2, whereas a refused value gives exit 1.
  EXPECT_EQ(qdr({"config", "set", "converter_setpoint_v"}).exit_code, 2);
  EXPECT_EQ(qdr({"config", "set"}).exit_code, 2);
}

TEST_F(UsbModule, SaveChangeRestoreGivesBackTheSavedRecords) {
  TestDir dir;
  const auto path = dir.file("module.json");
  auto run = qdr({"config", "save", path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // These snapshots come straight from the simulated module, not from the file, so the final
  // comparison does not depend on the program's own idea of what it saved.
  const auto saved_config = module_.config_values();
  const auto saved_factory = module_.factory_values();
  const auto file = read_json(path);
  EXPECT_EQ(file["format_version"], 1);
  EXPECT_EQ(file["device"]["family"], "qdr450");
  EXPECT_EQ(file["device"]["serial"], 450001);
  EXPECT_EQ(file["device"]["variant"], 2);
  EXPECT_EQ(file["device"]["node_id"], 32);
  EXPECT_EQ(file["device"]["firmware"], "QDR450|1.4.2|2024-05-17|release");
  EXPECT_EQ(file["config"].size(), qdr450_canopen::config_variables.size());
  // Values are stored in the file as plain numbers of their own type, not as raw words: a float
  // appears as 54.0 and a negative integer as -1000.
  EXPECT_EQ(file["config"]["converter_setpoint_v"], 54.0);
  EXPECT_EQ(file["factory"]["temp_rad_offset"], -1000);

  // Both records are changed, so the three restores below can be told apart: the dry run leaves
  // both changed, the plain restore brings back one, and --factory brings back the other.
  ASSERT_EQ(qdr({"config", "set", "converter_setpoint_v=45", "functionalities=5"}).exit_code, 0);
  ASSERT_EQ(qdr({"factory", "set", "variant=7", "vinput_offset=-20"}).exit_code, 0);
  ASSERT_NE(module_.config_values(), saved_config);

  // --dry-run shows the differences and writes nothing.
  run = qdr({"config", "restore", path, "--factory", "--dry-run"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The left side is the value in the device and the right side the one in the file, so 45 -> 54
  // describes what a real restore would do.
  EXPECT_THAT(run.out, HasSubstr("configuration converter_setpoint_v: 45 -> 54\n"));
  EXPECT_THAT(run.out, HasSubstr("configuration functionalities: 5 -> 0\n"));
  EXPECT_THAT(run.out, HasSubstr("factory vinput_offset: -20 -> 0\n"));
  EXPECT_THAT(run.out, HasSubstr("Dry run: nothing written\n"));
  EXPECT_NE(module_.config_values(), saved_config);
  EXPECT_NE(module_.factory_values(), saved_factory);

  // Without --factory only the configuration comes back.
  run = qdr({"config", "restore", path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(module_.config_values(), saved_config);
  EXPECT_NE(module_.factory_values(), saved_factory);
  EXPECT_THAT(run.out, HasSubstr("Factory record not written (--factory writes it)\n"));

  // The configuration already matches the file after the previous run, so this run must skip it
  // and write just the factory record. Swapping the two restores would break the "unchanged"
  // expectation.
  run = qdr({"config", "restore", path, "--factory"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(module_.config_values(), saved_config);
  EXPECT_EQ(module_.factory_values(), saved_factory);
  EXPECT_THAT(run.out, HasSubstr("The configuration record is unchanged: nothing written\n"));
  EXPECT_THAT(run.out, HasSubstr("Wrote the factory record\n"));
}

TEST_F(UsbModule, RestoreRefusesWhatItCannotWriteAndWritesNothing) {
  TestDir dir;
  const auto path = dir.file("module.json");
  ASSERT_EQ(qdr({"config", "save", path}).exit_code, 0);
  const auto config = module_.config_values();
  const auto factory = module_.factory_values();
  const auto saved = read_json(path);

  // A file of the other family.
  auto other = saved;
  // Nothing but the family label is altered; the records themselves still fit this module, so the
  // refusal has to come from the label.
  other["device"]["family"] = "tellurix";
  write_json(dir.file("other.json"), other);
  auto run = qdr({"config", "restore", dir.file("other.json"), "--factory"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("holds the records of a tellurix device, not of a qdr450: nothing written"));

  // A configuration value fine and a factory value outside the limits: neither record is written.
  auto outside = saved;
  // 50.0 is within the limits and differs from the module's 54. If the configuration were written
  // before the factory record had been checked, the comparison at the end of the test would show
  // it.
  outside["config"]["converter_setpoint_v"] = 50.0;
  outside["factory"]["vinput_offset"] = 500;
  write_json(dir.file("outside.json"), outside);
  run = qdr({"config", "restore", dir.file("outside.json"), "--factory"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("vinput_offset: 500 is outside -200 .. 200"));

  // Not a records file, and a file that is not there.
  std::ofstream(dir.file("broken.json")) << "{\"format\": \"peltagui-records\", ";
  EXPECT_EQ(qdr({"config", "restore", dir.file("broken.json")}).exit_code, 1);
  EXPECT_EQ(qdr({"config", "restore", dir.file("absent.json")}).exit_code, 1);

  // One check after all four refused restores is enough, because a write by any of them would
  // still be visible here.
  EXPECT_EQ(module_.config_values(), config);
  EXPECT_EQ(module_.factory_values(), factory);
}

TEST_F(UsbModule, AFileOfAnotherModuleKeepsThisModulesSerialAndTolerantNames) {
  TestDir dir;
  const auto path = dir.file("old-module.json");
  ASSERT_EQ(qdr({"config", "save", path}).exit_code, 0);
  // The file of a replaced module: another serial, other calibrations, a variable of a newer
  // firmware, and one variable missing.
  auto file = read_json(path);
  // The serial number stands in two places, the device header and the factory record. Both are
  // changed, so the file is consistent in itself and differs from the module's 450001.
  file["device"]["serial"] = 450777;
  file["factory"]["serial_number"] = 450777;
  file["factory"]["vinput_offset"] = 15;
  file["config"]["droop_rv_gain"] = 0.5;
  file["config"]["fan_curve"] = 3;
  file["config"].erase("can_pdo_func");
  write_json(path, file);
  const auto factory_before = module_.factory_values();
  const auto& factory_table = qdr450_canopen::factory_variables;

  auto run = qdr({"config", "restore", path});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("The file is of serial 450777, the device has serial 450001: factory record not "
                                 "written (--factory writes it)\n"));
  EXPECT_THAT(run.out, HasSubstr("Unknown configuration variable fan_curve in the file: not written\n"));
  EXPECT_THAT(run.out, HasSubstr("The file has no configuration variable can_pdo_func: the device keeps its value\n"));
  // The unknown and the missing variable are reported but do not stop the restore: the other
  // values of the configuration are still written.
  EXPECT_EQ(module_.config_values()[address_of(qdr450_canopen::config_variables, "droop_rv_gain")], f32(0.5f));
  EXPECT_EQ(module_.factory_values(), factory_before);

  // With --factory the calibrations come over; the serial number stays this module's.
  run = qdr({"config", "restore", path, "--factory"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("the device keeps its serial number"));
  const auto factory = module_.factory_values();
  // Words of the same record are treated differently: the offset 15 is taken from the file, while
  // the serial number is held at the module's own value.
  EXPECT_EQ(factory[address_of(factory_table, "serial_number")], 450001u);
  EXPECT_EQ(factory[address_of(factory_table, "vinput_offset")], 15u);
}

TEST_F(UsbModule, ASerialNumberTheModuleDoesNotReportComesFromItsFactoryRecord) {
  // Reading object 0x2001 now ends in an SDO abort. The replaced answer stays with the simulated
  // module, so it applies to the save and to the restore alike.
  module_.answer_with(0x2001, 0, tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::ObjectNotExists)));
  TestDir dir;
  const auto path = dir.file("module.json");
  ASSERT_EQ(qdr({"config", "save", path}).exit_code, 0);
  auto file = read_json(path);
  // The program falls back on serial_number of the factory record, so the file still carries a
  // serial that a later restore can compare.
  EXPECT_EQ(file["device"]["serial"], 450001);

  // The file of another module: its factory record comes over, this module's serial number stays.
  file["device"]["serial"] = 450777;
  file["factory"]["serial_number"] = 450777;
  write_json(path, file);
  const auto run = qdr({"config", "restore", path, "--factory"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("The file is of serial 450777, the device has serial 450001: the device keeps its "
                                 "serial number\n"));
  EXPECT_EQ(module_.factory_values()[address_of(qdr450_canopen::factory_variables, "serial_number")], 450001u);
}

TEST_F(UsbModule, ARecordTheModuleDoesNotGiveIsNeitherPrintedNorSavedNorWritten) {
  // Makes every read of the configuration record fail. Setting a value and restoring a file depend
  // on that read too, since both compare or complete what the device already holds, so all four
  // commands must stop with the same message.
  module_.answer_with(0x3001, 1, tl::unexpected(canopen::AbortCode(canopen::AbortCode::Kind::GeneralError)));
  TestDir dir;
  const auto config = module_.config_values();
  const std::vector<std::string> cases[] = {
      {"config"}, {"config", "save", dir.file("module.json")}, {"config", "set", "can_manual_id=40"},
      {"config", "restore", dir.file("other.json")}};
  // Written by hand because a save cannot succeed while the record is unreadable. The family and
  // serial match this module, which leaves the failed read as the reason for the refusal.
  std::ofstream(dir.file("other.json")) << R"({"format": "peltagui-records", "format_version": 1,
      "device": {"family": "qdr450", "serial": 450001}, "config": {"can_manual_id": 40}})";
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const auto run = qdr(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("The configuration record could not be read from the device\n"));
    EXPECT_EQ(run.out, "");
  }
  // The failed save must not leave an empty or partial file behind that could later be taken for a
  // backup.
  EXPECT_FALSE(fs::exists(dir.file("module.json")));
  EXPECT_EQ(module_.config_values(), config);
  // The factory record, which the module gives, is written as usual.
  const auto set = qdr({"factory", "set", "variant=3"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  // Index 1 is the place of variant in the factory record.
  EXPECT_EQ(module_.factory_values()[1], 3u);
}

TEST_F(UsbModule, WhatTheModuleRefusesItselfIsListedByName) {
  // The module gives no limits (each entry's flag byte 0), so the command cannot check them: the
  // module's own check refuses the write and lists the variable.
  const sim::Bytes no_limits(qdr450_canopen::ConfigRecord::size * 5, 0);
  // The limits come from two subindexes, 2 and 3, and both are replaced; otherwise the program
  // could still find a bound to check against.
  module_.answer_with(0x3001, 2, no_limits);
  module_.answer_with(0x3001, 3, no_limits);
  const auto config = module_.config_values();
  // The earlier test shows 200 being stopped by the program at 1 .. 127. Here the value goes out
  // to the module, which turns down the record as a whole, so the acceptable 50 is not stored
  // either.
  const auto run = qdr({"config", "set", "can_manual_id=200", "converter_setpoint_v=50"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("The device refused the configuration record: can_manual_id\n"));
  EXPECT_EQ(module_.config_values(), config);
}

// ---- The second family ------------------------------------------------------------------------

class UsbTellurix : public UsbDevice {
 protected:
  Outcome tx(std::vector<std::string> args) {
    // This family runs at its own bit rate and node, and takes the default for --timeout.
    return cli("tellurix", std::move(args), {"-b", "250000", "--node", "0x30", "--wait", "20000"});
  }
  sim::TellurixDeviceSim device_{bus_, {.noise = false}};
};

TEST_F(UsbTellurix, ActionsOutputsAndTheVerificationUnlock) {
  using tellurix_can::Action;
  using tellurix_can::OutputPin;
  // Pin names are accepted in either case, as SD_FWD and alarm show, and an index works too: 1 is
  // DisFwd. The row with stop comes last because the state check after the loop expects the device
  // to be stopped.
  const struct {
    std::vector<std::string> args;
    Action sent;
  } cases[] = {
      {{"action", "start"}, {Action::DeviceStart{}}},
      {{"action", "temporal-stop"}, {Action::DeviceTemporalStop{}}},
      {{"action", "verification-off"}, {Action::DisableVerification{}}},
      {{"action", "set-current", "1200"}, {Action::SetCurrent{1200}}},
      {{"action", "set-voltage", "48000"}, {Action::SetVoltage{48000}}},
      {{"action", "fan-speed", "62.5"}, {Action::SetFanSpeed{62.5f}}},
      {{"output", "SD_FWD", "on"}, {Action::ForcePin{OutputPin::SdFwd, true}}},
      {{"output", "alarm", "off"}, {Action::ForcePin{OutputPin::Alarm, false}}},
      {{"output", "1", "release"}, {Action::RemoveForce{OutputPin::DisFwd}}},
      {{"action", "stop"}, {Action::DeviceStop{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto run = tx(c.args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto actions = device_.actions();
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back(), tellurix_can::encode(c.sent));
  }
  EXPECT_EQ(device_.state(), sim::TellurixDeviceSim::State::Stop);

  // Checked before the command as well, so that the unlock seen afterwards can only come from
  // verification-on and not from a row of the table.
  EXPECT_FALSE(device_.verification_unlocked());
  const auto run = tx({"action", "verification-on"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(device_.verification_unlocked());

  // reset and led1 are valid for the other family but not here. A current is a whole number, so
  // 1.5 is refused, whereas fan-speed accepted 62.5 above.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"action", "reset"}, {"action", "set-current", "1.5"}, {"action", "fan-speed"},
        {"action", "verification-on", "1"}, {"output", "3", "on"}, {"output", "led1", "on"}}) {
    EXPECT_EQ(tx(args).exit_code, 2) << fmt::format("{}", fmt::join(args, " "));
  }
  // calibrate is the single module's.
  EXPECT_EQ(tx({"calibrate", "v_output", "--zero"}).exit_code, 2);
}

TEST_F(UsbTellurix, SetSaveChangeRestore) {
  const auto& config = tellurix_can::config_variables;
  TestDir dir;
  const auto path = dir.file("tellurix.json");
  ASSERT_EQ(tx({"config", "save", path}).exit_code, 0);
  const auto saved_config = device_.config_values();
  const auto saved_factory = device_.factory_values();
  EXPECT_EQ(read_json(path)["device"]["family"], "tellurix");
  EXPECT_EQ(read_json(path)["device"]["serial"], 510001);

  // The new value is derived from the present one, so it differs from the saved record whatever
  // the simulated device starts with.
  auto run = tx({"config", "set", "fan_freq=" + std::to_string(saved_config[address_of(config, "fan_freq")] + 1)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  run = tx({"factory", "set", "variant=9"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(device_.factory_values()[1], 9u);
  EXPECT_NE(device_.config_values(), saved_config);

  // Out of limits: nothing written.
  const auto changed = device_.config_values();
  run = tx({"config", "set", "canopen_id=0", "fan_freq=1"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("canopen_id: 0 is outside"));
  EXPECT_EQ(device_.config_values(), changed);

  run = tx({"config", "restore", path, "--dry-run", "--factory"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("factory variant: 9 -> 1\n"));
  EXPECT_EQ(device_.config_values(), changed);

  run = tx({"config", "restore", path, "--factory"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(device_.config_values(), saved_config);
  EXPECT_EQ(device_.factory_values(), saved_factory);

  // A file of the single module is refused.
  auto other = read_json(path);
  // The mirror image of the single module's test: the records still belong to this device and just
  // the label is changed.
  other["device"]["family"] = "qdr450";
  write_json(dir.file("module.json"), other);
  run = tx({"config", "restore", dir.file("module.json")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("holds the records of a qdr450 device, not of a tellurix"));
}

TEST(TellurixFlash, TakesTheBuiltInImageAsTheSingleModuleDoes) {
  // Uses the simulated device inside the program itself, so this test needs neither the fixture
  // nor a pseudo-terminal and is not skipped where none exists.
  const auto run = peltagui::test::run_program(PELTAGUI_CLI_PATH, {"tellurix", "flash", "--builtin", "-a", "sim:tellurix", "--timeout", "3000"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Just the beginning and the end of the progress are fixed; the percentages in between may vary
  // with the size of the image.
  EXPECT_TRUE(run.out.starts_with("Erasing\nSending(0)\n")) << run.out;
  EXPECT_TRUE(run.out.ends_with("Sending(100)\nChecking\nEnd\n")) << run.out;
  // The two image sources exclude each other. That is a usage error, so image.hex does not have to
  // exist for this check.
  const auto both = peltagui::test::run_program(
      PELTAGUI_CLI_PATH, {"tellurix", "flash", "--builtin", "--file", "image.hex", "-a", "sim:tellurix"});
  EXPECT_EQ(both.exit_code, 2);
}

}  // namespace
