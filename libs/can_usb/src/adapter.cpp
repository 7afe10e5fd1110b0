#include "can_usb/adapter.hpp"

#include <algorithm>
#include <utility>

#include "common/overloaded.hpp"
#include "common/stop.hpp"
#include "logging/log.hpp"

namespace can_usb {

namespace {

constexpr std::string_view log_target = "can_usb::adapter";

CanUsbError unmatched(Response response) { return {CanUsbError::UnmatchedResponse{std::move(response)}}; }
CanUsbError io(IoError error) { return {CanUsbError::Io{std::move(error)}}; }

}  // namespace

tl::expected<std::unique_ptr<UsbCanAdapter>, CanUsbError> UsbCanAdapter::open(const std::string& port_name,
                                                                               std::uint8_t setup_digit,
                                                                               AdapterSettings settings) {
  auto port = SerialPort::open(port_name, baud_rate);
  if (!port) return tl::unexpected(CanUsbError{CanUsbError::Serial{port.error()}});
  auto adapter = std::make_unique<UsbCanAdapter>(std::move(*port), settings);
  const auto wait = settings.open_timeout;

  // Two bare carriage returns flush whatever half-command the adapter may still hold. A line the
  // adapter was sending when the port was emptied arrives cut: its rest is no answer to these.
  for (int i = 0; i < 2; ++i) {
    auto answer = adapter->exchange({Command::Empty{}}, wait, true);
    if (!answer) return tl::unexpected(answer.error());
    if (answer->is<Response::Error>()) return tl::unexpected(CanUsbError{CanUsbError::ErrorResponse{}});
    if (!answer->is<Response::Ok>()) return tl::unexpected(unmatched(std::move(*answer)));
  }
  // The channel may already be closed, which the adapter answers with Error.
  auto closed = adapter->exchange({Command::Close{}}, wait);
  if (!closed) return tl::unexpected(closed.error());
  if (!closed->is<Response::Ok>() && !closed->is<Response::Error>()) return tl::unexpected(unmatched(*closed));

  for (const Command& command : {Command{Command::SetBitRate{setup_digit}}, Command{Command::Open{}}}) {
    auto answer = adapter->exchange(command, wait);
    if (!answer) return tl::unexpected(answer.error());
    if (!answer->is<Response::Ok>()) return tl::unexpected(unmatched(*answer));
  }
  LOG_INFO(log_target, "USB-CAN adapter on {} open (bit rate setup digit {})", port_name, setup_digit);
  return adapter;
}

UsbCanAdapter::UsbCanAdapter(SerialPort port, AdapterSettings settings) : settings_(settings), port_(std::move(port)) {
  // Frames of an earlier run, or an answer nobody read, are not traffic of this one.
  if (auto discarded = port_.discard_input(); !discarded) {
    LOG_WARN(log_target, "Serial port {}: emptying the input failed: {}", port_.name(), discarded.error());
  }
  reader_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

UsbCanAdapter::~UsbCanAdapter() {
  if (settings_.close_on_release && !failure()) {
    if (auto closed = close_channel(); !closed) {
      LOG_DEBUG(log_target, "Closing the channel on {} failed: {}", port_.name(), closed.error());
    }
  }
  common::request_stop(reader_);
  if (reader_.joinable()) reader_.join();
  // The port closes with the members, after the reader has gone.
}

tl::expected<Response, CanUsbError> UsbCanAdapter::execute(const Command& command) {
  return exchange(command, settings_.timeout);
}

tl::expected<Response, CanUsbError> UsbCanAdapter::exchange(const Command& command, std::chrono::milliseconds timeout,
                                                            bool skip_unknown) {
  const std::string text = encode(command);
  std::lock_guard command_guard(command_lock_);
  // The time-out bounds the adapter's answer, so it starts once this command has the adapter to
  // itself (a caller queued behind another command would otherwise time out without a chance).
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  std::unique_lock state(state_lock_);
  if (failure_) return tl::unexpected(io(*failure_));
  if (answer_) {
    // Left by a command that timed out, or sent unasked: it cannot answer a command not yet written.
    LOG_DEBUG(log_target, "Dropping answer {} that came before the command {:?}", *answer_, text);
    answer_.reset();
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto written = port_.write_all({bytes, text.size()}); !written) {
    state.unlock();
    // A port that does not take bytes in time is slow; any other failure means it is gone.
    if (!SerialPort::is_write_timeout(written.error())) fail(written.error());
    return tl::unexpected(io(written.error()));
  }
  // Every condition is checked before every wait: an answer routed before the first wait counts,
  // and one that came before the port failed is still taken.
  for (;;) {
    if (answer_) {
      Response response = std::move(*answer_);
      answer_.reset();
      if (skip_unknown && response.is<Response::Unknown>()) {
        LOG_DEBUG(log_target, "Skipping {} while waiting for the answer to {:?}", response, text);
        continue;
      }
      return response;
    }
    if (failure_) return tl::unexpected(io(*failure_));
    if (std::chrono::steady_clock::now() >= deadline) {
      // Before giving up, take what the port already holds: on a busy machine the reader may not
      // have run since the answer came, and that delay is this process's, not the adapter's.
      const Turn last = read_locked();
      if (last.framed) frame_signal_.notify_all();
      if (answer_) continue;
      if (last.error) {
        state.unlock();
        fail(*last.error);
        return tl::unexpected(io(*last.error));
      }
      return tl::unexpected(CanUsbError{CanUsbError::Timeout{}});
    }
    answer_signal_.wait_until(state, deadline);
  }
}

tl::expected<void, CanUsbError> UsbCanAdapter::execute_expect_ok(const Command& command) {
  auto answer = execute(command);
  if (!answer) return tl::unexpected(answer.error());
  if (answer->is<Response::Ok>()) return {};
  if (answer->is<Response::Error>()) return tl::unexpected(CanUsbError{CanUsbError::ErrorResponse{}});
  return tl::unexpected(unmatched(std::move(*answer)));
}

tl::expected<void, CanUsbError> UsbCanAdapter::close_channel() { return execute_expect_ok({Command::Close{}}); }

std::optional<StandardFrame> UsbCanAdapter::take_frame() {
  std::lock_guard state(state_lock_);
  if (received_.empty()) return std::nullopt;
  StandardFrame frame = received_.front();
  received_.pop_front();
  return frame;
}

tl::expected<std::optional<StandardFrame>, CanUsbError> UsbCanAdapter::take_frame_until(
    std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  std::unique_lock state(state_lock_);
  frame_signal_.wait_until(state, stop, deadline, [&] { return !received_.empty() || failure_.has_value(); });
  if (!received_.empty()) {
    StandardFrame frame = received_.front();
    received_.pop_front();
    return frame;
  }
  if (failure_) return tl::unexpected(io(*failure_));
  return std::nullopt;
}

std::optional<IoError> UsbCanAdapter::failure() const {
  std::lock_guard state(state_lock_);
  return failure_;
}

void UsbCanAdapter::run(const std::stop_token& stop) {
  const common::StopCallback wake(stop, [this] { port_.interrupt_wait(); });
  while (!stop.stop_requested()) {
    auto input = port_.wait_for_input(wake_period);
    if (!input) {
      // What came before the hang-up is still delivered.
      read_turn();
      fail(input.error());
      return;
    }
    if (!*input) continue;
    const Turn turn = read_turn();
    if (turn.answered) answer_signal_.notify_all();
    if (turn.framed) frame_signal_.notify_all();
    if (turn.error) {
      fail(*turn.error);
      return;
    }
  }
}

UsbCanAdapter::Turn UsbCanAdapter::read_turn() {
  std::lock_guard state(state_lock_);
  return read_locked();
}

UsbCanAdapter::Turn UsbCanAdapter::read_locked() {
  Turn turn;
  for (std::size_t taken = 0; taken < max_turn_bytes;) {
    const auto got = port_.read(lines_.free_space());
    if (!got) {
      turn.error = got.error();
      break;
    }
    if (*got == 0) break;
    taken += *got;
    lines_.commit(*got, [&](Line&& line) {
      std::visit(common::overloaded{
                     [&](StandardFrame& frame) {
                       received_.push_back(frame);
                       turn.framed = true;
                     },
                     [&](ExtendedFrame& frame) { LOG_TRACE(log_target, "Dropping extended frame {:#x}", frame.id); },
                     [&](Response& response) {
                       if (answer_) LOG_DEBUG(log_target, "Answer {} not taken, replaced by {}", *answer_, response);
                       answer_ = std::move(response);
                       turn.answered = true;
                     },
                 },
                 line);
    });
  }
  return turn;
}

void UsbCanAdapter::fail(const IoError& error) {
  {
    std::lock_guard state(state_lock_);
    if (failure_) return;
    failure_ = error;
  }
  LOG_WARN(log_target, "Serial port {} failed: {}", port_.name(), error);
  answer_signal_.notify_all();
  frame_signal_.notify_all();
}

}  // namespace can_usb
