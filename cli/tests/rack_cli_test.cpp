// `peltagui-cli rack ...` against the simulated rack, run as a script runs it.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Run {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The binary with fixed arguments (no user input reaches the shell); standard error to a file.
Run cli(const std::string& arguments) {
  const auto err_file = std::filesystem::temp_directory_path() / ("rack_cli_" + std::to_string(::getpid()) + ".err");
  const std::string command = std::string(PELTAGUI_CLI_PATH) + " " + arguments + " 2>" + err_file.string();
  Run run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_file);
  std::stringstream text;
  text << err.rdbuf();
  run.err = text.str();
  std::filesystem::remove(err_file);
  return run;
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
  const auto path = std::filesystem::temp_directory_path() / ("rack_cli_" + std::to_string(::getpid()) + ".hex");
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
