// `peltagui-cli qdr450 ...` against the simulated module's bus, run as a script runs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binary_parser/hex_parser.hpp"
#include "firmware/images.hpp"
#include "process.hpp"
#include "run_cli.hpp"
#include "test_platform.hpp"

namespace {

using Run = peltagui::test::ProgramOutcome;
using peltagui::test::lines;
using peltagui::test::run_cli;

// Keys in document order, which ordered_json keeps; the comparisons below therefore also fix the
// order in which the program prints its fields.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(Qdr450Cli, StatusFindsTheModuleAndPrintsItsMeasures) {
  // No --node is given, yet the reading below reports canopen_id 32, the same node that the config
  // test names as 0x20.
  const auto run = run_cli("qdr450 status --adapter sim:module --timeout 2000");
  // Fatal, because parsing the output of a failed run as JSON would throw and hide the error text.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto json = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(keys(json), (std::vector<std::string>{"meas", "control", "additional", "inmediate", "raw"}));
  EXPECT_EQ(keys(json["meas"]),
            (std::vector<std::string>{"in_pins", "out_pins", "v_input", "v_output", "i_input", "i_sallenkey",
                                      "i_output", "t_rad", "t_cab", "state", "state_converter"}));
  EXPECT_EQ(json["meas"]["state"], "Stop");
  EXPECT_EQ(json["meas"]["out_pins"]["led1"], "Off");
  // A lower bound only, so the test does not depend on the exact simulated voltage.
  EXPECT_GT(json["meas"]["v_input"].get<double>(), 350.0);
  EXPECT_EQ(json["additional"]["canopen_id"], 32);
  EXPECT_EQ(json["additional"]["rack_position"], 1);
}

TEST(Qdr450Cli, ConfigPrintsBothRecordsWithTheirLimits) {
  const auto run = run_cli("qdr450 config -a sim:module -b 250000 --node 0x20 --timeout 2000");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto json = nlohmann::ordered_json::parse(run.out);
  // The sizes are asserted before elements 32 and 13 are read: indexing a const JSON array past
  // its end is undefined.
  ASSERT_EQ(json["config"].size(), 33u);
  ASSERT_EQ(json["factory"].size(), 14u);
  // Comparing the dumped text checks key order and number form together; 54.0 must stay a
  // floating-point value, not become 54.
  EXPECT_EQ(json["config"][0].dump(),
            R"({"name":"converter_setpoint_v","value":54.0,"default":54.0,"minimum":40.0,"maximum":60.0})");
  // A missing upper limit is printed as null, so the key is still present.
  EXPECT_TRUE(json["config"][32]["maximum"].is_null());
  EXPECT_EQ(json["factory"][13]["name"], "temp_rad_offset");
  EXPECT_EQ(json["factory"][13]["value"], -1000);
}

TEST(Qdr450Cli, ClearErrorsForAbsentOrForeignNodes) {
  // The generic demo node is no module.
  auto run = run_cli("qdr450 status -a sim --node 5 --timeout 2000");
  // Exit code 1 stands for a command that was understood but failed, 2 for a wrong command line.
  // On failure standard output stays empty, so a script reading it gets no partial JSON.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "DeviceIsNotQDR(\"PeltaGUI demo node\")\n");
  EXPECT_EQ(run.out, "");
  // Nobody at node 33: no complete reading within the wait.
  run = run_cli("qdr450 status -a sim:module --node 33 --wait 300");
  EXPECT_EQ(run.exit_code, 1);
  // Searches for the message instead of comparing the whole of standard error, so other text may
  // surround it.
  EXPECT_NE(run.err.find("The module at node 33 gave no complete reading within 300 ms"), std::string::npos) << run.err;
  // Usage mistakes.
  EXPECT_EQ(run_cli("qdr450 status -a sim:module --node 128").exit_code, 2);
  // A wait that is not a number and a timeout of zero are both usage errors, as are a missing
  // adapter and a missing subcommand.
  EXPECT_EQ(run_cli("qdr450 status -a sim:module --wait soon").exit_code, 2);
  EXPECT_EQ(run_cli("qdr450 status -a sim:module --timeout 0").exit_code, 2);
  EXPECT_EQ(run_cli("qdr450 status").exit_code, 2);
  EXPECT_EQ(run_cli("qdr450").exit_code, 2);
}


// A small image with its descriptor and the version string `version`, saved as `path`.
void save_image(const std::filesystem::path& path, std::uint32_t last, const std::string& version) {
  binary_parser::HexImage image;
  // 3000 bytes from 0x08002000 end at 0x08002BB7. Passing that address as `last` only replaces the
  // final byte; a higher one puts data beyond the length the descriptor states.
  image.write(0x08002000, std::vector<std::uint8_t>(3000, 0x5A));
  image.write(last, std::vector<std::uint8_t>{0x01});
  // Must follow both writes above: the checksum covers the 3000 bytes as they finally stand,
  // including a final byte replaced through `last`.
  const auto descriptor = firmware::encode({0x08002000, 3000, image.crc32(0x08002000, 3000)});
  image.write(firmware::descriptor_address, descriptor);
  std::vector<std::uint8_t> text(version.begin(), version.end());
  // The version text is stored with a terminating zero.
  text.push_back(0);
  image.write(firmware::version_block_address, text);
  ASSERT_TRUE(image.save_hex(path));
}

