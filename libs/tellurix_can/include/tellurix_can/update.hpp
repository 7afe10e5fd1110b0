#pragma once

// Firmware update of a device of the second family through its resident boot loader (objects
// 0xB000..0xB005, same node id, the device object's threads keep running):
//
//   identity check (0xB003:00; same text as the image: nothing to do) -> Initiated ->
//   unlock (0xB005:01, not for legacy devices) -> Erasing (0xB000:04) -> Sending(0) ->
//   descriptor (0xB004:01) -> per run of contiguous pages its start address (0xB001:00), then
//   the 2048-byte pages (0xB004:02, or 0xB002:00 for an image without descriptor), Sending(p)
//   after each -> Checking (0xB000:02) -> launch (0xB000:03) -> End, or Failed(text).
//
// A device is legacy when it has no identity text or its version (field 1) is at most 0.4.0:
// it gets no unlock and no pages of the signature area (0x0803A000 on).

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "binary_parser/binary_image.hpp"
#include "device_common/firmware_update.hpp"
#include "device_common/update_procedure.hpp"
#include "firmware/images.hpp"
#include "tellurix_can/device.hpp"
#include "tellurix_can/error.hpp"

namespace tellurix_can {

using device_common::Page;
using device_common::page_size;

// Time-outs and rhythms of the procedure; tests shorten them.
struct UpdateTiming {
  std::chrono::milliseconds erase_poll{100};    // between two reads of the erase status
  std::chrono::milliseconds erase_limit{5000};  // erase not done by then: "Timeout during erase"
  std::chrono::milliseconds check_timeout{300};
  std::chrono::milliseconds launch_timeout{400};
  std::chrono::milliseconds launch_settle{100};  // after the launch, before polling starts again
};

// A stop request ends the run between two transfers with `CanError(Cancelled)` (state Failed).
using UpdateOptions = device_common::UpdateOptionsOf<UpdateTiming>;

// The pages to write for the image's data from `first` to `last` (both included): pages without
// data are left out, the last one is padded with 0xFF, nothing at or above 0x0803D000 is written,
// and for a legacy device nothing from 0x0803A000 on ("Skipping signature").
[[nodiscard]] std::vector<Page> plan_pages(const binary_parser::BinaryImage& image, std::uint32_t first,
                                           std::uint32_t last, bool legacy);

// Whether a device with this identity text is legacy (see above).
[[nodiscard]] bool is_legacy(std::string_view identity_text);

// The whole procedure on the caller's thread. Success also when no update was needed.
tl::expected<void, TellurixError> update(TellurixDevice& device, const binary_parser::BinaryImage& image,
                                         const UpdateOptions& options = {});

// The device page's entry routines, meant for a thread of their own: parse the built-in image (or
// the file), update, log a failure as "Error updating {}", then set `done` whatever happened:
//   update_from_builtin(device, done, options);  update_from_file(device, path, done, options);
inline constexpr device_common::UpdateFromBuiltin<update, firmware::tellurix_hex> update_from_builtin{};
inline constexpr device_common::UpdateFromFile<update> update_from_file{};

}  // namespace tellurix_can
