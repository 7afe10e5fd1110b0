/*
 * Does nothing, since POSIX streams already pass bytes through unchanged.
 */
#include "standard_streams.hpp"

namespace peltagui::cli {

void use_binary_standard_streams() {}

}  // namespace peltagui::cli
