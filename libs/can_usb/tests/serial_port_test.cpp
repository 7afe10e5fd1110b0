#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "can_usb/serial_port.hpp"
#include "logging/log.hpp"
#include "sim/pty.hpp"

namespace can_usb {
namespace {

using namespace std::chrono_literals;

class SerialPortOverPty : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sim::Pty::open();
    ASSERT_TRUE(opened) << opened.error().message();
    pty.emplace(std::move(*opened));
  }

  // Master side: everything the port wrote, waiting up to a second for `count` bytes.
  std::string master_read(std::size_t count) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    std::array<char, 256> buf{};
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      const auto n = ::read(pty->master_fd(), buf.data(), buf.size());
      if (n > 0) out.append(buf.data(), static_cast<std::size_t>(n));
      else std::this_thread::sleep_for(1ms);
    }
    return out;
  }

  std::optional<sim::Pty> pty;
};

TEST_F(SerialPortOverPty, BytesPassUnchangedBothWays) {
  auto port = SerialPort::open(pty->slave_path(), 115200);
  ASSERT_TRUE(port) << fmt::format("{}", port.error());

  // Every byte value, the line terminators among them, must pass untranslated (raw mode).
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(port->write_all(all));
  const std::string got = master_read(all.size());
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), all);

  const std::string in = "t1230\r\a\n\r\x03\x11\x13";
  ASSERT_EQ(::write(pty->master_fd(), in.data(), in.size()), static_cast<ssize_t>(in.size()));
  std::size_t waiting = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 1s;
       waiting < in.size() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    auto w = port->bytes_waiting();
    ASSERT_TRUE(w);
    waiting = *w;
  }
  EXPECT_EQ(waiting, in.size());
  std::array<std::uint8_t, 64> buf{};
  auto n = port->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), in);
}

TEST_F(SerialPortOverPty, ReadReturnsAtOnceWhenNothingWaits) {
  auto port = SerialPort::open(pty->slave_path(), 115200);
  ASSERT_TRUE(port);
  std::array<std::uint8_t, 16> buf{};
  const auto start = std::chrono::steady_clock::now();
  auto n = port->read(buf);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // no wait for input (a busy machine may be slow)
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0U);
  EXPECT_EQ(port->bytes_waiting().value_or(99), 0U);
}

TEST_F(SerialPortOverPty, WaitForInputEndsOnInputOnInterruptOrAtItsLimit) {
  auto port = SerialPort::open(pty->slave_path(), 115200);
  ASSERT_TRUE(port);
  using Clock = std::chrono::steady_clock;

  auto start = Clock::now();
  EXPECT_EQ(port->wait_for_input(20ms), false);  // nothing came
  EXPECT_GE(Clock::now() - start, 20ms);

  port->interrupt_wait();  // before the wait: the next one ends at once
  start = Clock::now();
  EXPECT_EQ(port->wait_for_input(60s), false);
  {
    std::jthread interrupter([&] { port->interrupt_wait(); });
    EXPECT_EQ(port->wait_for_input(60s), false);  // during (or just before) the wait
  }
  EXPECT_LT(Clock::now() - start, 30s);

  ASSERT_EQ(::write(pty->master_fd(), "t1230\r", 6), 6);
  EXPECT_EQ(port->wait_for_input(60s), true);
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST_F(SerialPortOverPty, DiscardInputDropsWhatWaits) {
  auto port = SerialPort::open(pty->slave_path(), 115200);
  ASSERT_TRUE(port);
  ASSERT_EQ(::write(pty->master_fd(), "old\r", 4), 4);
  ASSERT_EQ(port->wait_for_input(10s), true);
  ASSERT_TRUE(port->discard_input());
  EXPECT_EQ(port->bytes_waiting().value_or(99), 0U);
  ASSERT_EQ(::write(pty->master_fd(), "new\r", 4), 4);
  ASSERT_EQ(port->wait_for_input(10s), true);
  std::array<std::uint8_t, 16> buf{};
  auto n = port->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "new\r");
}

