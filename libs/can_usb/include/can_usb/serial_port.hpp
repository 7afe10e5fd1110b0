#pragma once

// The serial port: open by name at a baud rate (8 data bits, no parity, 1 stop bit, no flow
// control, DTR on), reads that never wait, writes of whole buffers. termios on POSIX (a
// pseudo-terminal works too), the Win32 communications API on Windows; same interface.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "can_usb/error.hpp"

namespace can_usb {

class SerialPort {
 public:
#ifdef _WIN32
  using NativeHandle = void*;
  static inline const NativeHandle invalid_handle = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
  using NativeHandle = int;
  static constexpr NativeHandle invalid_handle = -1;
#endif

  // How long a write may wait for the port to take its bytes before it fails.
  static constexpr std::chrono::milliseconds write_timeout{500};

  // Opens `name` (a device path such as /dev/ttyUSB0, or COM5). An unknown baud rate gives
  // InvalidInput; a failing DTR request is ignored (pseudo-terminals have no modem lines).
  static tl::expected<SerialPort, SerialError> open(const std::string& name, std::uint32_t baud_rate);

  SerialPort(SerialPort&& other) noexcept
      : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, invalid_handle)) {}
  SerialPort& operator=(SerialPort&& other) noexcept {
    if (this != &other) {
      close();
      name_ = std::move(other.name_);
      handle_ = std::exchange(other.handle_, invalid_handle);
    }
    return *this;
  }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort() { close(); }

  // Bytes received and not yet read.
  tl::expected<std::size_t, IoError> bytes_waiting();
  // Never waits: reads what is there, up to the size of `into` (0 when nothing is).
  tl::expected<std::size_t, IoError> read(std::span<std::uint8_t> into);
  // Writes every byte, waiting at most `write_timeout` for the port to take them.
  tl::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] NativeHandle native_handle() const noexcept { return handle_; }

 private:
  SerialPort(std::string name, NativeHandle handle) noexcept : name_(std::move(name)), handle_(handle) {}
  void close() noexcept;

  std::string name_;
  NativeHandle handle_ = invalid_handle;
};

// A serial port of USB type as the system lists it.
struct UsbPort {
  std::string port_name;
  std::string description;  // the port name, then product and manufacturer where reported
  friend bool operator==(const UsbPort&, const UsbPort&) = default;
};

// Every USB serial port, in the order the system lists them; an empty list when enumeration fails.
[[nodiscard]] std::vector<UsbPort> list_usb_ports();

// "name product manufacturer", leaving out the texts that are absent or empty.
[[nodiscard]] std::string usb_port_description(const std::string& port_name, const char* product,
                                               const char* manufacturer);

}  // namespace can_usb
