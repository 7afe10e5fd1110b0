/*
 * Serves a line-based text console on a pseudo-terminal from one thread. start opens the terminal
 * and creates the Core, which the thread and the SerialConsole object share. The thread polls the
 * master end, echoes input and gathers it into a line, passes each finished line to answer, and
 * collects all output in outbox until the terminal takes it. A stop request writes to a wake-up
 * pipe, because the poll has no timeout.
 */
#include "sim/serial_console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/stop.hpp"
#include "logging/log.hpp"
#include "sim/pty.hpp"

namespace sim {

namespace {

constexpr const char* log_target = "sim::serial_console";

}  // namespace

struct SerialConsole::Core {
  explicit Core(Pty opened) : pty(std::move(opened)) {
    // Non-blocking, so notify cannot hang on a full pipe. On failure both ends stay -1, which
    // start checks before any thread exists.
    if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) wake = {-1, -1};
  }
  ~Core() {
    for (const int fd : wake)
      if (fd >= 0) ::close(fd);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void notify() const noexcept {
    const char b = 1;
    [[maybe_unused]] const auto n = ::write(wake[1], &b, 1);  // a full pipe already wakes the thread
  }

  // Writes what the master will take; the rest waits for POLLOUT.
  void flush() {
    while (!outbox.empty()) {
      const ssize_t n = ::write(pty.master_fd(), outbox.data(), outbox.size());
      if (n <= 0) return;  // full for now (EAGAIN), or the other end is gone
      outbox.erase(0, static_cast<std::size_t>(n));
    }
  }

  void on_input(std::string_view bytes) {
    for (const char c : bytes) {
      if (c == '\r' || c == '\n') {
        // CR LF ends one line, not two.
        if (c == '\n' && last_was_cr) {
          // Cleared so that only one LF is swallowed: CR LF LF ends two lines, the second one
          // empty.
          last_was_cr = false;
          continue;
        }
        last_was_cr = c == '\r';
        outbox += "\r\n";
        if (too_long) {
          outbox += "Line too long\r\n> ";
        } else {
          // answer supplies the prompt itself; the branch above has to add its own.
          outbox += answer(line, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        line.clear();
        too_long = false;
        continue;
      }
      last_was_cr = false;
      outbox += c;  // echo
      // Characters beyond max_line are echoed but not stored, and the flag holds until the line
      // ends, so a cut-off command is never run.
      if (line.size() < max_line)
        line += c;
      else
        too_long = true;
    }
  }

  void run(const std::stop_token& stop) {
    const common::StopCallback on_stop(stop, [this] { notify(); });
    outbox = std::string(banner);
    std::array<char, 1024> buffer{};
    while (!stop.stop_requested()) {
      // POLLOUT is requested only while output waits; a terminal with room is always writable, and
      // poll would return at once in a busy loop.
      const short events = static_cast<short>(POLLIN | (outbox.empty() ? 0 : POLLOUT));
      std::array<pollfd, 2> fds{{{pty.master_fd(), events, 0}, {wake[0], POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        LOG_ERROR(log_target, "poll failed: {}", std::error_code(errno, std::generic_category()).message());
        return;
      }
      // The byte stays in the pipe: notify is called for the stop alone, so the loop is about to
      // end.
      if ((fds[1].revents & POLLIN) != 0) continue;  // the stop: checked at the top
      if ((fds[0].revents & POLLIN) != 0) {
        const ssize_t n = ::read(pty.master_fd(), buffer.data(), buffer.size());
        if (n > 0) on_input({buffer.data(), static_cast<std::size_t>(n)});
      } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
        // Cannot happen while the slave is held open here; stop rather than spin.
        LOG_ERROR(log_target, "The pseudo-terminal hung up");
        return;
      }
      // Also reached right after input, so echo and answer go out without another poll.
      flush();
    }
  }

  Pty pty;
  std::array<int, 2> wake{-1, -1};
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string outbox;  // bytes for the other end, written as the master takes them
  std::string line;
  bool too_long = false;
  bool last_was_cr = false;
};

tl::expected<std::unique_ptr<SerialConsole>, std::error_code> SerialConsole::start() {
  auto pty = Pty::open();
  if (!pty) return tl::unexpected(pty.error());
  auto core = std::make_shared<Core>(std::move(*pty));
  if (core->wake[0] < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  return std::unique_ptr<SerialConsole>(new SerialConsole(std::move(core)));
}

// The lambda copies core_, so core_ must be initialised before thread_; their declaration order in
// the class decides that.
SerialConsole::SerialConsole(std::shared_ptr<Core> core)
    : core_(std::move(core)), thread_([core = core_](const std::stop_token& stop) { core->run(stop); }) {}

SerialConsole::~SerialConsole() {
  // Must precede the join, which would otherwise wait on an idle poll forever.
  common::request_stop(thread_);
  if (thread_.joinable()) thread_.join();
}

const std::string& SerialConsole::port_name() const noexcept { return core_->pty.slave_path(); }

}  // namespace sim
