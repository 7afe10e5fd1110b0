#include "sim/slcan_adapter_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/stop.hpp"
#include "logging/log.hpp"
#include "sim/pty.hpp"
#include "sim/virtual_bus.hpp"

namespace sim {

namespace {

constexpr std::string_view log_target = "sim::slcan_adapter";
constexpr std::string_view ok = "\r";
constexpr std::string_view bell = "\a";
// Long enough for the reader on the other side to take the first piece in a turn of its own.
constexpr std::chrono::milliseconds split_pause{5};
// Longest command line the adapter buffers; a longer one is answered with a bell.
constexpr std::size_t max_command = 64;
// Output the device holds while nobody reads the port; beyond it, lines are dropped.
constexpr std::size_t max_outbox_bytes = std::size_t{1} << 20;
// Most bytes put into one write of the port.
constexpr std::size_t max_write = 4096;

using Clock = std::chrono::steady_clock;

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Exactly `digits` hexadecimal digits, nothing else.
std::optional<std::uint32_t> hex_field(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : s) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v * 16U + static_cast<std::uint32_t>(d);
  }
  return v;
}

struct ParsedSend {
  std::uint32_t id;
  std::size_t len;
  std::array<std::uint8_t, 8> data{};
};

// "t/T/r/R" command after its letter: identifier of `id_digits`, length digit, data when `with_data`.
std::optional<ParsedSend> parse_send(std::string_view rest, std::size_t id_digits, bool with_data) {
  if (rest.size() < id_digits + 1) return std::nullopt;
  const auto id = hex_field(rest.substr(0, id_digits));
  const char digit = rest[id_digits];
  if (!id || digit < '0' || digit > '8') return std::nullopt;
  ParsedSend out{*id, static_cast<std::size_t>(digit - '0')};
  const std::string_view data = rest.substr(id_digits + 1);
  if (!with_data) return data.empty() ? std::optional(out) : std::nullopt;
  if (data.size() != 2 * out.len) return std::nullopt;
  for (std::size_t i = 0; i < out.len; ++i) {
    const auto b = hex_field(data.substr(2 * i, 2));
    if (!b) return std::nullopt;
    out.data[i] = static_cast<std::uint8_t>(*b);
  }
  return out;
}

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) fds_ = {-1, -1};
  }
  ~Pipe() {
    for (const int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  [[nodiscard]] bool valid() const noexcept { return fds_[0] >= 0; }
  [[nodiscard]] int read_end() const noexcept { return fds_[0]; }
  void notify() const noexcept {
    const char b = 1;
    [[maybe_unused]] const auto n = ::write(fds_[1], &b, 1);  // a full pipe already wakes the reader
  }
  void drain() const noexcept {
    std::array<char, 64> sink{};
    while (::read(fds_[0], sink.data(), sink.size()) > 0) {
    }
  }

 private:
  std::array<int, 2> fds_{};
};

}  // namespace

struct SlcanAdapterSim::Core {
  explicit Core(Pty p) : pty(std::move(p)) {}

  Pty pty;
  Pipe wake;
  const Clock::time_point started = Clock::now();

  struct Chunk {
    std::string bytes;
    bool pause_after = false;
  };

  mutable std::mutex mutex;
  // Guarded by mutex:
  bool silent = false;
  bool answer_bell = false;
  bool split = false;
  bool timestamps = false;
  std::uint8_t status = 0;
  std::shared_ptr<const Responder> responder;
  std::shared_ptr<const std::function<void(const drivers::CanFrame&)>> on_transmit;
  std::shared_ptr<BusPort> bus_port;
  std::vector<std::string> commands;
  bool channel_open = false;
  std::optional<std::uint8_t> digit;
  std::uint64_t transmitted = 0;
  std::deque<Chunk> outbox;
  std::size_t outbox_bytes = 0;
  std::size_t front_written = 0;
  Clock::time_point resume_at{};
  bool unplug_requested = false;
  bool port_closed = false;
  std::condition_variable closed_signal;

  // Device thread only:
  std::string input;
  bool input_overflow = false;

