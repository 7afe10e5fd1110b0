/*
 * Opens a raw pseudo-terminal pair and owns both descriptors and the slave's path. Moving a Pty
 * passes the descriptors on and leaves -1 behind, and close() skips -1, so each descriptor is
 * closed once.
 */
#include "sim/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace sim {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

bool Pty::available() noexcept { return true; }

tl::expected<Pty, std::error_code> Pty::open() {
  int master = -1;
  int slave = -1;
  std::array<char, 128> name{};
  if (::openpty(&master, &slave, name.data(), nullptr, nullptr) != 0) return tl::unexpected(last_error());
  // From here the destructor closes both descriptors on an early return; the error code is built
  // before that, so closing cannot change it.
  Pty pty(master, slave, name.data());
  // Master and slave share one set of terminal settings.
  termios tio{};
  if (::tcgetattr(slave, &tio) != 0) return tl::unexpected(last_error());
  ::cfmakeraw(&tio);
  if (::tcsetattr(slave, TCSANOW, &tio) != 0) return tl::unexpected(last_error());
  for (const int fd : {master, slave}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return tl::unexpected(last_error());
  }
  // Only the master becomes non-blocking, and its other status flags are kept.
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) return tl::unexpected(last_error());
  return pty;
}

Pty::Pty(Pty&& other) noexcept
    : master_(std::exchange(other.master_, -1)),
      slave_(std::exchange(other.slave_, -1)),
      slave_path_(std::move(other.slave_path_)) {}

Pty& Pty::operator=(Pty&& other) noexcept {
  if (this != &other) {
    // Overwriting the descriptors held so far without closing them would leak them.
    close();
    master_ = std::exchange(other.master_, -1);
    slave_ = std::exchange(other.slave_, -1);
    slave_path_ = std::move(other.slave_path_);
  }
  return *this;
}

Pty::~Pty() { close(); }

void Pty::close() noexcept {
  if (slave_ >= 0) ::close(std::exchange(slave_, -1));
  if (master_ >= 0) ::close(std::exchange(master_, -1));
}

}  // namespace sim
