#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "drivers/kvaser_error.hpp"

namespace drivers {

// Windows: from now on libraries that this process loads by name (its own and those that they
// load in turn) are searched only in the application's folder and the system folders, never in
// the current folder or on PATH, where anyone could put a library of the same name
// (SetDefaultDllDirectories). Called once at the start of each executable. Nothing elsewhere.
void restrict_library_search() noexcept;

// A shared library loaded at run time; unloaded when the object goes. Move-only.
class DynamicLibrary {
 public:
  // The address of an exported function, as a generic function pointer to be cast to its real type.
  using Symbol = void (*)();

  // `name` is either a bare file name, found by the system's default search, or a path to a file.
  // Windows: a bare name is searched in the application's folder and the system folders only; a
  // path is loaded as given (made absolute) and its dependencies are found beside it or there.
  // Critical-error pop-ups are suppressed for the duration of the load.
  static tl::expected<DynamicLibrary, LibraryError> load(const std::string& name);

  DynamicLibrary(DynamicLibrary&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
      name_ = std::move(other.name_);
    }
    return *this;
  }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary() { close(); }

  // The exported function `symbol_name`, or the loader's message when it is missing.
  [[nodiscard]] tl::expected<Symbol, LibraryError> symbol(const char* symbol_name) const;

 private:
  DynamicLibrary(void* handle, std::string name) noexcept : handle_(handle), name_(std::move(name)) {}
  void close() noexcept;

  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace drivers