  // Queues output; true when the device thread must be woken to write it (nothing was waiting, so
  // it does not watch the port for room).
  bool queue_locked(std::string_view line) {
    if (port_closed || line.empty()) return false;
    if (outbox_bytes + line.size() > max_outbox_bytes) {
      LOG_WARN(log_target, "Nobody reads the port: dropping {} bytes", line.size());
      return false;
    }
    const bool was_empty = outbox.empty();
    outbox_bytes += line.size();
    if (split && line.size() > 1) {
      const std::size_t half = line.size() / 2;
      outbox.push_back({std::string(line.substr(0, half)), true});
      outbox.push_back({std::string(line.substr(half)), true});  // the next line comes apart too
    } else {
      outbox.push_back({std::string(line), split});
    }
    return was_empty;
  }

  void queue(std::string_view line) {
    bool wake_up = false;
    {
      std::lock_guard lock(mutex);
      wake_up = queue_locked(line);
    }
    if (wake_up) wake.notify();
  }

  bool inject(const drivers::CanFrame& frame) {
    bool wake_up = false;
    {
      std::lock_guard lock(mutex);
      if (!channel_open || silent || port_closed) return false;
      const std::size_t len = frame.len < 8 ? frame.len : 8;
      std::string line = fmt::format("t{:03X}{}", frame.id & 0x7FFU, len);
      for (std::size_t i = 0; i < len; ++i) line += fmt::format("{:02X}", frame.data[i]);
      if (timestamps) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        line += fmt::format("{:04X}", ms % 60000);
      }
      line += '\r';
      // Written at once where the port takes it: a frame waits for no thread of the adapter, as on
      // a device whose USB side sends as soon as the frame is off the bus.
      if (queue_locked(line)) flush_locked();
      wake_up = !outbox.empty();
    }
    if (wake_up) wake.notify();
    return true;
  }

  // One command line from the tool; frames to pass on are collected in `sent`. Runs on the device
  // thread, which writes after it (the result of queue_locked is of no use here).
  bool handle_locked(std::string_view cmd, std::vector<drivers::CanFrame>& sent) {
    if (cmd.empty()) return queue_locked(ok);
    const std::string_view rest = cmd.substr(1);
    switch (cmd[0]) {
      case 'S':
        if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '8' && !channel_open) {
          digit = static_cast<std::uint8_t>(rest[0] - '0');
          return queue_locked(ok);
        }
        return queue_locked(bell);
      case 's':
        return queue_locked(rest.size() == 4 && hex_field(rest) && !channel_open ? ok : bell);
      case 'O':
        if (rest.empty() && !channel_open && digit) {
          channel_open = true;
          return queue_locked(ok);
        }
        return queue_locked(bell);
      case 'C':
        if (rest.empty() && channel_open) {
          channel_open = false;
          return queue_locked(ok);
        }
        return queue_locked(bell);
      case 't':
      case 'r': {
        const auto f = parse_send(rest, 3, cmd[0] == 't');
        if (!channel_open || !f || f->id > 0x7FF) return queue_locked(bell);
        if (cmd[0] == 't') {
          drivers::CanFrame frame;
          frame.id = f->id;
          frame.len = f->len;
          frame.data = f->data;
          sent.push_back(frame);
          ++transmitted;
        }
        return queue_locked("z\r");
      }
      case 'T':
      case 'R': {
        const auto f = parse_send(rest, 8, cmd[0] == 'T');
        if (!channel_open || !f || f->id > 0x1FFFFFFF) return queue_locked(bell);
        return queue_locked("Z\r");
      }
      case 'F':
        return queue_locked(rest.empty() ? fmt::format("F{:02X}\r", status) : std::string(bell));
      case 'V':
        return queue_locked(rest.empty() ? "V1013\r" : bell);
      case 'N':
        return queue_locked(rest.empty() ? "NA7C3\r" : bell);
      case 'Z':
        if (rest == "0" || rest == "1") {
          timestamps = rest == "1";
          return queue_locked(ok);
        }
        return queue_locked(bell);
      case 'M':
      case 'm':
        return queue_locked(rest.size() == 8 && hex_field(rest) ? ok : bell);
      default:
        return queue_locked(bell);
    }
  }

  void on_command(const std::string& cmd) {
    std::shared_ptr<const Responder> scripted;
    {
      std::lock_guard lock(mutex);
      commands.push_back(cmd);
      if (silent) return;
      scripted = responder;
    }
    if (scripted && *scripted) {
      if (auto answer = (*scripted)(cmd)) return queue(*answer);
    }
    std::vector<drivers::CanFrame> sent;
    std::shared_ptr<const std::function<void(const drivers::CanFrame&)>> hook;
    {
      std::lock_guard lock(mutex);
      if (answer_bell) {
        queue_locked(bell);
      } else {
        handle_locked(cmd, sent);
      }
      // The answer goes out before the frame goes on the bus, as an adapter acknowledges a frame
      // once it has queued it.
      flush_locked();
      hook = on_transmit;
    }
    // Outside the lock: the hook may inject frames back into this adapter.
    if (hook && *hook)
      for (const auto& frame : sent) (*hook)(frame);
  }

  void on_input(std::string_view bytes) {
    for (const char c : bytes) {
      if (c == '\r') {
        if (input_overflow) {
          queue(bell);
        } else {
          on_command(input);
        }
        input.clear();
        input_overflow = false;
      } else if (c == '\n') {
        continue;  // some terminals send CR LF
      } else if (input.size() < max_command) {
        input.push_back(c);
      } else {
        input_overflow = true;
      }
    }
  }

  void flush() {
    std::lock_guard lock(mutex);
    flush_locked();
  }

  // Writes what the port takes now, as few writes as the split pauses allow. Any thread may write:
  // the descriptor is closed under the same lock.
  void flush_locked() {
    if (port_closed) return;
    std::string batch;
    while (!outbox.empty() && Clock::now() >= resume_at) {
      // Whole chunks up to the next pause go out in one write, as a device's USB packets would.
      batch.assign(outbox.front().bytes, front_written);
      bool pause = outbox.front().pause_after;
      for (auto it = outbox.begin() + 1; !pause && it != outbox.end() && batch.size() < max_write; ++it) {
        batch += it->bytes;
        pause = it->pause_after;
      }
      const ssize_t n = ::write(pty.master_fd(), batch.data(), batch.size());
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          LOG_WARN(log_target, "Writing the port failed: {}", std::error_code(errno, std::generic_category()).message());
        return;
      }
      auto written = static_cast<std::size_t>(n);
      while (written > 0) {
        auto& chunk = outbox.front();
        const std::size_t rest = chunk.bytes.size() - front_written;
        if (written < rest) {
          front_written += written;
          return;  // the port is full for now
        }
        written -= rest;
        outbox_bytes -= chunk.bytes.size();
        front_written = 0;
        const bool pause_after = chunk.pause_after;
        outbox.pop_front();
        if (pause_after) resume_at = Clock::now() + split_pause;
      }
      if (static_cast<std::size_t>(n) < batch.size()) return;
    }
  }

  // Closes the pseudo-terminal on the device thread, its only reader; writers hold the lock.
  void close_port() {
    {
      std::lock_guard lock(mutex);
      pty.close();
      outbox.clear();
      outbox_bytes = 0;
      front_written = 0;
      port_closed = true;
    }
    closed_signal.notify_all();
  }

  void run(const std::stop_token& stop) {
    const common::StopCallback on_stop(stop, [this] { wake.notify(); });
    std::array<char, 4096> buffer{};
    while (!stop.stop_requested()) {
      bool open = false;
      bool close_now = false;
      short events = POLLIN;
      int timeout_ms = -1;
      {
        std::lock_guard lock(mutex);
        close_now = unplug_requested && !port_closed;
        open = !port_closed && !close_now;
        if (open && !outbox.empty()) {
          const auto now = Clock::now();
          if (now >= resume_at) {
            events |= POLLOUT;
          } else {
            timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(resume_at - now).count());
          }
        }
      }
      if (close_now) {
        close_port();
        continue;
      }
      // Once the port is closed only the wake-up pipe is watched (poll skips a negative descriptor).
      std::array<pollfd, 2> fds{{{open ? pty.master_fd() : -1, events, 0}, {wake.read_end(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
        LOG_ERROR(log_target, "poll failed: {}", std::error_code(errno, std::generic_category()).message());
        if (open) close_port();  // as if unplugged: the tool sees the port go, and unplug returns
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) wake.drain();
      if (!open) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        const ssize_t n = ::read(pty.master_fd(), buffer.data(), buffer.size());
        if (n > 0) on_input({buffer.data(), static_cast<std::size_t>(n)});
      } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
        // Cannot happen while the slave is held open; stop watching the port rather than spin.
        LOG_ERROR(log_target, "The pseudo-terminal hung up");
        close_port();
        continue;
      }
      flush();
    }
  }
};

