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
inline constexpr std::uint32_t pages_last = 0x0803CFFF;         // no page starts above it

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

// The pages to write for the image's data from `first` to `last` (both included): every page that
// holds a byte of that range, the one of `last` too (counting ceil((last - first) / 2048) pages
// would drop it when `last` is the first byte of a page, and write nothing for a one-byte image);
// pages without data are left out, the last one is padded with 0xFF, nothing above `pages_last` is
// written, and nothing above `cut_after` when it is given.
[[nodiscard]] PagePlan plan_pages(const binary_parser::BinaryImage& image, std::uint32_t first, std::uint32_t last,
                                  std::optional<std::uint32_t> cut_after = std::nullopt);

// The image's first and last address when it lies within 0x08000000..`limit`, the first moved to
// the application's start when the image holds boot-loader data (logged at debug level as
// "Ignoring bootloader data" under `log_target`); none when it is out of range or empty.
[[nodiscard]] std::optional<binary_parser::Bounds> application_range(const binary_parser::BinaryImage& image,
                                                                     std::uint32_t limit, const char* log_target);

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
