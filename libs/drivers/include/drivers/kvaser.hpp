#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "drivers/driver.hpp"
#include "drivers/dynamic_library.hpp"
#include "drivers/kvaser_error.hpp"
#include "drivers/timer_resolution.hpp"

namespace drivers {

// CANlib's calling convention: stdcall on 32-bit Windows, the platform default everywhere else.
#if defined(_WIN32) && !defined(_WIN64)
#define PELTAGUI_CANLIB_CALL __stdcall
#else
#define PELTAGUI_CANLIB_CALL
#endif

// The CANlib entry points that the tool calls, with CANlib's own C signatures.
namespace canlib {
using InitializeLibraryFn = void(PELTAGUI_CANLIB_CALL*)();
using UnloadLibraryFn = int(PELTAGUI_CANLIB_CALL*)();
using OpenChannelFn = int(PELTAGUI_CANLIB_CALL*)(int channel, int flags);
using CloseFn = int(PELTAGUI_CANLIB_CALL*)(int handle);
using ReadFn = int(PELTAGUI_CANLIB_CALL*)(int handle, long* id, void* msg, unsigned int* dlc, unsigned int* flags,
                                          unsigned long* time);
using WriteWaitFn = int(PELTAGUI_CANLIB_CALL*)(int handle, long id, void* msg, unsigned int dlc, unsigned int flags,
                                               unsigned long timeout);
using GetNumberOfChannelsFn = int(PELTAGUI_CANLIB_CALL*)(int* count);
using GetChannelDataFn = int(PELTAGUI_CANLIB_CALL*)(int channel, int item, void* buffer, std::size_t size);
using SetBusParamsFn = int(PELTAGUI_CANLIB_CALL*)(int handle, long freq, unsigned int tseg1, unsigned int tseg2,
                                                  unsigned int sjw, unsigned int samples, unsigned int sync_mode);
using BusOnFn = int(PELTAGUI_CANLIB_CALL*)(int handle);
using BusOffFn = int(PELTAGUI_CANLIB_CALL*)(int handle);

inline constexpr int channel_data_description = 13;  // item: the device description, ASCII text
inline constexpr std::size_t channel_data_buffer_size = 1024;
inline constexpr unsigned long write_timeout_ms = 20;
}  // namespace canlib

// The CANlib library name of this build for this platform (a setting of the build).
[[nodiscard]] std::string default_canlib_name();

// A loaded and initialised CANlib: the library, its eleven resolved functions and one
// canInitializeLibrary, paired with one canUnloadLibrary (and the unload of the library) when the
// object goes. Several may exist at once. Move-only.
class CanlibApi {
 public:
  struct Functions {
    canlib::InitializeLibraryFn canInitializeLibrary = nullptr;
    canlib::UnloadLibraryFn canUnloadLibrary = nullptr;
    canlib::OpenChannelFn canOpenChannel = nullptr;
    canlib::CloseFn canClose = nullptr;
    canlib::ReadFn canRead = nullptr;
    canlib::WriteWaitFn canWriteWait = nullptr;
    canlib::GetNumberOfChannelsFn canGetNumberOfChannels = nullptr;
    canlib::GetChannelDataFn canGetChannelData = nullptr;
    canlib::SetBusParamsFn canSetBusParams = nullptr;
    canlib::BusOnFn canBusOn = nullptr;
    canlib::BusOffFn canBusOff = nullptr;
  };

  // Loads `library` (a bare name for the system search, or a path), resolves the eleven functions
  // and initialises CANlib. A failure gives Library(..) with the library unloaded again.
  static tl::expected<CanlibApi, KvaserError> load(const std::string& library = default_canlib_name());

  CanlibApi(CanlibApi&& other) noexcept;
  CanlibApi& operator=(CanlibApi&&) = delete;
  CanlibApi(const CanlibApi&) = delete;
  CanlibApi& operator=(const CanlibApi&) = delete;
  ~CanlibApi();

  [[nodiscard]] const Functions& fn() const noexcept { return fn_; }

 private:
  CanlibApi(DynamicLibrary library, const Functions& functions) noexcept;

  DynamicLibrary library_;
  Functions fn_;
  bool initialized_ = false;
};

// One Kvaser channel as CANlib lists it.
struct KvaserChannel {
  std::int32_t channel = 0;
  std::string name;  // the device description
  friend bool operator==(const KvaserChannel&, const KvaserChannel&) = default;
};

// The channels that CANlib reports, in index order. Loads and unloads the library each call.
[[nodiscard]] tl::expected<std::vector<KvaserChannel>, KvaserError> list_kvaser_channels(
    const std::string& library = default_canlib_name());

// The driver of one open Kvaser channel on the bus. It keeps its own loaded CANlib until destroyed
// and holds no lock: CANlib takes concurrent canRead and canWriteWait calls on one handle.
class KvaserDriver final : public CanDriver {
 public:
  KvaserDriver(CanlibApi api, std::int32_t handle) noexcept : api_(std::move(api)), handle_(handle) {}
  ~KvaserDriver() override;
  KvaserDriver(const KvaserDriver&) = delete;
  KvaserDriver& operator=(const KvaserDriver&) = delete;

  // canWriteWait with a 20 ms time-out.
  tl::expected<void, DriverError> send(const CanFrame& frame) override;
  // canRead; never waits.
  tl::expected<std::optional<CanFrame>, DriverError> receive() override;

  [[nodiscard]] std::int32_t handle() const noexcept { return handle_; }

 private:
  CanlibApi api_;
  std::int32_t handle_;
  // The bus's receive thread polls canRead every millisecond (CANlib offers no wait).
  FineTimerResolution timer_resolution_;
};

// Loads CANlib, opens `channel` and puts it on the bus at `bit_rate` (bit/s). A bit rate without a
// CANlib constant gives InvalidBitRate (checked after canOpenChannel). On any failure CANlib is
// unloaded again.
[[nodiscard]] tl::expected<std::unique_ptr<KvaserDriver>, KvaserError> open_kvaser(
    std::uint32_t channel, std::uint32_t bit_rate, const std::string& library = default_canlib_name());

}  // namespace drivers