tl::expected<std::unique_ptr<SlcanAdapterSim>, std::error_code> SlcanAdapterSim::start() {
  auto pty = Pty::open();
  if (!pty) return tl::unexpected(pty.error());
  auto core = std::make_shared<Core>(std::move(*pty));
  if (!core->wake.valid()) return tl::unexpected(std::error_code(errno, std::generic_category()));
  return std::unique_ptr<SlcanAdapterSim>(new SlcanAdapterSim(std::move(core)));
}

SlcanAdapterSim::SlcanAdapterSim(std::shared_ptr<Core> core)
    : core_(std::move(core)), thread_([core = core_](const std::stop_token& stop) { core->run(stop); }) {}

SlcanAdapterSim::~SlcanAdapterSim() {
  detach();
  common::request_stop(thread_);
  if (thread_.joinable()) thread_.join();
}

const std::string& SlcanAdapterSim::port_name() const noexcept { return core_->pty.slave_path(); }

void SlcanAdapterSim::set_on_transmit(std::function<void(const drivers::CanFrame&)> on_transmit) {
  auto hook = std::make_shared<const std::function<void(const drivers::CanFrame&)>>(std::move(on_transmit));
  std::lock_guard lock(core_->mutex);
  core_->on_transmit = std::move(hook);
}

