// termios implementation of the serial port; the wait for input is a poll on the port and on a
// pipe that `interrupt_wait` writes to.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "can_usb/serial_port.hpp"
#include "logging/log.hpp"

namespace can_usb {

namespace {

constexpr std::string_view log_target = "can_usb::serial";

IoError io_error(int code) { return IoError{code, std::strerror(code)}; }

SerialError serial_error(int code) {
  SerialErrorKind kind = SerialErrorKind::Io;
  if (code == ENOENT || code == ENODEV || code == ENXIO) kind = SerialErrorKind::NoDevice;
  if (code == EINVAL) kind = SerialErrorKind::InvalidInput;
  return SerialError{kind, std::strerror(code)};
}

bool speed_of(std::uint32_t baud, speed_t& out) noexcept {
  struct Entry {
    std::uint32_t baud;
    speed_t speed;
  };
  static constexpr Entry table[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
      {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
      {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400},
#ifdef B460800
      {460800, B460800},
#endif
#ifdef B921600
      {921600, B921600},
#endif
#ifdef B1000000
      {1000000, B1000000},
#endif
#ifdef B2000000
      {2000000, B2000000},
#endif
  };
  for (const auto& e : table) {
    if (e.baud == baud) {
      out = e.speed;
      return true;
    }
  }
  return false;
}

}  // namespace

struct SerialPort::Waker {
  std::array<int, 2> pipe{-1, -1};  // read end, write end; both non-blocking
};

void SerialPort::WakerDeleter::operator()(Waker* waker) const noexcept {
  for (const int fd : waker->pipe)
    if (fd >= 0) ::close(fd);
  delete waker;
}

tl::expected<SerialPort, SerialError> SerialPort::open(const std::string& name, std::uint32_t baud_rate) {
  speed_t speed{};
  if (!speed_of(baud_rate, speed)) {
    return tl::unexpected(SerialError{SerialErrorKind::InvalidInput, "Unsupported baud rate"});
  }
  // Non-blocking: opening must not wait for carrier, and reads must return at once.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(serial_error(errno));
  // Exclusive: a lock that every opener here takes (it holds for root as well), then the
  // terminal's own exclusive mode, which refuses any later open by another program. The lock
  // comes first so that a refused open never touches the holder's exclusive mode.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    return tl::unexpected(serial_error(code));
  }
  SerialPort port(name, fd);
  if (::ioctl(fd, TIOCEXCL) != 0) return tl::unexpected(serial_error(errno));

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return tl::unexpected(serial_error(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return tl::unexpected(serial_error(errno));
  }

  port.waker_.reset(new Waker);
  if (::pipe2(port.waker_->pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) return tl::unexpected(serial_error(errno));

  int dtr = TIOCM_DTR;
  if (::ioctl(fd, TIOCMBIS, &dtr) != 0) {
    // A pseudo-terminal has no modem lines (ENOTTY); the port works without DTR.
    LOG_DEBUG(log_target, "DTR not set on {}: {}", name, std::strerror(errno));
  }
  return port;
}

void SerialPort::close() noexcept {
  if (handle_ == invalid_handle) return;
  // The exclusive mode lasts as long as the terminal is open anywhere (the other side of a
  // pseudo-terminal may keep it open), so it is given up before the port closes.
  ::ioctl(handle_, TIOCNXCL);
  ::close(std::exchange(handle_, invalid_handle));
}

tl::expected<std::size_t, IoError> SerialPort::bytes_waiting() {
  int count = 0;
  if (::ioctl(handle_, FIONREAD, &count) != 0) return tl::unexpected(io_error(errno));
  return static_cast<std::size_t>(count < 0 ? 0 : count);
}

tl::expected<std::size_t, IoError> SerialPort::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  for (;;) {
    const ssize_t n = ::read(handle_, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return tl::unexpected(io_error(errno));
  }
}

tl::expected<void, IoError> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  const auto deadline = std::chrono::steady_clock::now() + write_timeout;
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(io_error(errno));
    // The output queue is full: wait until the port takes bytes again, within the write time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tl::unexpected(io_error(ETIMEDOUT));
    pollfd pfd{handle_, POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return tl::unexpected(io_error(errno));
  }
  return {};
}

bool SerialPort::is_write_timeout(const IoError& error) noexcept { return error.code == ETIMEDOUT; }

tl::expected<void, IoError> SerialPort::discard_input() {
  if (::tcflush(handle_, TCIFLUSH) != 0) return tl::unexpected(io_error(errno));
  return {};
}

tl::expected<bool, IoError> SerialPort::wait_for_input(std::chrono::milliseconds limit) {
  std::array<pollfd, 2> fds{{{handle_, POLLIN, 0}, {waker_->pipe[0], POLLIN, 0}}};
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, std::numeric_limits<int>::max());
  if (::poll(fds.data(), fds.size(), static_cast<int>(ms)) < 0) {
    if (errno == EINTR) return false;
    return tl::unexpected(io_error(errno));
  }
  if ((fds[1].revents & POLLIN) != 0) {
    std::array<char, 64> sink{};
    while (::read(waker_->pipe[0], sink.data(), sink.size()) > 0) {
    }
    return false;
  }
  // A hang-up also sets POLLIN; what is left to read is read before the error counts.
  const short port = fds[0].revents;
  if ((port & POLLNVAL) != 0) return tl::unexpected(io_error(EBADF));
  if ((port & (POLLHUP | POLLERR)) != 0) {
    int count = 0;
    if (::ioctl(handle_, FIONREAD, &count) == 0 && count > 0) return true;
    return tl::unexpected(io_error(EIO));
  }
  return (port & POLLIN) != 0;
}

void SerialPort::interrupt_wait() noexcept {
  if (!waker_) return;
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(waker_->pipe[1], &byte, 1);  // a full pipe wakes the wait already
}

}  // namespace can_usb
