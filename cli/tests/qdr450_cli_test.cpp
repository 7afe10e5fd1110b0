// `peltagui-cli qdr450 ...` against the simulated module's bus, run as a script runs it.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct Run {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The binary with fixed arguments (no user input reaches the shell); standard error to a file.
Run cli(const std::string& arguments) {
  const auto err_file = std::filesystem::temp_directory_path() / ("qdr450_cli_" + std::to_string(::getpid()) + ".err");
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

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(Qdr450Cli, StatusFindsTheModuleAndPrintsItsMeasures) {
  const auto run = cli("qdr450 status --adapter sim:module --timeout 2000");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto json = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(keys(json), (std::vector<std::string>{"meas", "control", "additional", "inmediate", "raw"}));
  EXPECT_EQ(keys(json["meas"]),
            (std::vector<std::string>{"in_pins", "out_pins", "v_input", "v_output", "i_input", "i_sallenkey",
                                      "i_output", "t_rad", "t_cab", "state", "state_converter"}));
  EXPECT_EQ(json["meas"]["state"], "Stop");
  EXPECT_EQ(json["meas"]["out_pins"]["led1"], "Off");
  EXPECT_GT(json["meas"]["v_input"].get<double>(), 350.0);
  EXPECT_EQ(json["additional"]["canopen_id"], 32);
  EXPECT_EQ(json["additional"]["rack_position"], 1);
}

TEST(Qdr450Cli, ConfigPrintsBothRecordsWithTheirLimits) {
  const auto run = cli("qdr450 config -a sim:module -b 250000 --node 0x20 --timeout 2000");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto json = nlohmann::ordered_json::parse(run.out);
  ASSERT_EQ(json["config"].size(), 33u);
  ASSERT_EQ(json["factory"].size(), 14u);
  EXPECT_EQ(json["config"][0].dump(),
            R"({"name":"converter_setpoint_v","value":54.0,"default":54.0,"minimum":40.0,"maximum":60.0})");
  EXPECT_TRUE(json["config"][32]["maximum"].is_null());
  EXPECT_EQ(json["factory"][13]["name"], "temp_rad_offset");
  EXPECT_EQ(json["factory"][13]["value"], -1000);
}

TEST(Qdr450Cli, ClearErrorsForAbsentOrForeignNodes) {
  // The generic demo node is no module.
  auto run = cli("qdr450 status -a sim --node 5 --timeout 2000");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "DeviceIsNotQDR(\"PeltaGUI demo node\")\n");
  EXPECT_EQ(run.out, "");
  // Nobody at node 33: no complete reading within the wait.
  run = cli("qdr450 status -a sim:module --node 33 --wait 300");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("The module at node 33 gave no complete reading within 300 ms"), std::string::npos) << run.err;
  // Usage mistakes.
  EXPECT_EQ(cli("qdr450 status -a sim:module --node 128").exit_code, 2);
  EXPECT_EQ(cli("qdr450 status -a sim:module --wait soon").exit_code, 2);
  EXPECT_EQ(cli("qdr450 status -a sim:module --timeout 0").exit_code, 2);
  EXPECT_EQ(cli("qdr450 status").exit_code, 2);
  EXPECT_EQ(cli("qdr450").exit_code, 2);
}

}  // namespace
