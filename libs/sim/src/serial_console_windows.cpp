// Windows has no pseudo-terminals: the simulated serial console cannot start there, so the demo
// mode offers no serial port.

#include "sim/serial_console.hpp"

namespace sim {

struct SerialConsole::Core {};

tl::expected<std::unique_ptr<SerialConsole>, std::error_code> SerialConsole::start() {
  return tl::unexpected(std::make_error_code(std::errc::not_supported));
}

SerialConsole::SerialConsole(std::shared_ptr<Core> core) : core_(std::move(core)) {}

SerialConsole::~SerialConsole() = default;

const std::string& SerialConsole::port_name() const noexcept {
  static const std::string none;
  return none;
}

}  // namespace sim
