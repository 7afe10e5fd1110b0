#pragma once

// A pseudo-terminal pair in raw mode: the slave stands in for a serial port (its path is opened
// like /dev/ttyUSB0), the master plays the device on the other end of the cable.

#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace sim {

class Pty {
 public:
  // Opens a pair and puts it in raw mode at once (cooked mode would turn 0D into 0D 0A). The
  // master is non-blocking. The slave stays open here too, so that the master never sees a
  // hang-up while the program under test opens and closes the slave.
  static tl::expected<Pty, std::error_code> open();
  // Whether this system has pseudo-terminals at all (Windows has none).
  static bool available() noexcept;

  Pty(Pty&& other) noexcept;
  Pty& operator=(Pty&& other) noexcept;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();

  [[nodiscard]] int master_fd() const noexcept { return master_; }
  [[nodiscard]] const std::string& slave_path() const noexcept { return slave_path_; }

  // Closes both ends: whoever has the slave open sees a hang-up (the cable is pulled). The path
  // stays known.
  void close() noexcept;

 private:
  Pty(int master, int slave, std::string slave_path) noexcept
      : master_(master), slave_(slave), slave_path_(std::move(slave_path)) {}

  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

}  // namespace sim
