#pragma once

// What the firmware update procedures of both device families share: the flash layout of their
// boot loaders, the plan of 2048-byte pages written from an image, the image's version text as the
// logs show it, the progress figure, and the wait for the erase. Each procedure keeps its own
// objects, time-outs, texts and state type.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "binary_parser/binary_image.hpp"
#include "canopen_client/error.hpp"
#include "common/utf8.hpp"

namespace device_common {

inline constexpr std::uint32_t page_size = 2048;
inline constexpr std::uint32_t flash_start = 0x08000000;        // the boot loader's own area starts here
inline constexpr std::uint32_t application_start = 0x08002000;  // the first page
inline constexpr std::uint32_t pages_last = 0x0803CFFF;         // the last byte a page may hold

// One page of the plan: where it goes, its 2048 bytes, and whether it starts a run of contiguous
// pages (a procedure that writes the address once per run writes it before this page).
struct Page {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> data;
  bool new_run = false;
};

struct PagePlan {
  std::vector<Page> pages;
  bool cut = false;  // pages with data above `cut_after` were left out
};

// The pages to write for the image's data from `first` to `last` (both included). Pages sit at
// page boundaries (0x08002000 + k x 2048), whatever the image's first address: the boot loaders
// refuse any other address. Every page that holds a stored byte of that range is written, the one
// of `last` too; its bytes outside the range are 0xFF (gaps inside it read as the image's fill
// byte, as the image's CRC sees them). Pages without data are left out, no page starts above
// `pages_last` (so none reaches past it), and none above `cut_after` when it is given.
[[nodiscard]] PagePlan plan_pages(const binary_parser::BinaryImage& image, std::uint32_t first, std::uint32_t last,
                                  std::optional<std::uint32_t> cut_after = std::nullopt);

// The image's first and last address when it lies within 0x08000000..`limit`, the first moved to
// the application's start when the image holds boot-loader data (logged at debug level as
// "Ignoring bootloader data" under `log_target`); none when it is out of range or empty.
[[nodiscard]] std::optional<binary_parser::Bounds> application_range(const binary_parser::BinaryImage& image,
                                                                     std::uint32_t limit, const char* log_target);

// Addresses from `first` to `last`, both included.
struct AddressRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// What a family's boot loader takes of an image.
struct ImageRules {
  std::uint32_t limit = 0;                   // no image byte above it
  std::optional<std::uint32_t> cut_after;    // no page above it (the plan says it cut)
  std::span<const AddressRange> unwritten;   // within the limit, yet never written: refused
};

// The pages of an image, or why it is refused, as the text of the family's `UpdateError`: checked
// in full before anything is sent to the boot loader, so a refused image never erases a device.
//   "No data in the image"                     an empty image
//   "Hex values are out of range"              a byte below 0x08000000 or above `limit`
//   "Image data at 0x0803D000 is not written"  the first stored byte in an `unwritten` range
//   "No application data in the image"         no byte that would be written as a page
[[nodiscard]] tl::expected<PagePlan, std::string> plan_update(const binary_parser::BinaryImage& image,
                                                              const ImageRules& rules, const char* log_target);

// Percentage of pages done after `done` of `count`, computed in 32-bit floating point.
[[nodiscard]] float sending_percent(std::size_t done, std::size_t count) noexcept;

// The version text stored in an image (200 bytes from `address`, cut at the first zero byte) as a
// decoding result: the text, or where it is not UTF-8.
struct ImageVersion {
  std::string text;
  std::optional<common::Utf8Error> error;
};
[[nodiscard]] ImageVersion image_version(const binary_parser::BinaryImage& image, std::uint32_t address);
// Ok("QDR450|1.4.2|...") or Err(Utf8Error { index: 3, length: 1 }).
[[nodiscard]] std::string debug_string(const ImageVersion& version);

// Sleeps for `duration`; false (early) when a stop is requested.
bool pause_for(std::chrono::milliseconds duration, const std::stop_token& stop);

struct EraseTiming {
  std::chrono::milliseconds poll{100};    // before each read of the erase status
  std::chrono::milliseconds limit{5000};  // not done by then: the erase has failed
};
// Why the erase wait ended without the erase done: none when the time ran out, otherwise the
// read's failure (a stop gives `Cancelled`).
struct EraseFailure {
  std::optional<canopen_client::ClientError> error;
};
// Repeats: pause, give up after the time limit, read the status; 0 is done. An SDO time-out of
// the read does not end the wait (a busy boot loader may not answer while it erases).
tl::expected<void, EraseFailure> wait_for_erase(
    const std::function<tl::expected<std::uint8_t, canopen_client::ClientError>()>& read_status,
    const EraseTiming& timing, const std::stop_token& stop);

}  // namespace device_common
