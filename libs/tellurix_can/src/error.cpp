#include "tellurix_can/error.hpp"

#include <fmt/ranges.h>

#include "common/overloaded.hpp"

namespace tellurix_can {

std::string debug_string(const TellurixError& error) {
  using E = TellurixError;
  return std::visit(common::overloaded{
                        [](const E::CanError& e) { return fmt::format("CanError({})", e.error); },
                        [](const E::UpdateError& e) { return fmt::format("UpdateError({:?})", e.message); },
                        [](const E::InvalidConfig& e) { return fmt::format("InvalidConfig({})", e.names); },
                        [](const E::VerifError&) { return std::string("VerifError"); },
                    },
                    error.value);
}

bool UpdateState::may_start() const noexcept { return is<NotInitiaded>() || is<End>() || is<Failed>(); }

bool operator==(const UpdateState& a, const UpdateState& b) noexcept {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* s = std::get_if<UpdateState::Sending>(&a.value))
    return s->percent == std::get<UpdateState::Sending>(b.value).percent;
  if (const auto* f = std::get_if<UpdateState::Failed>(&a.value))
    return f->text == std::get<UpdateState::Failed>(b.value).text;
  return true;
}

std::string debug_string(const UpdateState& state) {
  using S = UpdateState;
  return std::visit(common::overloaded{
                        [](const S::NotInitiaded&) { return std::string("NotInitiaded"); },
                        [](const S::Initiated&) { return std::string("Initiated"); },
                        [](const S::Erasing&) { return std::string("Erasing"); },
                        [](const S::WaitingForcedOff&) { return std::string("WaitingForcedOff"); },
                        [](const S::Sending& s) { return fmt::format("Sending({})", s.percent); },
                        [](const S::Checking&) { return std::string("Checking"); },
                        [](const S::End&) { return std::string("End"); },
                        [](const S::Failed& f) { return fmt::format("Failed({:?})", f.text); },
                    },
                    state.value);
}

}  // namespace tellurix_can
