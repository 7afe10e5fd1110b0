// Firmware update through the module's resident boot loader.

#include "qdr450_canopen/update.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "binary_parser/hex_parser.hpp"
#include "common/utf8.hpp"
#include "device_common/boot_loader.hpp"
#include "device_common/firmware_update.hpp"
#include "firmware/images.hpp"
#include "logging/log.hpp"
#include "targets.hpp"

namespace qdr450_canopen {

namespace {

using canopen_client::ClientError;

// Boot-loader objects: 0x5000:02 takes a page and reads as the check result, 0x5000:04 erases and
// reads as busy, 0x5001:00 takes the address of each page.
constexpr std::uint16_t boot_index = 0x5000;
constexpr device_common::BootLoaderObjects boot_objects{.erase = {boot_index, 0x04},
                                                        .descriptor = {boot_index, 0x01},
                                                        .address = {0x5001, 0x00},
                                                        .check = {boot_index, 0x02},
                                                        .start = {boot_index, 0x03},
                                                        .flag_length = 4};
constexpr device_common::BootObject page_object{boot_index, 0x02};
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
      : device_(device),
        node_(*device.node()),
        image_(image),
        options_(options),
        boot_(node_, boot_objects, {can_error, update_error},
              [&device](UpdateState state) { device.set_update_state(std::move(state)); }, options.stop) {}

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
    auto read = node_.read(firmware_version_index, 0, node_.timeout(), boot_.control());
    if (!read) return tl::unexpected(can_error(std::move(read.error())));
    return std::move(*read);
  }

  // Erasing was set when the update began.
  tl::expected<void, Qdr450Error> flash(const device_common::PagePlan& plan) {
    const auto& timing = options_.timing;
    if (auto erased = boot_.erase({timing.erase_poll, timing.erase_limit}); !erased) return erased;
    // Every page carries its address: the module's boot loader does not move on by itself.
    const auto descriptor = image_.read(firmware::descriptor_address, firmware::descriptor_length);
    if (auto sent = boot_.send(plan, descriptor, page_object, device_common::AddressPer::Page, targets::update); !sent)
      return sent;
    if (auto checked = boot_.check(timing.check_timeout, nullptr, targets::update); !checked) return checked;
    return start();
  }

  tl::expected<void, Qdr450Error> start() {
    // No polling cycle runs from the start of the new application to the cache reset.
    auto paused = device_.pause_polling();
    if (auto started = boot_.start(options_.timing.start_timeout); !started) return started;
    // The module runs its new application from here on. A stop (the page is left) skips the
    // pause and the version read, not the cache reset.
    if (boot_.settle(options_.timing.start_settle)) device_.read_version(options_.stop);
    device_.restart_polling();
    return {};
  }

  Qdr450Device& device_;
  canopen_client::Node& node_;
  const binary_parser::BinaryImage& image_;
  const UpdateOptions& options_;
  device_common::BootLoaderSession<Qdr450Error, UpdateState> boot_;
};

tl::expected<void, Qdr450Error> run_entry(std::shared_ptr<Qdr450Device> device,
                                          tl::expected<binary_parser::HexImage, binary_parser::BinaryParserError> image,
                                          const std::shared_ptr<std::atomic<bool>>& done, const UpdateOptions& options) {
  return device_common::run_update_entry(
      std::move(device), std::move(image), done,
      [&options](Qdr450Device& d, const binary_parser::BinaryImage& i) { return update(d, i, options); }, update_error,
      targets::page);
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
