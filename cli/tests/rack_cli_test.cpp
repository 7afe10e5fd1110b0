// `peltagui-cli rack ...` against the simulated rack, run as a script runs it.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "test_platform.hpp"

namespace {

using Run = peltagui::test::ProgramOutcome;

// The binary with fixed arguments, split at spaces (no shell between).
Run cli(const std::string& arguments) {
  std::vector<std::string> args;
  std::istringstream words(arguments);
  for (std::string word; words >> word;) args.push_back(word);
  return peltagui::test::run_program(PELTAGUI_CLI_PATH, args);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The demo rack: ten modules at node ids 32 to 41 with their positions, and a meter that is no
// module (not listed).
TEST(RackCli, ListPrintsEveryModuleWithPositionSerialAndFirmware) {
  const auto run = cli("rack list --adapter sim:rack --seconds 1");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto got = lines(run.out);
  const int positions[] = {1, 2, 3, 4, 6, 7, 8, 9, 10, 12};
  ASSERT_EQ(got.size(), std::size(positions)) << run.out;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], "node " + std::to_string(32 + i) + " position " + std::to_string(positions[i]) + " serial " +
                          std::to_string(450001 + i) + " firmware QDR450|1.4.2|2024-05-17|release")
        << i;
  }
}

TEST(RackCli, FlashWithAFileThatDoesNotParseFailsEveryModule) {
  const auto path = std::filesystem::temp_directory_path() / ("rack_cli_" + std::to_string(peltagui::test::process_id()) + ".hex");
  {
    std::ofstream file(path);
    file << ":0400000001020304F3\n";  // wrong checksum
  }
  const auto run = cli("rack flash -a sim:rack --seconds 1 --file " + path.string());
  std::filesystem::remove(path);
  EXPECT_EQ(run.exit_code, 1);
  const std::regex failed(R"(node (3[2-9]|4[01]): UpdateError\("Invalid file .*"\))");
  std::size_t count = 0;
  for (const auto& line : lines(run.err)) count += std::regex_match(line, failed) ? 1U : 0U;
  EXPECT_EQ(count, 10U) << run.err;
}

TEST(RackCli, BadOptionsAreUsageErrors) {
  struct Case {
    const char* arguments;
    int exit_code;
  };
  for (const Case c : {Case{"rack list -a sim:rack --seconds soon", 2}, Case{"rack list -a sim:rack --wait -1", 2},
                       Case{"rack flash -a sim:rack", 2}, Case{"rack list", 2}, Case{"rack list -a sim:nothing", 2}}) {
    EXPECT_EQ(cli(c.arguments).exit_code, c.exit_code) << c.arguments;
  }
}

}  // namespace
