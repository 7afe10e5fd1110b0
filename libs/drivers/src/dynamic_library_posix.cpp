#include <dlfcn.h>

#include <utility>

#include "drivers/dynamic_library.hpp"

namespace drivers {

namespace {

// dlerror() is per thread and cleared by reading it.
std::string last_error(const char* fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

tl::expected<DynamicLibrary, LibraryError> DynamicLibrary::load(const std::string& name) {
  ::dlerror();
  // A name without a slash goes through the default search; one with a slash is used as a path.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return tl::make_unexpected(LibraryError{last_error("cannot load library")});
  return DynamicLibrary(handle, name);
}

void DynamicLibrary::close() noexcept {
  if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

tl::expected<DynamicLibrary::Symbol, LibraryError> DynamicLibrary::symbol(const char* symbol_name) const {
  if (handle_ == nullptr) return tl::make_unexpected(LibraryError{"library not loaded"});
  ::dlerror();
  void* address = ::dlsym(handle_, symbol_name);
  // A function is never at address 0, so a null result means the symbol is missing.
  if (address == nullptr)
    return tl::make_unexpected(LibraryError{last_error((name_ + ": undefined symbol: " + symbol_name).c_str())});
  // POSIX guarantees that object and function pointers convert both ways.
  return reinterpret_cast<Symbol>(address);
}

void restrict_library_search() noexcept {}

}  // namespace drivers
