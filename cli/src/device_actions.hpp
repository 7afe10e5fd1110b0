#pragma once

// What the device families' `action` and `output` commands share: the exit code of an action
// the device was sent, and the force of an output pin as the command line names it.

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "commands.hpp"

namespace peltagui::cli {

// exit_ok when the device took the action; otherwise its error on standard error, exit_failed.
template <typename Error>
int action_outcome(const tl::expected<void, Error>& sent) {
  if (sent) return exit_ok;
  fmt::print(stderr, "{}\n", sent.error());
  return exit_failed;
}

// "on", "off" or "release" for `pin` as the family's action (`Action::ForcePin`,
// `Action::RemoveForce`); the usage error for any other word.
template <typename Action, typename Pin>
tl::expected<Action, std::string> pin_force_action(Pin pin, std::string_view force) {
  if (force == "on" || force == "off") return Action{typename Action::ForcePin{pin, force == "on"}};
  if (force == "release") return Action{typename Action::RemoveForce{pin}};
  return tl::unexpected(fmt::format("invalid force \"{}\": expected on, off or release", force));
}

}  // namespace peltagui::cli
