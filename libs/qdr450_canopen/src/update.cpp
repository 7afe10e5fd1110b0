// Firmware update through the module's resident boot loader.

#include "qdr450_canopen/update.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "binary_parser/hex_parser.hpp"
#include "common/bytes.hpp"
#include "common/utf8.hpp"
#include "device_common/firmware_update.hpp"
#include "firmware/images.hpp"
#include "logging/log.hpp"
#include "targets.hpp"

namespace qdr450_canopen {

namespace {

using canopen_client::ClientError;

// Boot-loader objects.
constexpr std::uint16_t boot_index = 0x5000;
constexpr std::uint8_t descriptor_subindex = 0x01;
constexpr std::uint8_t page_subindex = 0x02;  // write: a page; read: the check result
constexpr std::uint8_t start_subindex = 0x03;
constexpr std::uint8_t erase_subindex = 0x04;  // write: erase; read: busy
constexpr std::uint16_t address_index = 0x5001;
constexpr std::uint16_t firmware_version_index = 0x5003;

// Between the application area and the descriptor, and between the descriptor and the version
// string block, the boot loader takes nothing: image data there would silently go missing.
constexpr device_common::AddressRange unwritten_ranges[] = {{0x0803D000, 0x0803FFFF}, {0x0804000C, 0x08040FFF}};
const device_common::ImageRules image_rules{.limit = image_address_limit, .cut_after = std::nullopt,
                                            .unwritten = unwritten_ranges};

Qdr450Error can_error(ClientError error) { return Qdr450Error{Qdr450Error::CanOpen{std::move(error)}}; }
Qdr450Error update_error(std::string text) { return Qdr450Error{Qdr450Error::UpdateError{std::move(text)}}; }

class Procedure {
 public:
  Procedure(Qdr450Device& device, const binary_parser::BinaryImage& image, const UpdateOptions& options)
      : device_(device), node_(*device.node()), image_(image), options_(options) {}

  tl::expected<void, Qdr450Error> run() {
    // Until the state changes, a failure is returned as it is.
    auto running = running_version();
    if (!running) return tl::unexpected(running.error());
    const auto image_version = device_common::image_version(image_, firmware::version_block_address);
    const std::string_view running_text(reinterpret_cast<const char*>(running->data()), running->size());
    if (!image_version.error && image_version.text == running_text) {
      LOG_INFO(targets::update, "Update is not needed");
      return {};
    }
    // Every check of the image comes before the first write to the boot loader: a refused image
    // leaves the module's firmware as it is.
    auto plan = device_common::plan_update(image_, image_rules, targets::update);
    if (!plan) {
      auto refused = update_error(std::move(plan.error()));
      if (!device_.refuse_update(fmt::format("{}", refused))) return tl::unexpected(update_error("UpdateAlreadyOngoing"));
      return tl::unexpected(std::move(refused));
    }
    if (!device_.begin_update()) return tl::unexpected(update_error("UpdateAlreadyOngoing"));
    LOG_INFO(targets::update, "Updating old: {} new: {}", common::utf8_lossy(running_text),
             device_common::debug_string(image_version));

    auto done = flash(*plan);
    if (!done) {
      device_.set_update_state(UpdateState{UpdateState::Failed{fmt::format("{}", done.error())}});
      return done;
    }
    device_.set_update_state(UpdateState{UpdateState::End{}});
    return {};
  }

 private:
  // The version string the polling thread read, or read now.
  tl::expected<Bytes, Qdr450Error> running_version() {
    if (auto known = device_.firmware_version_string()) return std::move(*known);
    auto read = node_.read(firmware_version_index, 0, node_.timeout(), control());
    if (!read) return tl::unexpected(can_error(std::move(read.error())));
    return std::move(*read);
  }

  tl::expected<void, Qdr450Error> flash(const device_common::PagePlan& plan) {
    if (auto erased = erase(); !erased) return erased;

    device_.set_update_state(UpdateState{UpdateState::Sending{0}});
    const auto descriptor = image_.read(firmware::descriptor_address, firmware::descriptor_length);
    if (auto sent = write(boot_index, descriptor_subindex, descriptor, node_.timeout()); !sent) return sent;
    // Every page carries its address: the module's boot loader does not move on by itself.
    for (std::size_t i = 0; i < plan.pages.size(); ++i) {
      const auto& page = plan.pages[i];
      LOG_DEBUG(targets::update, "Write address 0x{:08X}", page.address);
      const auto address = common::to_le_bytes(page.address);
      if (auto sent = write(address_index, 0, address, node_.timeout()); !sent) return sent;
      if (auto sent = write(boot_index, page_subindex, page.data, node_.timeout()); !sent) return sent;
      device_.set_update_state(UpdateState{UpdateState::Sending{device_common::sending_percent(i + 1, plan.pages.size())}});
    }
    if (auto checked = check(); !checked) return checked;
    return start();
  }