bool SlcanAdapterSim::inject(const drivers::CanFrame& frame) { return core_->inject(frame); }

void SlcanAdapterSim::attach(const std::shared_ptr<VirtualBus>& bus) {
  detach();
  auto port = bus->attach();
  // Weak references both ways: neither the bus nor this adapter keeps the other alive.
  port->set_on_frame([weak = std::weak_ptr<Core>(core_)](const drivers::CanFrame& frame) {
    if (auto core = weak.lock()) core->inject(frame);
  });
  set_on_transmit([weak = std::weak_ptr<BusPort>(port)](const drivers::CanFrame& frame) {
    if (auto p = weak.lock()) p->send(frame);
  });
  std::lock_guard lock(core_->mutex);
  core_->bus_port = std::move(port);
}

void SlcanAdapterSim::detach() {
  std::shared_ptr<BusPort> port;
  {
    std::lock_guard lock(core_->mutex);
    port = std::move(core_->bus_port);
    if (port) core_->on_transmit.reset();
  }
  if (port) port->set_on_frame({});
}

void SlcanAdapterSim::set_silent(bool silent) {
  std::lock_guard lock(core_->mutex);
  core_->silent = silent;
}

void SlcanAdapterSim::set_answer_bell(bool bell_on) {
  std::lock_guard lock(core_->mutex);
  core_->answer_bell = bell_on;
}

void SlcanAdapterSim::set_split_lines(bool split) {
  std::lock_guard lock(core_->mutex);
  core_->split = split;
}

void SlcanAdapterSim::set_responder(Responder responder) {
  auto shared = std::make_shared<const Responder>(std::move(responder));
  std::lock_guard lock(core_->mutex);
  core_->responder = std::move(shared);
}

void SlcanAdapterSim::send_raw(std::string_view bytes) { core_->queue(bytes); }

void SlcanAdapterSim::unplug() {
  std::unique_lock lock(core_->mutex);
  core_->unplug_requested = true;
  core_->wake.notify();
  core_->closed_signal.wait(lock, [&] { return core_->port_closed; });
}

void SlcanAdapterSim::set_timestamps(bool on) {
  std::lock_guard lock(core_->mutex);
  core_->timestamps = on;
}

void SlcanAdapterSim::set_status(std::uint8_t status) {
  std::lock_guard lock(core_->mutex);
  core_->status = status;
}

std::vector<std::string> SlcanAdapterSim::commands() const {
  std::lock_guard lock(core_->mutex);
  return core_->commands;
}

bool SlcanAdapterSim::channel_open() const {
  std::lock_guard lock(core_->mutex);
  return core_->channel_open;
}

std::optional<std::uint8_t> SlcanAdapterSim::bit_rate_digit() const {
  std::lock_guard lock(core_->mutex);
  return core_->digit;
}

std::uint64_t SlcanAdapterSim::frames_transmitted() const {
  std::lock_guard lock(core_->mutex);
  return core_->transmitted;
}

}  // namespace sim
