#pragma once

// What tests need from the operating system, for POSIX and Windows alike: a process number for
// unique file names, a temporary directory, environment variables set for a scope, a command
// line run with its output collected, and address space reserved without memory behind it.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
// windows.h first
#include <process.h>
#else
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace peltagui::test {

inline long process_id() {
#if defined(_WIN32)
  return static_cast<long>(::_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

// Sets (or with nullopt removes) an environment variable; the destructor restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    set(value);
  }
  ~ScopedEnv() { set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) const {
#if defined(_WIN32)
    // An empty value removes the variable.
    ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  std::optional<std::string> previous_;
};

// Makes the C library read TZ again after it was changed.
inline void reload_time_zone() {
#if defined(_WIN32)
  ::_tzset();
#else
  ::tzset();
#endif
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "peltagui_test") {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       (std::string(prefix) + "." + std::to_string(process_id()) + "." + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = std::move(candidate);
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct CommandResult {
  int exit_code = -1;   // -1 when the command did not end normally
  std::string output;  // what it printed on standard output
};

// Runs a command line through the system's shell and collects its standard output.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
#if defined(_WIN32)
  // cmd.exe strips the outer quotes of a line that starts with one: keep the line as it is.
  std::FILE* pipe = ::_popen(("\"" + command + "\"").c_str(), "rb");
#else
  std::FILE* pipe = ::popen(command.c_str(), "r");
#endif
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
#if defined(_WIN32)
  result.exit_code = ::_pclose(pipe);
#else
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return result;
}

// `size` bytes of address space that read as nothing is ever touched; empty when the system refuses.
class ReservedAddressSpace {
 public:
  explicit ReservedAddressSpace(std::size_t size) : size_(size) {
#if defined(_WIN32)
    area_ = ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
#else
    void* area = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    area_ = area == MAP_FAILED ? nullptr : area;
#endif
  }
  ~ReservedAddressSpace() {
    if (area_ == nullptr) return;
#if defined(_WIN32)
    ::VirtualFree(area_, 0, MEM_RELEASE);
#else
    ::munmap(area_, size_);
#endif
  }
  ReservedAddressSpace(const ReservedAddressSpace&) = delete;
  ReservedAddressSpace& operator=(const ReservedAddressSpace&) = delete;

  [[nodiscard]] const void* data() const { return area_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  void* area_ = nullptr;
  std::size_t size_;
};

}  // namespace peltagui::test