TEST_F(SerialPortOverPty, AHangUpIsAnErrorOfTheWaitAndOfWrites) {
  auto port = SerialPort::open(pty->slave_path(), 115200);
  ASSERT_TRUE(port);
  pty->close();  // the cable is pulled
  auto waited = port->wait_for_input(60s);
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().code, 0) << fmt::format("{}", waited.error());
  const std::uint8_t byte = 0x0D;
  auto written = port->write_all({&byte, 1});
  ASSERT_FALSE(written);
  EXPECT_FALSE(SerialPort::is_write_timeout(written.error()));
}

// The terminal's exclusive mode as a plain open of `path` sees it (root may open it regardless).
int exclusive_mode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int exclusive = -1;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0) exclusive = -1;
  ::close(fd);
  return exclusive;
}

TEST_F(SerialPortOverPty, APortIsOpenedByOneOwnerAtATime) {
  auto holder = SerialPort::open(pty->slave_path(), 115200);
  ASSERT_TRUE(holder) << fmt::format("{}", holder.error());
  EXPECT_EQ(exclusive_mode(pty->slave_path()), 1) << "other programs are refused too";

  for (const std::uint32_t baud : {115200U, 9600U}) {
    auto second = SerialPort::open(pty->slave_path(), baud);
    ASSERT_FALSE(second) << baud;
    EXPECT_EQ(second.error().kind, SerialErrorKind::Io);
    EXPECT_EQ(second.error().description, std::strerror(EBUSY));
  }
  // The refused opens left the holder's port as it was.
  EXPECT_EQ(exclusive_mode(pty->slave_path()), 1);
  ASSERT_TRUE(holder->write_all(std::vector<std::uint8_t>{'o', 'k'}));
  EXPECT_EQ(master_read(2), "ok");

  // Closed, the port is free again, also for programs without the lock (the pseudo-terminal
  // stays open on its other side, so only the closing port can give up the exclusive mode).
  holder = tl::unexpected(SerialError{});
  EXPECT_EQ(exclusive_mode(pty->slave_path()), 0);
  auto again = SerialPort::open(pty->slave_path(), 115200);
  ASSERT_TRUE(again) << fmt::format("{}", again.error());

  // A port moved to a new owner stays held; the moved-from object releases nothing.
  SerialPort moved = std::move(*again);
  again = tl::unexpected(SerialError{});
  EXPECT_FALSE(SerialPort::open(pty->slave_path(), 115200));
}

TEST(SerialPortOpen, FailuresCarryTheirKind) {
  struct Case {
    std::string name;
    std::uint32_t baud;
    SerialErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"/dev/does-not-exist-peltagui", 115200, SerialErrorKind::NoDevice},
      {"/dev/null", 115200, SerialErrorKind::Io},  // not a terminal
      {"/dev/null", 12345, SerialErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    auto port = SerialPort::open(c.name, c.baud);
    ASSERT_FALSE(port) << c.name;
    EXPECT_EQ(port.error().kind, c.kind) << fmt::format("{}", port.error());
    EXPECT_FALSE(port.error().description.empty());
  }
}

// While it lives the process cannot open any file: every free descriptor under a lowered limit is
// taken. Both are given back when it goes.
class NoFreeFileDescriptors {
 public:
  NoFreeFileDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
      taken_.push_back(fd);
  }
  ~NoFreeFileDescriptors() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoFreeFileDescriptors(const NoFreeFileDescriptors&) = delete;
  NoFreeFileDescriptors& operator=(const NoFreeFileDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST(UsbPorts, FailedListingIsEmptyAndLogsNothing) {
  // The selector lists the ports every second: a lasting failure must not fill the log.
  const auto capture = std::make_shared<logging::CaptureLogger>();
  const logging::ScopedLogger installed(capture);
  std::vector<UsbPort> ports{{"stale", "stale"}};
  {
    const NoFreeFileDescriptors exhausted;
    ASSERT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0) << "a file can still be opened";
    ASSERT_EQ(errno, EMFILE);
    ports = list_usb_ports();
  }
  EXPECT_TRUE(ports.empty());
  EXPECT_TRUE(capture->entries().empty()) << capture->entries().front().message;
}

}  // namespace
}  // namespace can_usb