  tl::expected<void, Qdr450Error> erase() {
    const auto one = common::to_le_bytes(std::uint32_t{1});
    if (auto sent = write(boot_index, erase_subindex, one, node_.timeout()); !sent) return sent;
    auto erased = device_common::wait_for_erase(
        [&] { return node_.read_as<std::uint8_t>(boot_index, erase_subindex, node_.timeout(), control()); },
        {options_.timing.erase_poll, options_.timing.erase_limit}, options_.stop);
    if (erased) return {};
    if (!erased.error().error) return tl::unexpected(update_error("Timeout during erase"));
    return tl::unexpected(can_error(std::move(*erased.error().error)));
  }

  tl::expected<void, Qdr450Error> check() {
    device_.set_update_state(UpdateState{UpdateState::Checking{}});
    auto passed = node_.read_as<std::uint8_t>(boot_index, page_subindex, options_.timing.check_timeout, control());
    if (!passed) return tl::unexpected(can_error(std::move(passed.error())));
    if (*passed == 0) return tl::unexpected(update_error("CRC failed"));
    return {};
  }

  tl::expected<void, Qdr450Error> start() {
    // No polling cycle runs from the start of the new application to the cache reset.
    auto paused = device_.pause_polling();
    const auto one = common::to_le_bytes(std::uint32_t{1});
    if (auto started = write(boot_index, start_subindex, one, options_.timing.start_timeout); !started) return started;
    // The module runs its new application from here on. A stop (the page is left) skips the
    // pause and the version read, not the cache reset.
    if (device_common::pause_for(options_.timing.start_settle, options_.stop)) device_.read_version(options_.stop);
    device_.restart_polling();
    return {};
  }

  tl::expected<void, Qdr450Error> write(std::uint16_t index, std::uint8_t subindex, std::span<const std::uint8_t> data,
                                        std::chrono::milliseconds timeout) {
    if (options_.stop.stop_requested()) return tl::unexpected(can_error(ClientError::Cancelled{}));
    if (auto written = node_.write(index, subindex, data, timeout, control()); !written)
      return tl::unexpected(can_error(std::move(written.error())));
    return {};
  }

  [[nodiscard]] canopen_client::TransferControl control() const { return {options_.stop, {}}; }

  Qdr450Device& device_;
  canopen_client::Node& node_;
  const binary_parser::BinaryImage& image_;
  const UpdateOptions& options_;
};

// The entry routines' common part: the update (unless the image did not parse), the log line,
// the device let go, then the flag.
tl::expected<void, Qdr450Error> run_entry(std::shared_ptr<Qdr450Device> device,
                                          tl::expected<binary_parser::HexImage, binary_parser::BinaryParserError> image,
                                          const std::shared_ptr<std::atomic<bool>>& done, const UpdateOptions& options) {
  auto result = image ? update(*device, *image, options)
                      : tl::unexpected(update_error(fmt::format("Invalid file {}", image.error())));
  if (!result) LOG_ERROR(targets::page, "Error updating {}", result.error());
  device.reset();  // the routine's share goes before the page hears that it ended
  if (done) done->store(true);
  return result;
}

}  // namespace

tl::expected<void, Qdr450Error> update(Qdr450Device& device, const binary_parser::BinaryImage& image,
                                       const UpdateOptions& options) {
  return Procedure(device, image, options).run();
}

tl::expected<void, Qdr450Error> update_from_builtin(std::shared_ptr<Qdr450Device> device,
                                                    const std::shared_ptr<std::atomic<bool>>& done,
                                                    const UpdateOptions& options) {
  return run_entry(std::move(device), binary_parser::parse_hex(firmware::qdr450_hex()), done, options);
}

tl::expected<void, Qdr450Error> update_from_file(std::shared_ptr<Qdr450Device> device,
                                                 const std::filesystem::path& path,
                                                 const std::shared_ptr<std::atomic<bool>>& done,
                                                 const UpdateOptions& options) {
  return run_entry(std::move(device), binary_parser::parse_hex_file(path), done, options);
}

}  // namespace qdr450_canopen
