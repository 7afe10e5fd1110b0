/*
 * Renders the library's error as one line of text, by visiting its variant, and tells which update
 * states allow a new update.
 */
#include "tellurix_can/error.hpp"

#include <fmt/ranges.h>

#include "common/overloaded.hpp"

namespace tellurix_can {

// The {:?} format quotes and escapes device text, so a line break in a name stays visible as \n
// and the result stays on one line.
std::string debug_string(const TellurixError& error) {
  using E = TellurixError;
  return std::visit(common::overloaded{
                        [](const E::CanError& e) { return fmt::format("CanError({})", e.error); },
                        [](const E::UpdateError& e) { return fmt::format("UpdateError({:?})", e.message); },
                        [](const E::InvalidConfig& e) { return fmt::format("InvalidConfig({})", e.names); },
                        [](const E::VerifError&) { return std::string("VerifError"); },
                        [](const E::RecordNotRead&) { return std::string("RecordNotRead"); },
                        [](const E::DeviceIsNotTellurix& e) { return fmt::format("DeviceIsNotTellurix({:?})", e.name); },
                    },
                    error.value);
}

// The states between initiation and the end return false, which includes waiting for the forced
// off.
bool may_start(const UpdateState& state) noexcept {
  using S = UpdateState;
  return state.is<S::NotInitiaded>() || state.is<S::End>() || state.is<S::Failed>();
}

}  // namespace tellurix_can