TEST(Qdr450Cli, FlashPrintsEveryStateAndEndsWithTheOutcome) {
  // The process id keeps the directories of test runs going on at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("peltagui-cli-qdr450-{}", peltagui::test::process_id());
  std::filesystem::create_directories(dir);
  // The demo module runs an older firmware than the built-in image.
  const std::string running = "QDR450|1.4.1|2024-03-02|g5d1e7a2-release";
  // Carries exactly the version the simulated module reports, which is what makes the update
  // unnecessary.
  save_image(dir / "same.hex", 0x08002BB7, running);
  save_image(dir / "high.hex", 0x08041201, "QDR450|1.5.0|2024-07-01|cli");
  save_image(dir / "gap.hex", 0x0803D000, "QDR450|1.5.0|2024-07-01|cli");
  {
    // Holds a version text but neither application bytes nor a descriptor.
    binary_parser::HexImage version_only;
    const std::string text = "QDR450|1.5.0|2024-07-01|cli";
    version_only.write(firmware::version_block_address, std::vector<std::uint8_t>(text.begin(), text.end()));
    ASSERT_TRUE(version_only.save_hex(dir / "version-only.hex"));
  }
  // The record's bytes before the checksum add up to 0x18, so the right checksum would be E8; E9
  // is off by one. The temporary stream closes at the end of the statement, so the file is
  // complete before the program reads it.
  std::ofstream(dir / "bad.hex") << ":0400000A01020304E9\n";

  const auto builtin = run_cli("qdr450 flash --adapter sim:module --timeout 2000 --builtin");
  ASSERT_EQ(builtin.exit_code, 0) << builtin.err;
  const auto states = lines(builtin.out);
  // Erasing, Sending(0), one line for each of 59 pages, then Checking and End: 63 lines. Fatal,
  // since indices up to 62 are read below.
  ASSERT_EQ(states.size(), 1 + 1 + 59 + 2U) << builtin.out;  // one Sending per page
  EXPECT_EQ(states[0], "Erasing");
  EXPECT_EQ(states[1], "Sending(0)");
  // Sending(0) is at index 1, so index 30 follows page 29: 29 / 59 * 100 = 49.152542.
  EXPECT_EQ(states[30], "Sending(49.152542)");
  EXPECT_EQ(states[60], "Sending(100)");
  EXPECT_EQ(states[61], "Checking");
  EXPECT_EQ(states[62], "End");

  // `out` is compared exactly, `err` only as the ending of standard error. An image that fails
  // while being read prints no state at all, while one refused later prints a Failed line as well
  // as the error.
  const struct {
    const char* name;
    std::string arguments;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"same version", "--file " + (dir / "same.hex").string(), 0, "Update is not needed\n", ""},
      // Refused images: no erase, the reason on standard error.
      {"out of range", "--file " + (dir / "high.hex").string(), 1,
       "Failed(\"UpdateError(\\\"Hex values are out of range\\\")\")\n",
       "UpdateError(\"Hex values are out of range\")\n"},
      {"data the boot loader would not take", "--file " + (dir / "gap.hex").string(), 1,
       "Failed(\"UpdateError(\\\"Image data at 0x0803D000 is not written\\\")\")\n",
       "UpdateError(\"Image data at 0x0803D000 is not written\")\n"},
      {"no application data", "--file " + (dir / "version-only.hex").string(), 1,
       "Failed(\"UpdateError(\\\"No application data in the image\\\")\")\n",
       "UpdateError(\"No application data in the image\")\n"},
      {"not Intel HEX", "--file " + (dir / "bad.hex").string(), 1, "",
       "UpdateError(\"Invalid file BinaryParserError { kind: \\\"parsing\\\", message: \\\"In line 0 Checksum "
       "error\\\" }\")\n"},
      {"no image named", "", 2, "", ""},
      {"two images named", "--builtin --file " + (dir / "same.hex").string(), 2, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case meets the module with its initial firmware: the built-in image was flashed above,
    // yet "same.hex" with version 1.4.1 still counts as the running version.
    const auto run = run_cli("qdr450 flash --adapter sim:module --timeout 2000 " + c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 2) continue;  // the parser's own words
    EXPECT_EQ(run.out, c.out);
    // The error is the last line (log lines at warning level and above come before it).
    EXPECT_TRUE(run.err.ends_with(c.err)) << run.err;
    // Every string ends with the empty string, so the check above proves nothing for a successful
    // run; this one requires standard error to be empty.
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A CSV file's lines, split into cells.
std::vector<std::vector<std::string>> csv_cells(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> out;
  // A file that cannot be opened gives an empty result, which the callers' checks on the row count
  // catch.
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    // Reading up to each comma yields no cell after a trailing one: "a,b," gives only "a" and "b".
    // The empty last cell is added here so that the row keeps its full width.
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    out.push_back(std::move(cells));
  }
  return out;
}

// `status --csv FILE --follow`: a header of every numeric measure (states and pins are not
// numbers), then a row per poll with ISO-8601 time stamps, until the row count or a Ctrl-C ends
// it; both families through the same writer.
TEST(StatusCsv, FollowWritesARowPerPollUntilStopped) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("peltagui-cli-csv-{}", peltagui::test::process_id());
  std::filesystem::create_directories(dir);
  const auto path = (dir / "module.csv").string();
  // With --rows the run ends by itself after 12 polls; no interruption is needed.
  auto run = run_cli("qdr450 status --adapter sim:module --timeout 2000 --csv " + path + " --follow --rows 12");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // With --csv the readings go to the file alone.
  EXPECT_EQ(run.out, "");
  auto cells = csv_cells(path);
  ASSERT_EQ(cells.size(), 1 + 12U);
  const auto& header = cells[0];
  EXPECT_EQ(header[0], "time");
  // Gives header.size() for a key that is not there, so "less than" below means present and
  // "equal" means absent.
  const auto column = [&](std::string_view key) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), key) - header.begin());
  };
  for (const char* key : {"meas/v_input", "meas/v_output", "meas/t_rad", "control/vloop_ref", "raw/raw_v_input",
                          "inmediate/inm_t_cab", "additional/rack_position"})
    EXPECT_LT(column(key), header.size()) << key;
  for (const char* key : {"meas/state", "meas/in_pins", "meas/out_pins"}) EXPECT_EQ(column(key), header.size()) << key;
  std::string previous;
  for (std::size_t r = 1; r < cells.size(); ++r) {
    // Fatal, because the cells of this row are read by header position below.
    ASSERT_EQ(cells[r].size(), header.size()) << r;
    const auto& time = cells[r][0];
    ASSERT_EQ(time.size(), 24U) << time;  // 2024-03-01T14:05:09.123Z
    // Picks out the separators at their fixed positions. The leading empty string makes this a
    // concatenation; adding the characters alone would sum their codes.
    EXPECT_EQ(std::string() + time[4] + time[7] + time[10] + time[13] + time[16] + time[19] + time[23], "--T::.Z") << time;
    // Time stamps of fixed width sort as text in the same order as in time. The comparison is
    // strict, so two rows may not share a millisecond.
    EXPECT_GT(time, previous) << "a row per poll, in time order";
    previous = time;
    EXPECT_GT(std::stod(cells[r][column("meas/v_input")]), 350.0) << r << " read every poll";
  }
  std::size_t with_additional = 0;
  // Cells stay empty in polls that did not read their group, so counting filled cells counts the
  // reads. Every fourth of 12 polls gives 3, and the bounds 2 and 5 leave some room around that.
  for (std::size_t r = 1; r < cells.size(); ++r) with_additional += !cells[r][column("additional/rack_position")].empty();
  EXPECT_GE(with_additional, 2U) << "every fourth poll";
  EXPECT_LE(with_additional, 5U) << "not every poll";

  // Ctrl-C ends it with the rows written so far, each whole.
  const auto tellurix_path = (dir / "tellurix.csv").string();
  // No --rows here, so the run has no end of its own. Exit code 0 below shows that stopping it
  // this way counts as a normal end.
  run = peltagui::test::run_program(PELTAGUI_CLI_PATH,
                                    {"tellurix", "status", "-a", "sim:tellurix", "--csv", tellurix_path, "--follow"}, {},
                                    std::chrono::seconds(60), std::chrono::milliseconds(4000));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  cells = csv_cells(tellurix_path);
  // How many rows fit before the stop depends on timing, hence only a minimum.
  ASSERT_GE(cells.size(), 2U) << "the header and the first pass at least";
  EXPECT_EQ(cells[0][0], "time");
  EXPECT_NE(std::find(cells[0].begin(), cells[0].end(), "meas/vout"), cells[0].end());
  EXPECT_NE(std::find(cells[0].begin(), cells[0].end(), "adc/raw_vout"), cells[0].end());
  // A row cut short by the stop would have fewer cells than the header.
  for (std::size_t r = 1; r < cells.size(); ++r) EXPECT_EQ(cells[r].size(), cells[0].size()) << r;

  // Usage mistakes say so before anything is opened.
  EXPECT_EQ(run_cli("qdr450 status -a sim:module --follow").exit_code, 2);
  EXPECT_EQ(run_cli("qdr450 status -a sim:module --csv " + path + " --rows 3").exit_code, 2);
  EXPECT_EQ(run_cli("tellurix status -a sim:tellurix --csv " + path + " --follow --rows none").exit_code, 2);
  // A file that cannot be written.
  run = run_cli("qdr450 status -a sim:module --timeout 2000 --csv " + (dir / "missing" / "x.csv").string());
  // The directory "missing" was never created, and the program does not create it. The command
  // line itself is valid, so this is exit code 1, not 2.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Cannot open"), std::string::npos) << run.err;
  std::filesystem::remove_all(dir);
}

}  // namespace
