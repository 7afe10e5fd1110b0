// Windows has no pseudo-terminals: opening one fails, so the simulated USB-CAN adapter (which
// sits on the master side) is not available there. The tests over it run on Linux only.

#include <system_error>
#include <utility>

#include "sim/pty.hpp"

namespace sim {

bool Pty::available() noexcept { return false; }

tl::expected<Pty, std::error_code> Pty::open() { return tl::unexpected(std::make_error_code(std::errc::not_supported)); }

Pty::Pty(Pty&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      slave_(std::exchange(other.slave_, -1)),
      slave_path_(std::move(other.slave_path_)) {}

Pty& Pty::operator=(Pty&& other) noexcept {
  master_ = std::exchange(other.master_, -1);
  slave_ = std::exchange(other.slave_, -1);
  slave_path_ = std::move(other.slave_path_);
  return *this;
}

Pty::~Pty() = default;

void Pty::close() noexcept {}

}  // namespace sim
