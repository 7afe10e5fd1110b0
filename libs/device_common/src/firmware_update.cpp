/*
 * Turns a firmware image into the pages to write and offers helpers for the steps around the
 * writing. plan_update refuses an unfit image with a text, narrows the rest to the application's
 * range and has plan_pages cut it into pages. The other functions read the version text, compute
 * progress and wait, with a stop request able to end the wait. No state is kept between calls.
 */
#include "device_common/firmware_update.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/stop.hpp"
#include "logging/log.hpp"

namespace device_common {

PagePlan plan_pages(const binary_parser::BinaryImage& image, std::uint32_t first, std::uint32_t last,
                    std::optional<std::uint32_t> cut_after) {
  PagePlan plan;
  if (last < first) return plan;
  bool new_run = true;
  // 64-bit addresses: the page after the last one of the address space is no wrap to 0.
  for (std::uint64_t m = first & ~std::uint64_t{page_size - 1}; m <= last && m + page_size - 1 <= pages_last;
       m += page_size) {
    // The test is on the page's last byte, so a page that cut_after falls inside is left out
    // whole, unless cut_after is that last byte.
    if (cut_after && m + page_size - 1 > *cut_after) {
      plan.cut = true;
      break;
    }
    const auto from = static_cast<std::uint32_t>(std::max<std::uint64_t>(m, first));
    const auto to = static_cast<std::uint32_t>(std::min<std::uint64_t>(m + page_size - 1, last));
    if (!image.contains(from, to - from + 1)) {
      new_run = true;  // a gap: the next page with data starts a run
      continue;
    }
    // Bytes of the page outside first..last stay 0xFF: if first is m + 4, image data starts at
    // offset 4.
    std::vector<std::uint8_t> data(page_size, 0xFF);
    const auto bytes = image.read(from, to - from + 1);
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(from - m));
    plan.pages.push_back({static_cast<std::uint32_t>(m), std::move(data), new_run});
    new_run = false;
  }
  return plan;
}

std::optional<binary_parser::Bounds> application_range(const binary_parser::BinaryImage& image, std::uint32_t limit,
                                                       const char* log_target) {
  auto bounds = image.bounds();
  if (!bounds || bounds->first < flash_start || bounds->last > limit) return std::nullopt;
  if (bounds->first < application_start) {
    LOG_DEBUG(log_target, "Ignoring bootloader data");
    // An image with boot loader data only now has last below first; plan_pages then gives no pages
    // and plan_update refuses it.
    bounds->first = application_start;
  }
  return bounds;
}

tl::expected<PagePlan, std::string> plan_update(const binary_parser::BinaryImage& image, const ImageRules& rules,
                                                const char* log_target) {
  if (!image.bounds()) return tl::unexpected(std::string("No data in the image"));
  const auto range = application_range(image, rules.limit, log_target);
  if (!range) return tl::unexpected(std::string("Hex values are out of range"));
  // Data in these ranges refuses the whole image, as the plan would otherwise drop it silently.
  for (const auto& unwritten : rules.unwritten) {
    const auto stored = image.sub_image(unwritten.first, unwritten.last - unwritten.first + 1);
    if (!stored.empty()) return tl::unexpected(fmt::format("Image data at 0x{:08X} is not written", (*stored.begin()).first));
  }
  auto plan = plan_pages(image, range->first, range->last, rules.cut_after);
  if (plan.pages.empty()) return tl::unexpected(std::string("No application data in the image"));
  return plan;
}

// 3 of 8 gives 37.5. The count must not be 0; a plan from plan_update has at least one page.
float sending_percent(std::size_t done, std::size_t count) noexcept {
  return static_cast<float>(done) / static_cast<float>(count) * 100.0f;
}

ImageVersion image_version(const binary_parser::BinaryImage& image, std::uint32_t address) {
  constexpr std::uint32_t block_length = 200;
  auto bytes = image.read(address, block_length);
  // The text ends at the first zero byte, so later bytes are not checked as UTF-8; without a zero
  // the whole block is text.
  bytes.erase(std::find(bytes.begin(), bytes.end(), std::uint8_t{0}), bytes.end());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto error = common::first_utf8_error(text)) return {{}, error};
  return {std::string(text), std::nullopt};
}

std::string debug_string(const ImageVersion& version) {
  if (version.error)
    return fmt::format("Err(Utf8Error {{ index: {}, length: {} }})", version.error->index, version.error->length);
  return fmt::format("Ok({:?})", version.text);
}

bool pause_for(std::chrono::milliseconds duration, const std::stop_token& stop) {
  return common::sleep_for(duration, stop);
}

tl::expected<void, EraseFailure> wait_for_erase(
    const std::function<tl::expected<std::uint8_t, canopen_client::ClientError>()>& read_status,
    const EraseTiming& timing, const std::stop_token& stop) {
  using canopen_client::ClientError;
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    // The pause comes before the first read too, and a stop request during it ends the wait as
    // Cancelled.
    if (!pause_for(timing.poll, stop)) return tl::unexpected(EraseFailure{ClientError{ClientError::Cancelled{}}});
    // An EraseFailure without a client error means the time limit has passed.
    if (std::chrono::steady_clock::now() - started > timing.limit) return tl::unexpected(EraseFailure{});
    auto status = read_status();
    if (status && *status == 0) return {};
    // An SDO time-out counts as still erasing, like a non-zero status, and the loop polls again;
    // other errors end the wait.
    if (!status && !status.error().is<ClientError::SdoTimeout>()) return tl::unexpected(EraseFailure{std::move(status.error())});
  }
}

}  // namespace device_common
