#pragma once

// The exchanges with a device's resident boot loader that every firmware update makes, in their
// order: the erase and its wait, the descriptor, the pages (each with its address, or one address
// per run of contiguous pages), the check and the start. A family gives its objects, its error
// type and how a state is published; it keeps its own flow, texts and logs around these steps.
//
//   device_common::BootLoaderSession<Error, UpdateState> boot(node, objects, errors, publish, stop);
//   return boot.flash(device, plan, descriptor, page_object, timing, target, [] {});
//
// or step by step (`erase`, `send`, `check`, `start`, `settle`) where a family needs more.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "binary_parser/hex_parser.hpp"
#include "canopen_client/node.hpp"
#include "common/bytes.hpp"
#include "device_common/firmware_update.hpp"
#include "logging/log.hpp"

namespace device_common {

struct BootObject {
  std::uint16_t index = 0;
  std::uint8_t subindex = 0;
};

// Whether every page carries its address or only the first page of a run.
enum class AddressPer { Page, Run };

// A family's boot loader: its objects, how it takes flags and addresses, and the family's lines
// for a check that cannot be read and a start that fails (none: not logged).
struct BootLoaderObjects {
  BootObject erase;       // write the flag: erase the application; read: nonzero while erasing
  BootObject descriptor;  // the 12-byte image descriptor
  BootObject address;     // the start address of the page (or run of pages) that follows
  BootObject check;       // read: nonzero when the written image passed the device's CRC check
  BootObject start;       // write the flag: start the new firmware
  std::size_t flag_length = 4;  // the value 1 goes as a 32-bit word (4) or a byte (1)
  AddressPer address_per = AddressPer::Page;
  const char* check_failure = nullptr;
  const char* start_failure = nullptr;
};

// The time-outs and pauses of `BootLoaderSession::flash`.
struct FlashTiming {
  EraseTiming erase;
  std::chrono::milliseconds check_timeout{500};
  std::chrono::milliseconds start_timeout{500};
  std::chrono::milliseconds settle{500};  // after the start, before polling starts again
};

// How a family wraps a failed transfer and a failure of the procedure's own.
template <typename Error>
struct BootErrors {
  Error (*transfer)(canopen_client::ClientError);
  Error (*update)(std::string);
};

template <typename Error, typename State>
class BootLoaderSession {
 public:
  using Result = tl::expected<void, Error>;

  BootLoaderSession(canopen_client::Node& node, const BootLoaderObjects& objects, BootErrors<Error> errors,
                    std::function<void(State)> publish, std::stop_token stop)
      : node_(node), objects_(objects), errors_(errors), publish_(std::move(publish)), stop_(std::move(stop)) {}

  // One download with the stop token; a stop requested before it ends the run with `Cancelled`.
  Result write(BootObject object, std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
    if (stop_.stop_requested()) return tl::unexpected(errors_.transfer(canopen_client::ClientError::Cancelled{}));
    if (auto written = node_.write(object.index, object.subindex, data, timeout, control()); !written)
      return tl::unexpected(errors_.transfer(std::move(written.error())));
    return {};
  }

  // Writes the erase flag, then waits until the status reads 0: "Timeout during erase" when the
  // limit passes first; an SDO time-out of a status read does not end the wait.
  Result erase(const EraseTiming& timing) {
    if (auto sent = write(objects_.erase, flag(), node_.timeout()); !sent) return sent;
    auto erased = wait_for_erase(
        [&] { return node_.read_as<std::uint8_t>(objects_.erase.index, objects_.erase.subindex, node_.timeout(), control()); },
        timing, stop_);
    if (erased) return {};
    if (!erased.error().error) return tl::unexpected(errors_.update("Timeout during erase"));
    return tl::unexpected(errors_.transfer(std::move(*erased.error().error)));
  }

