// Win32 implementation of the serial port (compiled on Windows only). The port is opened for
// overlapped I/O so that one thread can wait for input (WaitCommEvent) while others write, and so
// that the wait can be ended by an event; every read and write waits for its own completion, so
// the interface behaves as on POSIX.

#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // CancelIoEx
#endif
#include <windows.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "can_usb/serial_port.hpp"
#include "logging/log.hpp"

namespace can_usb {

namespace {

constexpr std::string_view log_target = "can_usb::serial";

std::string message_of(DWORD code) {
  char* text = nullptr;
  const DWORD len = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = len != 0 && text != nullptr ? std::string(text, len) : std::string("Unknown error");
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

IoError io_error(DWORD code) { return IoError{static_cast<int>(code), message_of(code)}; }

SerialError serial_error(DWORD code) {
  SerialErrorKind kind = SerialErrorKind::Io;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = SerialErrorKind::NoDevice;
  if (code == ERROR_INVALID_PARAMETER) kind = SerialErrorKind::InvalidInput;
  return SerialError{kind, message_of(code)};
}

// One event for one overlapped operation, closed when the operation is over.
class OwnedEvent {
 public:
  OwnedEvent() noexcept : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~OwnedEvent() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  OwnedEvent(const OwnedEvent&) = delete;
  OwnedEvent& operator=(const OwnedEvent&) = delete;
  [[nodiscard]] HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

// Runs one overlapped ReadFile or WriteFile (started by `start`) to its end: the bytes moved, or
// the error.
template <typename Start>
tl::expected<DWORD, IoError> complete(HANDLE port, Start&& start) {
  OwnedEvent event;
  if (event.get() == nullptr) return tl::unexpected(io_error(GetLastError()));
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  if (!start(&overlapped)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return tl::unexpected(io_error(error));
  }
  // Bounded by the port's time-outs: reads return at once, writes after the write time-out.
  DWORD moved = 0;
  if (!GetOverlappedResult(port, &overlapped, &moved, TRUE)) return tl::unexpected(io_error(GetLastError()));
  return moved;
}

}  // namespace

struct SerialPort::Waker {
  HANDLE interrupt = nullptr;  // auto-reset: set by interrupt_wait, consumed by the wait it ends
  HANDLE input = nullptr;      // manual-reset: completion of the pending WaitCommEvent
};

void SerialPort::WakerDeleter::operator()(Waker* waker) const noexcept {
  for (HANDLE h : {waker->interrupt, waker->input})
    if (h != nullptr) CloseHandle(h);
  delete waker;
}

tl::expected<SerialPort, SerialError> SerialPort::open(const std::string& name, std::uint32_t baud_rate) {
  // The device namespace prefix lets COM10 and above open too.
  const std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
  // No sharing (share mode 0): the port is ours alone until it is closed; another open fails with
  // ERROR_ACCESS_DENIED, and so does ours while another program holds the port.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(serial_error(GetLastError()));
  SerialPort port(name, h);

  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!GetCommState(h, &dcb)) return tl::unexpected(serial_error(GetLastError()));
  dcb.BaudRate = baud_rate;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  if (!SetCommState(h, &dcb)) return tl::unexpected(serial_error(GetLastError()));

  // Reads return at once with what is there; writes give up after the write time-out.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(write_timeout.count());
  if (!SetCommTimeouts(h, &timeouts)) return tl::unexpected(serial_error(GetLastError()));
  // The wait for input watches for received characters.
  if (!SetCommMask(h, EV_RXCHAR)) return tl::unexpected(serial_error(GetLastError()));

  port.waker_.reset(new Waker);
  port.waker_->interrupt = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  port.waker_->input = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (port.waker_->interrupt == nullptr || port.waker_->input == nullptr) {
    return tl::unexpected(serial_error(GetLastError()));
  }

  if (!EscapeCommFunction(h, SETDTR)) {
    LOG_DEBUG(log_target, "DTR not set on {}: {}", name, message_of(GetLastError()));
  }
  return port;
}

void SerialPort::close() noexcept {
  if (handle_ != invalid_handle) CloseHandle(std::exchange(handle_, invalid_handle));
}

tl::expected<std::size_t, IoError> SerialPort::bytes_waiting() {
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(handle_, &errors, &status)) return tl::unexpected(io_error(GetLastError()));
  return static_cast<std::size_t>(status.cbInQue);
}

tl::expected<std::size_t, IoError> SerialPort::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  const DWORD want = into.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(into.size());
  auto got = complete(handle_, [&](OVERLAPPED* overlapped) {
    return ReadFile(handle_, into.data(), want, nullptr, overlapped) != FALSE;
  });
  if (!got) return tl::unexpected(got.error());
  return static_cast<std::size_t>(*got);
}

tl::expected<void, IoError> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const DWORD want = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    auto written = complete(handle_, [&](OVERLAPPED* overlapped) {
      return WriteFile(handle_, bytes.data(), want, nullptr, overlapped) != FALSE;
    });
    if (!written) return tl::unexpected(written.error());
    if (*written == 0) return tl::unexpected(io_error(WAIT_TIMEOUT));  // the write time-out ran out
    bytes = bytes.subspan(*written);
  }
  return {};
}

bool SerialPort::is_write_timeout(const IoError& error) noexcept {
  return error.code == static_cast<int>(WAIT_TIMEOUT);
}

tl::expected<void, IoError> SerialPort::discard_input() {
  if (!PurgeComm(handle_, PURGE_RXCLEAR)) return tl::unexpected(io_error(GetLastError()));
  return {};
}

tl::expected<bool, IoError> SerialPort::wait_for_input(std::chrono::milliseconds limit) {
  auto waiting = bytes_waiting();  // also how a removed device shows up
  if (!waiting) return tl::unexpected(waiting.error());
  if (*waiting > 0) return true;

  OVERLAPPED overlapped{};
  overlapped.hEvent = waker_->input;
  ResetEvent(overlapped.hEvent);
  DWORD mask = 0;
  if (WaitCommEvent(handle_, &mask, &overlapped)) return true;  // an event already: look at the input
  if (const DWORD error = GetLastError(); error != ERROR_IO_PENDING) return tl::unexpected(io_error(error));

  // A character that came between the check above and arming the wait may raise no event: look
  // again now that the wait is armed.
  bool input = false;
  std::optional<IoError> failure;
  if (auto again = bytes_waiting(); !again) {
    failure = again.error();
  } else if (*again > 0) {
    input = true;
  } else {
    const HANDLE events[] = {overlapped.hEvent, waker_->interrupt};
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, MAXDWORD - 1);
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(ms));
    if (woke == WAIT_OBJECT_0) {
      DWORD unused = 0;
      if (!GetOverlappedResult(handle_, &overlapped, &unused, FALSE)) return tl::unexpected(io_error(GetLastError()));
      return true;
    }
    if (woke == WAIT_FAILED) failure = io_error(GetLastError());
  }
  // The wait is still pending and uses `overlapped`: end it before returning. Changing the event
  // mask completes a pending WaitCommEvent at once.
  if (!SetCommMask(handle_, EV_RXCHAR)) CancelIoEx(handle_, &overlapped);
  DWORD unused = 0;
  GetOverlappedResult(handle_, &overlapped, &unused, TRUE);
  if (failure) return tl::unexpected(*failure);
  return input;
}

void SerialPort::interrupt_wait() noexcept {
  if (waker_) SetEvent(waker_->interrupt);
}

}  // namespace can_usb
