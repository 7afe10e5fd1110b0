/*
 * Reaches Kvaser channels through a CANlib library loaded at run time. `CanlibApi::load` resolves
 * the functions and initialises CANlib. Listing channels keeps that object for one call, while
 * `open_kvaser` configures a channel and moves the object into the `KvaserDriver`, which calls
 * through it until destroyed. Negative CANlib statuses become `KvaserError`, which the driver's
 * own methods wrap once more in `DriverError`.
 */
#include "drivers/kvaser.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <peltagui/build_settings.hpp>

#include "common/utf8.hpp"
#include "drivers/bit_rate.hpp"
#include "logging/log.hpp"

namespace drivers {

namespace {

constexpr const char* log_target = "drivers::kvaser";

// For negative statuses only; callers test the sign first.
tl::unexpected<KvaserError> status_error(int status) {
  return tl::make_unexpected(KvaserError{KvaserError::StatusError{CanlibStatus::from_code(status)}});
}

// Builds the KvaserError through `status_error`, takes it out of its wrapper and puts it in the
// DriverError that the CanDriver interface returns.
tl::unexpected<DriverError> driver_error(int status) {
  return tl::make_unexpected(DriverError{DriverError::Kvaser{status_error(status).value()}});
}

// Fn is deduced from the field passed as `out`, so name and field must belong together: the cast
// accepts any pair. On failure `out` keeps its null.
template <typename Fn>
tl::expected<void, KvaserError> resolve(const DynamicLibrary& library, const char* name, Fn& out) {
  auto symbol = library.symbol(name);
  if (!symbol) return tl::make_unexpected(KvaserError{KvaserError::Library{std::move(symbol.error())}});
  // Back from the untyped function pointer to the function's real type.
  out = reinterpret_cast<Fn>(*symbol);
  return {};
}

}  // namespace

std::string default_canlib_name() {
#ifdef _WIN32
  return peltagui::build_settings::canlib_name_windows;
#else
  return peltagui::build_settings::canlib_name_linux;
#endif
}

// ---- CanlibApi --------------------------------------------------------------------------------

tl::expected<CanlibApi, KvaserError> CanlibApi::load(const std::string& library) {
  auto loaded = DynamicLibrary::load(library);
  if (!loaded) return tl::make_unexpected(KvaserError{KvaserError::Library{std::move(loaded.error())}});

  // Resolved in this order; the first missing one fails the load (and the library is unloaded
  // when `loaded` goes). canClose and canBusOff are required although the tool never calls them.
  Functions f;
  // The braces run all eleven lookups before the loop body starts; the loop then reports the
  // earliest failure.
  for (auto result : {resolve(*loaded, "canInitializeLibrary", f.canInitializeLibrary),
                      resolve(*loaded, "canUnloadLibrary", f.canUnloadLibrary),
                      resolve(*loaded, "canOpenChannel", f.canOpenChannel), resolve(*loaded, "canClose", f.canClose),
                      resolve(*loaded, "canRead", f.canRead), resolve(*loaded, "canWriteWait", f.canWriteWait),
                      resolve(*loaded, "canGetNumberOfChannels", f.canGetNumberOfChannels),
                      resolve(*loaded, "canGetChannelData", f.canGetChannelData),
                      resolve(*loaded, "canSetBusParams", f.canSetBusParams),
                      resolve(*loaded, "canBusOn", f.canBusOn), resolve(*loaded, "canBusOff", f.canBusOff)}) {
    if (!result) return tl::make_unexpected(std::move(result.error()));
  }
  return CanlibApi(std::move(*loaded), f);
}

CanlibApi::CanlibApi(DynamicLibrary library, const Functions& functions) noexcept
    : library_(std::move(library)), fn_(functions) {
  // Only `load` gets here, after every function was found, so the pointer is not null.
  fn_.canInitializeLibrary();
  initialized_ = true;
}

// Clearing the source's flag keeps one canUnloadLibrary per canInitializeLibrary. The copied
// function pointers stay valid because the library handle moves along and is not closed.
CanlibApi::CanlibApi(CanlibApi&& other) noexcept
    : library_(std::move(other.library_)), fn_(other.fn_), initialized_(std::exchange(other.initialized_, false)) {}

CanlibApi::~CanlibApi() {
  // The library object is a member, so it is unloaded after this body has run.
  if (initialized_) fn_.canUnloadLibrary();
}

// ---- Channel list -----------------------------------------------------------------------------

tl::expected<std::vector<KvaserChannel>, KvaserError> list_kvaser_channels(const std::string& library) {
  auto api = CanlibApi::load(library);
  if (!api) return tl::make_unexpected(std::move(api.error()));
  const auto& fn = api->fn();

  int count = 0;
  if (const int status = fn.canGetNumberOfChannels(&count); status < 0) return status_error(status);

  std::vector<KvaserChannel> channels;
  for (int i = 0; i < count; ++i) {
    // Zeroed anew for each channel, so the bytes after the description are NULs that the trimming
    // below can remove.
    std::array<char, canlib::channel_data_buffer_size> buffer{};
    const int status = fn.canGetChannelData(i, canlib::channel_data_description, buffer.data(), buffer.size());
    // One failing channel ends the whole listing; the channels gathered so far are dropped.
    if (status < 0) return status_error(status);
    std::string name = common::utf8_lossy(std::string_view(buffer.data(), buffer.size()));
    const auto first = name.find_first_not_of('\0');
    // A buffer of nothing but NULs still lists the channel, with an empty name.
    if (first == std::string::npos) {
      name.clear();
    } else {
      // The tail goes first, which leaves `first` valid. For NUL, A, B, NUL, NUL, `first` is 1 and
      // the last kept index 2: erasing from 3 and then one character at the front leaves AB.
      name.erase(name.find_last_not_of('\0') + 1);
      name.erase(0, first);
    }
    channels.push_back(KvaserChannel{i, std::move(name)});
  }
  return channels;
}

// ---- Open -------------------------------------------------------------------------------------

tl::expected<std::unique_ptr<KvaserDriver>, KvaserError> open_kvaser(std::uint32_t channel, std::uint32_t bit_rate,
                                                                     const std::string& library) {
  // Every early return below drops `api`, which calls canUnloadLibrary and unloads the library;
  // the channel is not closed separately.
  auto api = CanlibApi::load(library);
  if (!api) return tl::make_unexpected(std::move(api.error()));
  const auto& fn = api->fn();

  const int handle = fn.canOpenChannel(static_cast<int>(channel), 0);
  if (handle < 0) return status_error(handle);

  const auto constant = canlib_bit_rate(bit_rate);
  if (!constant) return tl::make_unexpected(KvaserError{KvaserError::InvalidBitRate{}});

  // Time segments, jump width, sample count and sync mode 0: CANlib's defaults for the constant.
  if (const int status = fn.canSetBusParams(handle, *constant, 0, 0, 0, 0, 0); status < 0) return status_error(status);
  // The bit rate is set before this call, so the channel does not join the bus at another speed.
  if (const int status = fn.canBusOn(handle); status < 0) return status_error(status);

  LOG_INFO(log_target, "Kvaser channel {} on the bus at {} bit/s", channel, bit_rate);
  // The move hands the duty to call canUnloadLibrary to the driver; the local `api` then does
  // nothing when it goes.
  return std::make_unique<KvaserDriver>(std::move(*api), handle);
}

// ---- Driver -----------------------------------------------------------------------------------

KvaserDriver::~KvaserDriver() { LOG_DEBUG(log_target, "Kvaser handle {} released", handle_); }

tl::expected<void, DriverError> KvaserDriver::send(const CanFrame& frame) {
  auto data = frame.data;  // CANlib takes a non-const pointer
  // Keeps CANlib within the eight-byte copy: a frame with `len` 12 is sent with 8 bytes.
  const auto len = static_cast<unsigned int>(std::min<std::size_t>(frame.len, data.size()));
  const int status = api_.fn().canWriteWait(handle_, static_cast<long>(frame.id), data.data(), len, 0,
                                            canlib::write_timeout_ms);
  if (status < 0) return driver_error(status);
  return {};
}

tl::expected<std::optional<CanFrame>, DriverError> KvaserDriver::receive() {
  constexpr int no_message = -2;  // canERR_NOMSG
  long id = 0;
  std::array<std::uint8_t, 8> data{};
  unsigned int dlc = 0;
  unsigned int flags = 0;
  unsigned long time = 0;
  const int status = api_.fn().canRead(handle_, &id, data.data(), &dlc, &flags, &time);
  // Tested before the general failure check, since this status is negative too. Otherwise an idle
  // bus would count as a failure and end the polling in `receive_until` at once.
  if (status == no_message) return std::nullopt;
  if (status < 0) return driver_error(status);

  CanFrame frame;
  frame.id = static_cast<std::uint32_t>(id);
  // A classic CAN DLC of 9..15 still means 8 data bytes; a frame never claims more than it holds.
  frame.len = std::min<std::size_t>(dlc, frame.data.size());
  // Copies only the claimed bytes into a zeroed frame: with a DLC of 3, data[3] to data[7] stay 0
  // whatever canRead left in the buffer.
  std::copy_n(data.begin(), frame.len, frame.data.begin());
  return frame;
}

}  // namespace drivers
