#include "qdr450_canopen/error.hpp"

#include <fmt/ranges.h>

#include "common/overloaded.hpp"

namespace qdr450_canopen {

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

bool UpdateState::in_progress() const noexcept {
  return is<Waiting>() || is<Erasing>() || is<Sending>() || is<Checking>();
}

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
                        [](const S::NotSupported&) { return std::string("NotSupported"); },
                        [](const S::NotInitiaded&) { return std::string("NotInitiaded"); },
                        [](const S::Waiting&) { return std::string("Waiting"); },
                        [](const S::Erasing&) { return std::string("Erasing"); },
                        [](const S::Sending& s) { return fmt::format("Sending({})", s.percent); },
                        [](const S::Checking&) { return std::string("Checking"); },
                        [](const S::End&) { return std::string("End"); },
                        [](const S::Failed& f) { return fmt::format("Failed({:?})", f.text); },
                    },
                    state.value);
}

}  // namespace qdr450_canopen
