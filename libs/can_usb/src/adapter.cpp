#include "can_usb/adapter.hpp"

#include <algorithm>
#include <utility>

#include "common/overloaded.hpp"
#include "logging/log.hpp"

namespace can_usb {

namespace {

constexpr std::string_view log_target = "can_usb::adapter";

CanUsbError unmatched(Response response) { return {CanUsbError::UnmatchedResponse{std::move(response)}}; }

}  // namespace

tl::expected<std::unique_ptr<UsbCanAdapter>, CanUsbError> UsbCanAdapter::open(const std::string& port_name,
                                                                               std::uint8_t setup_digit) {
  auto port = SerialPort::open(port_name, baud_rate);
  if (!port) return tl::unexpected(CanUsbError{CanUsbError::Serial{port.error()}});
  auto adapter = std::make_unique<UsbCanAdapter>(std::move(*port));

  // Two bare carriage returns flush whatever half-command the adapter may still hold.
  for (int i = 0; i < 2; ++i) {
    if (auto ok = adapter->execute_expect_ok({Command::Empty{}}); !ok) return tl::unexpected(ok.error());
  }
  // The channel may already be closed, which the adapter answers with Error.
  auto closed = adapter->execute({Command::Close{}});
  if (!closed) return tl::unexpected(closed.error());
  if (!closed->is<Response::Ok>() && !closed->is<Response::Error>()) return tl::unexpected(unmatched(*closed));

  for (const Command& command : {Command{Command::SetBitRate{setup_digit}}, Command{Command::Open{}}}) {
    auto answer = adapter->execute(command);
    if (!answer) return tl::unexpected(answer.error());
    if (!answer->is<Response::Ok>()) return tl::unexpected(unmatched(*answer));
  }
  LOG_INFO(log_target, "USB-CAN adapter on {} open (bit rate setup digit {})", port_name, setup_digit);
  return adapter;
}

UsbCanAdapter::UsbCanAdapter(SerialPort port)
    : port_(std::move(port)), reader_([this](const std::stop_token& stop) { run(stop); }) {}

UsbCanAdapter::~UsbCanAdapter() {
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
  // The port closes with the members, after the reader has gone.
}

tl::expected<Response, CanUsbError> UsbCanAdapter::execute(const Command& command) {
  const std::string text = encode(command);
  std::lock_guard command_guard(command_lock_);
  // The time-out bounds the adapter's answer, so it starts once this command has the adapter to
  // itself (a caller queued behind another command would otherwise time out without a chance).
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  std::unique_lock state(state_lock_);
  if (answer_) {
    // Left by a command that timed out, or sent unasked: it cannot answer a command not yet written.
    LOG_DEBUG(log_target, "Dropping answer {} that came before the command {:?}", *answer_, text);
    answer_.reset();
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto written = port_.write_all({bytes, text.size()}); !written) {
    return tl::unexpected(CanUsbError{CanUsbError::Io{written.error()}});
  }
  // Both conditions are checked before every wait: an answer routed before the first wait counts.
  for (;;) {
    if (answer_) {
      Response response = std::move(*answer_);
      answer_.reset();
      return response;
    }
    if (std::chrono::steady_clock::now() >= deadline) return tl::unexpected(CanUsbError{CanUsbError::Timeout{}});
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

std::optional<StandardFrame> UsbCanAdapter::take_frame() {
  std::lock_guard state(state_lock_);
  if (received_.empty()) return std::nullopt;
  StandardFrame frame = received_.front();
  received_.pop_front();
  return frame;
}

void UsbCanAdapter::run(const std::stop_token& stop) {
  auto last_signal = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    const bool answered = read_turn();
    const auto now = std::chrono::steady_clock::now();
    // Waiting commands also wake without an answer, so that none waits for ever on a missed signal.
    if (answered || now - last_signal > wake_period) {
      answer_signal_.notify_all();
      last_signal = now;
    }
    std::this_thread::sleep_for(turn_period);
  }
}

bool UsbCanAdapter::read_turn() {
  std::lock_guard state(state_lock_);
  auto failed = [&](const char* what, const IoError& error) {
    if (!port_failing_) LOG_WARN(log_target, "Serial port {}: {} failed: {}", port_.name(), what, error);
    port_failing_ = true;
    return false;
  };
  const auto waiting = port_.bytes_waiting();
  if (!waiting) return failed("status query", waiting.error());
  if (*waiting == 0) return false;
  const auto space = lines_.free_space();
  const auto got = port_.read(space.first(std::min(*waiting, space.size())));
  if (!got) return failed("read", got.error());
  if (port_failing_) LOG_INFO(log_target, "Serial port {} reads again", port_.name());
  port_failing_ = false;

  bool answered = false;
  lines_.commit(*got, [&](Line&& line) {
    std::visit(common::overloaded{
                   [&](StandardFrame& frame) { received_.push_back(frame); },
                   [&](ExtendedFrame& frame) { LOG_TRACE(log_target, "Dropping extended frame {:#x}", frame.id); },
                   [&](Response& response) {
                     if (answer_) LOG_DEBUG(log_target, "Answer {} not taken, replaced by {}", *answer_, response);
                     answer_ = std::move(response);
                     answered = true;
                   },
               },
               line);
  });
  return answered;
}

}  // namespace can_usb
