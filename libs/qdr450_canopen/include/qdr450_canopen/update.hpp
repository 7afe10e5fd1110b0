#pragma once

// Firmware update of a single power module through its resident boot loader (objects 0x5000 and
// 0x5001, same node id; the device object's threads keep running):
//
//   version check (firmware version string, 0x5003:00 when not read yet; the image's version
//   string equal to it: "Update is not needed") -> Erasing (0x5000:04, then its status until 0) ->
//   Sending(0) -> descriptor (0x5000:01) -> per page its address (0x5001:00) and its 2048 bytes
//   (0x5000:02), Sending(p) after each -> Checking (0x5000:02) -> start (0x5000:03, the polling
//   paused) -> End, or Failed(text).
//
//   auto image = binary_parser::parse_hex(firmware::qdr450_hex());
//   if (auto done = qdr450_canopen::update(*device, *image); !done) show(done.error());

#include <chrono>
#include <cstdint>

#include <tl/expected.hpp>

#include "binary_parser/binary_image.hpp"
#include "device_common/update_procedure.hpp"
#include "firmware/images.hpp"
#include "qdr450_canopen/device.hpp"
#include "qdr450_canopen/error.hpp"

namespace qdr450_canopen {

// Highest address an image may hold (its version string block ends there).
inline constexpr std::uint32_t image_address_limit = 0x08041200;

// Time-outs and rhythms of the procedure; tests shorten them.
struct UpdateTiming {
  std::chrono::milliseconds erase_poll{100};    // before each read of the erase status
  std::chrono::milliseconds erase_limit{5000};  // erase not done by then: "Timeout during erase"
  std::chrono::milliseconds check_timeout{500};
  std::chrono::milliseconds start_timeout{500};
  std::chrono::milliseconds start_settle{500};  // after the start, before the version is read again
};

// A stop request ends the run between two transfers with `CanOpen(Cancelled)` (state Failed).
using UpdateOptions = device_common::UpdateOptionsOf<UpdateTiming>;

// The whole procedure on the caller's thread. Success also when no update was needed. Of two
// updates of one device started together, one runs and the other gets
// `UpdateError("UpdateAlreadyOngoing")` without touching the state.
tl::expected<void, Qdr450Error> update(Qdr450Device& device, const binary_parser::BinaryImage& image,
                                       const UpdateOptions& options = {});

// The device page's entry routines, meant for a thread of their own: parse the built-in image (or
// the file; "Invalid file {}" when it does not parse), update, log a failure as "Error updating
// {}" (target "peltagui::devices::qdr450::qdr450_can"), let the device go, then set `done`
// whatever happened:
//   update_from_builtin(device, done, options);  update_from_file(device, path, done, options);
inline constexpr device_common::UpdateFromBuiltin<update, firmware::qdr450_hex> update_from_builtin{};
inline constexpr device_common::UpdateFromFile<update> update_from_file{};

}  // namespace qdr450_canopen
