// Win32 implementation of the serial port (compiled on Windows only).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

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

}  // namespace

tl::expected<SerialPort, SerialError> SerialPort::open(const std::string& name, std::uint32_t baud_rate) {
  // The device namespace prefix lets COM10 and above open too.
  const std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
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
  DWORD got = 0;
  if (!ReadFile(handle_, into.data(), want, &got, nullptr)) return tl::unexpected(io_error(GetLastError()));
  return static_cast<std::size_t>(got);
}

tl::expected<void, IoError> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const DWORD want = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(handle_, bytes.data(), want, &written, nullptr)) return tl::unexpected(io_error(GetLastError()));
    if (written == 0) return tl::unexpected(io_error(WAIT_TIMEOUT));  // the write time-out ran out
    bytes = bytes.subspan(written);
  }
  return {};
}

}  // namespace can_usb
