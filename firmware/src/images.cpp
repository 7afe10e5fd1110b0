/*
 * Gives access to the two embedded HEX images as text. The accessors wrap bytes defined elsewhere
 * in a string_view without copying them.
 */
#include "firmware/images.hpp"

namespace peltagui::embedded {
extern const std::span<const unsigned char> qdr450_firmware_hex;
extern const std::span<const unsigned char> tellurix_firmware_hex;
}  // namespace peltagui::embedded

namespace firmware {

namespace {
// The length comes from the span, so no terminating zero is needed.
std::string_view as_text(std::span<const unsigned char> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

std::string_view qdr450_hex() noexcept { return as_text(peltagui::embedded::qdr450_firmware_hex); }
std::string_view tellurix_hex() noexcept { return as_text(peltagui::embedded::tellurix_firmware_hex); }

}  // namespace firmware
