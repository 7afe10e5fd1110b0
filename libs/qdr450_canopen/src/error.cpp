/*
 * Gives errors a text form for logs and tells which update states count as running. Both functions
 * look only at the variant held by their argument and change nothing.
 */
#include "qdr450_canopen/error.hpp"

#include <fmt/ranges.h>

#include "common/overloaded.hpp"

namespace qdr450_canopen {

// The `{:?}` fields come out quoted and escaped, so an empty or odd string stays visible: a
// message `abc` gives `UpdateError("abc")`. There is no catch-all, so a new error kind needs its
// own line here to compile.
std::string debug_string(const Qdr450Error& error) {
  using E = Qdr450Error;
  return std::visit(common::overloaded{
                        [](const E::CanOpen& e) { return fmt::format("CanOpen({})", e.error); },
                        [](const E::DeviceIsNotQDR& e) { return fmt::format("DeviceIsNotQDR({:?})", e.name); },
                        [](const E::VersionError& e) {
                          return fmt::format("VersionError({:?}, {:?})", e.found, e.expected);
                        },
                        [](const E::NotAvailable&) { return std::string("NotAvailable"); },
                        [](const E::SerdeError& e) { return fmt::format("SerdeError({:?})", e.message); },
                        [](const E::NotUpdatable&) { return std::string("NotUpdatable"); },
                        [](const E::ParseUpdate& e) { return fmt::format("ParseUpdate({})", debug_string(e.error)); },
                        [](const E::UpdateError& e) { return fmt::format("UpdateError({:?})", e.message); },
                        [](const E::NotInBoot&) { return std::string("NotInBoot"); },
                        [](const E::InvalidConfig& e) { return fmt::format("InvalidConfig({})", e.names); },
                    },
                    error.value);
}

bool in_progress(const UpdateState& state) noexcept {
  using S = UpdateState;
  // The running states are listed one by one, so a state added later counts as not in progress
  // until it is named here.
  return state.is<S::Waiting>() || state.is<S::Erasing>() || state.is<S::Sending>() || state.is<S::Checking>();
}

}  // namespace qdr450_canopen