  // Sending(0), the descriptor when there is one, then each page to `page_object` after its
  // address ("Write address 0x{:08X}" at debug level) as `per` asks, with Sending(p) after it.
  Result send(const PagePlan& plan, const std::optional<std::vector<std::uint8_t>>& descriptor, BootObject page_object,
              AddressPer per, const char* log_target) {
    publish_(State{typename State::Sending{0}});
    if (descriptor)
      if (auto sent = write(objects_.descriptor, *descriptor, node_.timeout()); !sent) return sent;
    for (std::size_t i = 0; i < plan.pages.size(); ++i) {
      const auto& page = plan.pages[i];
      if (per == AddressPer::Page || page.new_run) {
        LOG_DEBUG(log_target, "Write address 0x{:08X}", page.address);
        const auto address = common::to_le_bytes(page.address);
        if (auto sent = write(objects_.address, address, node_.timeout()); !sent) return sent;
      }
      if (auto sent = write(page_object, page.data, node_.timeout()); !sent) return sent;
      publish_(State{typename State::Sending{sending_percent(i + 1, plan.pages.size())}});
    }
    return {};
  }

  // Checking, then the check result read within `timeout`: "CRC failed" when it is 0. A failed
  // read is logged at error level as `read_failure` when the family logs it.
  Result check(std::chrono::milliseconds timeout, const char* read_failure, const char* log_target) {
    publish_(State{typename State::Checking{}});
    auto passed = node_.read_as<std::uint8_t>(objects_.check.index, objects_.check.subindex, timeout, control());
    if (!passed) {
      if (read_failure) LOG_ERROR(log_target, "{}", read_failure);
      return tl::unexpected(errors_.transfer(std::move(passed.error())));
    }
    if (*passed == 0) return tl::unexpected(errors_.update("CRC failed"));
    return {};
  }

  // Writes the start flag (stoppable like every transfer).
  Result start(std::chrono::milliseconds timeout) { return write(objects_.start, flag(), timeout); }

  // The pause after the start; false (early) when the run is stopped.
  bool settle(std::chrono::milliseconds duration) const { return pause_for(duration, stop_); }

  // Every step in its order: the erase, the descriptor and the pages to `page_object`, the check,
  // then the start while the device's polling waits (`pause_polling`) up to the cache reset
  // (`restart_polling`). `settled` runs after the settle pause unless a stop cut it short; a stop
  // skips the pause, never the cache reset.
  template <typename Device, typename Settled>
  Result flash(Device& device, const PagePlan& plan, const std::optional<std::vector<std::uint8_t>>& descriptor,
               BootObject page_object, const FlashTiming& timing, const char* log_target, Settled&& settled) {
    if (auto erased = erase(timing.erase); !erased) return erased;
    if (auto sent = send(plan, descriptor, page_object, objects_.address_per, log_target); !sent) return sent;
    if (auto checked = check(timing.check_timeout, objects_.check_failure, log_target); !checked) return checked;
    // No polling cycle runs from the start of the new firmware to the cache reset.
    auto paused = device.pause_polling();
    if (auto started = start(timing.start_timeout); !started) {
      if (objects_.start_failure) LOG_ERROR(log_target, "{}", objects_.start_failure);
      return started;
    }
    if (settle(timing.settle)) settled();
    device.restart_polling();
    return {};
  }

  [[nodiscard]] canopen_client::TransferControl control() const { return {stop_, {}}; }
  [[nodiscard]] const std::stop_token& stop() const noexcept { return stop_; }

 private:
  [[nodiscard]] std::vector<std::uint8_t> flag() const {
    auto word = common::to_le_bytes(std::uint32_t{1});
    return {word.begin(), word.begin() + static_cast<std::ptrdiff_t>(objects_.flag_length)};
  }

  canopen_client::Node& node_;
  const BootLoaderObjects& objects_;
  BootErrors<Error> errors_;
  std::function<void(State)> publish_;
  std::stop_token stop_;
};

// The device page's entry routines around a family's `update`: the update unless the image did
// not parse ("Invalid file {}"), a failure logged as "Error updating {}" under `page_target`, the
// routine's share of the device let go before the page hears that it ended, then `done` set
// whatever happened.
template <typename Device, typename Update, typename Error>
tl::expected<void, Error> run_update_entry(std::shared_ptr<Device> device,
                                           tl::expected<binary_parser::HexImage, binary_parser::BinaryParserError> image,
                                           const std::shared_ptr<std::atomic<bool>>& done, Update&& update,
                                           Error (*update_error)(std::string), const char* page_target) {
  tl::expected<void, Error> result =
      image ? update(*device, *image) : tl::unexpected(update_error(fmt::format("Invalid file {}", image.error())));
  if (!result) LOG_ERROR(page_target, "Error updating {}", result.error());
  device.reset();
  if (done) done->store(true);
  return result;
}

}  // namespace device_common
