#pragma once

// The serial port: open by name at a baud rate (8 data bits, no parity, 1 stop bit, no flow
// control, DTR on), reads that never wait, writes of whole buffers, and a wait for input that
// another thread can end at once. termios and poll on POSIX (a pseudo-terminal works too), the
// Win32 communications API with overlapped I/O on Windows; same interface.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // True for the error of a write whose time-out ran out: the port is slow, not gone.
  [[nodiscard]] static bool is_write_timeout(const IoError& error) noexcept;

  // Opens `name` (a device path such as /dev/ttyUSB0, or COM5) for this port alone: while it is
  // open, every other open of the same port fails (Io, "busy" on POSIX, "access denied" on
  // Windows), until it is closed. An unknown baud rate gives InvalidInput; a failing DTR request
  // is ignored (pseudo-terminals have no modem lines).
  static tl::expected<SerialPort, SerialError> open(const std::string& name, std::uint32_t baud_rate);

  SerialPort(SerialPort&& other) noexcept
      : name_(std::move(other.name_)),
        handle_(std::exchange(other.handle_, invalid_handle)),
        waker_(std::move(other.waker_)) {}
  SerialPort& operator=(SerialPort&& other) noexcept {
    if (this != &other) {
      close();
      name_ = std::move(other.name_);
      handle_ = std::exchange(other.handle_, invalid_handle);
      waker_ = std::move(other.waker_);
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
  // Drops every byte received and not yet read (what came before the port was opened).
  tl::expected<void, IoError> discard_input();

  // Waits until input is waiting (true), or `interrupt_wait` is called or `limit` passes (false).
  // A port that hung up or failed (an unplugged adapter) gives its error; whatever it received
  // before stays readable. One thread waits at a time.
  tl::expected<bool, IoError> wait_for_input(std::chrono::milliseconds limit);
  // Ends the current wait at once, or the next one if none is under way. Any thread.
  void interrupt_wait() noexcept;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] NativeHandle native_handle() const noexcept { return handle_; }

 private:
  // What the wait needs besides the port: a pipe on POSIX, events on Windows.
  struct Waker;
  struct WakerDeleter {
    void operator()(Waker* waker) const noexcept;
  };

  SerialPort(std::string name, NativeHandle handle) noexcept : name_(std::move(name)), handle_(handle) {}
  void close() noexcept;

  std::string name_;
  NativeHandle handle_ = invalid_handle;
  std::unique_ptr<Waker, WakerDeleter> waker_;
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
