// Firmware update through the module's resident boot loader.

#include "qdr450_canopen/update.hpp"

#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "device_common/boot_loader.hpp"
#include "device_common/firmware_update.hpp"
#include "logging/log.hpp"

namespace qdr450_canopen {

namespace {

using canopen_client::ClientError;
using device_common::Publish;

constexpr const char* target = Qdr450Family::targets.update;

// Boot-loader objects: 0x5000:02 takes a page and reads as the check result, 0x5000:04 erases and
// reads as busy, 0x5001:00 takes the address of each page (the module's boot loader does not move
// on by itself).
constexpr std::uint16_t boot_index = 0x5000;
constexpr device_common::BootLoaderObjects boot_objects{.erase = {boot_index, 0x04},
                                                        .descriptor = {boot_index, 0x01},
                                                        .address = {0x5001, 0x00},
                                                        .check = {boot_index, 0x02},
                                                        .start = {boot_index, 0x03},
                                                        .flag_length = 4,
                                                        .address_per = device_common::AddressPer::Page};
constexpr device_common::BootObject page_object{boot_index, 0x02};
constexpr std::uint16_t firmware_version_index = 0x5003;

// Between the application area and the descriptor, and between the descriptor and the version
// string block, the boot loader takes nothing: image data there would silently go missing.
constexpr device_common::AddressRange unwritten_ranges[] = {{0x0803D000, 0x0803FFFF}, {0x0804000C, 0x08040FFF}};
const device_common::ImageRules image_rules{.limit = image_address_limit, .cut_after = std::nullopt,
                                            .unwritten = unwritten_ranges};

// The module's steps of the update (`device_common::run_update`).
class Steps : public device_common::UpdateSteps<Qdr450Error> {
 public:
  Steps(Qdr450Device& device, const binary_parser::BinaryImage& image, const UpdateOptions& options)
      : device_(device),
        image_(image),
        options_(options),
        boot_(*device.node(), boot_objects, {Qdr450Device::transfer_error, Qdr450Device::update_error},
              [&device](UpdateState state) { device.set_update_state(std::move(state)); }, options.stop) {}

  // The version string the polling thread read (or read now) against the image's.
  tl::expected<bool, Qdr450Error> needed() {
    auto running = running_version();
    if (!running) return tl::unexpected(running.error());
    running_ = std::move(*running);
    image_version_ = device_common::image_version(image_, firmware::version_block_address);
    return image_version_.error || image_version_.text != running_text();
  }

  tl::expected<device_common::PagePlan, std::string> plan() const {
    return device_common::plan_update(image_, image_rules, target);
  }

  // Erasing, reported; the versions are logged once the update runs.
  std::optional<UpdateState> begin() {
    auto running = device_.move_update_state(UpdateState{UpdateState::Erasing{}}, Publish::Yes);
    if (!running)
      LOG_INFO(target, "Updating old: {} new: {}", common::utf8_lossy(running_text()),
               device_common::debug_string(image_version_));
    return running;
  }

  static Qdr450Error already_running(const UpdateState& /*running*/) {
    return Qdr450Device::update_error("UpdateAlreadyOngoing");
  }

  tl::expected<void, Qdr450Error> flash(const device_common::PagePlan& plan) {
    const auto& t = options_.timing;
    return boot_.flash(device_, plan, image_.read(firmware::descriptor_address, firmware::descriptor_length),
                       page_object, {{t.erase_poll, t.erase_limit}, t.check_timeout, t.start_timeout, t.start_settle},
                       target, [&] { device_.read_version(options_.stop); });
  }

 private:
  tl::expected<Bytes, Qdr450Error> running_version() {
    if (auto known = device_.firmware_version_string()) return std::move(*known);
    auto read = device_.node()->read(firmware_version_index, 0, device_.node()->timeout(), boot_.control());
    if (!read) return tl::unexpected(Qdr450Device::transfer_error(std::move(read.error())));
    return std::move(*read);
  }
  [[nodiscard]] std::string_view running_text() const {
    return {reinterpret_cast<const char*>(running_.data()), running_.size()};
  }

  Qdr450Device& device_;
  const binary_parser::BinaryImage& image_;
  const UpdateOptions& options_;
  device_common::BootLoaderSession<Qdr450Error, UpdateState> boot_;
  Bytes running_;
  device_common::ImageVersion image_version_;
};

}  // namespace

tl::expected<void, Qdr450Error> update(Qdr450Device& device, const binary_parser::BinaryImage& image,
                                       const UpdateOptions& options) {
  Steps steps(device, image, options);
  return device_common::run_update(device, steps);
}

}  // namespace qdr450_canopen
