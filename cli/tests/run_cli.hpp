#pragma once

// The built peltagui-cli (PELTAGUI_CLI_PATH, set by the test target) run with fixed arguments.

#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace peltagui::test {

// The arguments are split at spaces (no shell between).
inline ProgramOutcome run_cli(const std::string& arguments) {
  std::vector<std::string> args;
  std::istringstream words(arguments);
  for (std::string word; words >> word;) args.push_back(word);
  return run_program(PELTAGUI_CLI_PATH, args);
}

}  // namespace peltagui::test
