/*
 * Converts the functionality flags to and from their word and looks up record variable names by
 * address.
 */
#include "qdr450_canopen/records.hpp"

namespace qdr450_canopen {

Functionalities Functionalities::from_word(std::uint32_t word) noexcept {
  return {(word & 1U) != 0, (word & 2U) != 0, (word & 4U) != 0};
}

// Bits above the lowest three are dropped on a round trip: `from_word(0xD).word()` gives 5.
std::uint32_t Functionalities::word() const noexcept {
  return (auto_id ? 1U : 0U) | (reverse_inhibit ? 2U : 0U) | (reverse_error_output ? 4U : 0U);
}

std::string config_variable_name(std::uint32_t address) {
  return device_common::variable_name(config_variables, address);
}

std::string factory_variable_name(std::uint32_t address) {
  return device_common::variable_name(factory_variables, address);
}

}  // namespace qdr450_canopen
