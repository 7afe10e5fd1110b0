// `peltagui-cli rack ...` against the simulated rack, run as a script runs it.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "run_cli.hpp"
#include "test_platform.hpp"

namespace {

using Run = peltagui::test::ProgramOutcome;
using peltagui::test::lines;
using peltagui::test::run_cli;

// What every command here is given: the ten modules of the demo rack are waited for (not a fixed
// listening time), with bounds and SDO time-outs that hold on a loaded machine.
const std::string found = "--modules 10 --seconds 120 --wait 120000 --timeout 3000";

// The demo rack: ten modules at node ids 32 to 41 with their positions, and a meter that is no
// module (not listed).
TEST(RackCli, ListPrintsEveryModuleWithPositionSerialAndFirmware) {
  // Both the adapter and the shared wait options come in one string, which run_cli splits at
  // spaces.
  const auto run = run_cli("rack list --adapter sim:rack " + found);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto got = lines(run.out);
  const int positions[] = {1, 2, 3, 4, 6, 7, 8, 9, 10, 12};
  // Has to hold before the loop, which indexes positions by output line; an extra line, such as
  // one for the meter, stops the test here.
  ASSERT_EQ(got.size(), std::size(positions)) << run.out;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Node ids and serials run without a gap while positions 5 and 11 are left out, so the two
    // cannot be derived from each other: at i = 4 the line must read node 36, position 6, serial
    // 450005. Comparing by index also fixes the order of the listing.
    EXPECT_EQ(got[i], "node " + std::to_string(32 + i) + " position " + std::to_string(positions[i]) + " serial " +
                          std::to_string(450001 + i) + " firmware QDR450|1.4.2|2024-05-17|release")
        << i;
  }
}

TEST(RackCli, FlashWithAFileThatDoesNotParseFailsEveryModule) {
  // The process id keeps test processes that run at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("rack_cli_" + std::to_string(peltagui::test::process_id()) + ".hex");
  {
    // The inner block closes the stream, so the record is on disk before the CLI process opens the
    // file.
    std::ofstream file(path);
    // The record's bytes add up to 0x0E, so the matching checksum would be 0xF2; everything else
    // about the line is well formed.
    file << ":0400000001020304F3\n";  // wrong checksum
  }
  const auto run = run_cli("rack flash -a sim:rack " + found + " --file " + path.string());
  std::filesystem::remove(path);
  // A file that exists but does not parse is a failed run (1), not a usage error (2) as a missing
  // --file is.
  EXPECT_EQ(run.exit_code, 1);
  // The alternation covers exactly the node ids 32 to 41, and regex_match needs the whole line to
  // fit.
  const std::regex failed(R"(node (3[2-9]|4[01]): UpdateError\("Invalid file .*"\))");
  std::size_t count = 0;
  // Lines of any other form on stderr are passed over; only the per-module errors count.
  for (const auto& line : lines(run.err)) count += std::regex_match(line, failed) ? 1U : 0U;
  EXPECT_EQ(count, 10U) << run.err;
}

TEST(RackCli, StatusIsOneDocumentWithEveryModulesMeasuresAndStates) {
  const auto run = run_cli("rack status -a sim:rack " + found);
  // A failed run stops here with its stderr, rather than in the parser, which throws on text that
  // is not JSON.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Parsing the whole of stdout also proves that nothing but the one document is printed there,
  // since parse refuses trailing text.
  const auto json = nlohmann::json::parse(run.out);
  const auto& modules = json["modules"];
  ASSERT_EQ(modules.size(), 10U) << run.out;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& module = modules[i];
    EXPECT_EQ(module["node_id"], 32 + i);
    EXPECT_EQ(module["serial"], 450001 + i);
    EXPECT_EQ(module["firmware"], "QDR450|1.4.2|2024-05-17|release");
    EXPECT_TRUE(module["alarms"].is_array());
    EXPECT_EQ(module["measures"]["meas"]["state"], "Stop");
    EXPECT_TRUE(module["measures"]["meas"]["state_converter"].is_string());
    EXPECT_TRUE(module["measures"]["meas"]["v_input"].is_number());
    // The id the module reports among its measures has to agree with the node id it was found at.
    EXPECT_EQ(module["measures"]["additional"]["canopen_id"], 32 + i);
  }
}

TEST(RackCli, ConfigSaveWritesOneFilePerModuleNamedBySerial) {
  // Neither "backups" nor its parent exists when the command starts, so the save has to create
  // both levels.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("rack_cli_save_" + std::to_string(peltagui::test::process_id())) / "backups";
  // Files left by an earlier process with the same id would otherwise be counted by the directory
  // check below.
  std::filesystem::remove_all(dir.parent_path());
  const auto run = run_cli("rack config save " + dir.string() + " -a sim:rack " + found);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (std::uint32_t serial = 450001; serial <= 450010; ++serial) {
    SCOPED_TRACE(serial);
    std::ifstream in(dir / (std::to_string(serial) + ".json"));
    // Stops at the first missing file, whose serial the trace names, before the parser is given a
    // stream that did not open.
    ASSERT_TRUE(in);
    const auto file = nlohmann::json::parse(in);
    EXPECT_EQ(file["device"]["family"], "qdr450");
    EXPECT_EQ(file["device"]["serial"], serial);
    // The serial's offset from the first module gives the node id: 450010 belongs to node 41.
    EXPECT_EQ(file["device"]["node_id"], 32 + (serial - 450001));
    EXPECT_EQ(file["factory"]["serial_number"], serial);
    EXPECT_EQ(file["config"].size(), 33U);
  }
  // The loop proves that the ten expected files exist; this count proves that there is nothing
  // beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 10);

  // A directory that cannot be made (a file is in its place) fails before the bus is heard.
  std::ofstream(dir.parent_path() / "taken") << "x";
  // The module options are left out because no module needs to be found for this failure.
  const auto taken = run_cli("rack config save " + (dir.parent_path() / "taken").string() + " -a sim:rack --seconds 1");
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_NE(taken.err.find("Cannot make the directory"), std::string::npos) << taken.err;
  std::filesystem::remove_all(dir.parent_path());
}

TEST(RackCli, BadOptionsAreUsageErrors) {
  struct Case {
    const char* arguments;
    int exit_code;
  };
  // Values that are no number or out of range, missing required options, an unknown simulated
  // adapter and an incomplete subcommand all have to give 2, which scripts can tell from the 1 of
  // a run that failed.
  for (const Case c : {Case{"rack list -a sim:rack --seconds soon", 2}, Case{"rack list -a sim:rack --wait -1", 2},
                       Case{"rack list -a sim:rack --modules 0", 2}, Case{"rack list -a sim:rack --timeout 0", 2},
                       Case{"rack flash -a sim:rack", 2}, Case{"rack list", 2}, Case{"rack list -a sim:nothing", 2},
                       Case{"rack config save -a sim:rack", 2}, Case{"rack config -a sim:rack", 2}}) {
    EXPECT_EQ(run_cli(c.arguments).exit_code, c.exit_code) << c.arguments;
  }
}

}  // namespace
