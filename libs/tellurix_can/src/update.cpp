// Firmware update through the device's resident boot loader.

#include "tellurix_can/update.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "device_common/boot_loader.hpp"
#include "device_common/firmware_update.hpp"
#include "logging/log.hpp"
#include "tellurix_can/semver.hpp"
#include "tellurix_can/unlock.hpp"
#include "identity.hpp"

namespace tellurix_can {

namespace {

using canopen_client::ClientError;
using device_common::Publish;

constexpr const char* target = TellurixFamily::targets.update;

// Boot-loader objects: 0xB000 controls (:02 check, :03 launch, :04 erase and busy), 0xB001 takes
// the start address of a run of pages (the boot loader places each page after the previous one),
// 0xB004 the descriptor (:01) and the pages (:02) of an image with a descriptor, 0xB002 the pages
// of one without.
constexpr std::uint16_t control_index = 0xB000;
constexpr std::uint16_t image_index = 0xB004;
constexpr std::uint16_t unlock_index = 0xB005;
constexpr device_common::BootLoaderObjects boot_objects{.erase = {control_index, 0x04},
                                                        .descriptor = {image_index, 0x01},
                                                        .address = {0xB001, 0x00},
                                                        .check = {control_index, 0x02},
                                                        .start = {control_index, 0x03},
                                                        .flag_length = 1,
                                                        .address_per = device_common::AddressPer::Run,
                                                        .check_failure = "Failed checking CRC",
                                                        .start_failure = "Failed launching the swap"};

// The application's last byte; the signature area follows it.
constexpr std::uint32_t application_last = 0x08039FFF;

// What depends on the kind of image: whether it carries a descriptor, where its identity text
// lies, the address limit for planning, and the boot-loader object that receives its pages.
struct Layout {
  bool descriptor = false;
  std::uint32_t identity_address = 0;
  std::uint32_t address_limit = 0;
  device_common::BootObject page;
};

// The whole descriptor range must be in the image for the first layout; an image holding just part
// of it gets the second, whose pages go to 0xB002:00 instead of 0xB004:02.
Layout layout_of(const binary_parser::BinaryImage& image) {
  if (image.contains(firmware::descriptor_address, firmware::descriptor_length))
    return {true, firmware::version_block_address, 0x08041200, {image_index, 0x02}};
  return {false, 0x08039800, 0x0803D000, {0xB002, 0x00}};
}

// The second family's steps of the update (`device_common::run_update`).
class Steps : public device_common::UpdateSteps<TellurixError> {
 public:
  // Members are initialised in declaration order, so node_ is ready when boot_ takes it. The
  // device must have a node, since the pointer is dereferenced here, and device, image and options
  // must outlive this object because only references are kept.
  Steps(TellurixDevice& device, const binary_parser::BinaryImage& image, const UpdateOptions& options)
      : device_(device),
        node_(*device.node()),
        image_(image),
        options_(options),
        layout_(layout_of(image)),
        boot_(node_, boot_objects, {TellurixDevice::transfer_error, TellurixDevice::update_error},
              [&device](UpdateState state) { device.set_update_state(std::move(state)); }, options.stop) {}

  // A device without identity text is always updated (and legacy); otherwise when the image's
  // identity text differs from the device's.
  tl::expected<bool, TellurixError> needed() {
    auto text = identity_text(node_.read(identity_index, 0, device_.sdo_timeout(), boot_.control()));
    if (!text) return tl::unexpected(TellurixDevice::transfer_error(std::move(text.error())));
    // Returning here leaves legacy_ at its initial true, so the later steps skip the unlock and
    // plan with the cut after application_last.
    if (!*text) {
      LOG_INFO(target, "The device does not implement id, force update");
      return true;
    }
    running_text_ = std::move(**text);
    // Set before the comparison because plan() and flash() both depend on it; needed() therefore
    // has to run ahead of them.
    legacy_ = is_legacy(running_text_);
    const auto image_text = device_common::image_version(image_, layout_.identity_address);
    // An image whose identity text can't be read counts as different, so the update goes ahead
    // rather than being skipped.
    if (!image_text.error && image_text.text == running_text_) return false;
    LOG_INFO(target, "Updating old: {} new: {}", running_text_, device_common::debug_string(image_text));
    return true;
  }

  tl::expected<device_common::PagePlan, std::string> plan() const {
    // The limit comes from the image's layout, but the cut depends on the device: only a legacy
    // one has its plan cut after 0x08039FFF, which leaves out the signature area.
    const device_common::ImageRules rules{.limit = layout_.address_limit,
                                          .cut_after = legacy_ ? std::optional(application_last) : std::nullopt,
                                          .unwritten = {}};
    auto plan = device_common::plan_update(image_, rules, target);
    if (plan && plan->cut) LOG_INFO(target, "Skipping signature");
    return plan;
  }

  // Initiated, without a report.
  std::optional<UpdateState> begin() {
    // An empty result means the device has moved to Initiated and this update may proceed. A
    // returned state is that of an update already under way, which already_running() turns into
    // the error.
    auto running = device_.move_update_state(UpdateState{UpdateState::Initiated{}}, Publish::No);
    if (!running) LOG_INFO(target, "TelluRix start update");
    return running;
  }

  static TellurixError already_running(const UpdateState& running) {
    LOG_ERROR(target, "Can't start with state {}", running);
    return TellurixDevice::update_error("Update already ongoing");
  }

  // The unlock (not for legacy devices), then Erasing and the boot loader's steps.
  tl::expected<void, TellurixError> flash(const device_common::PagePlan& plan) {
    // The unlock comes before the Erasing state and the boot loader's steps, so a refused or
    // malformed challenge exchange returns before any erase is requested.
    if (!legacy_)
      if (auto unlocked = unlock(); !unlocked) return unlocked;
    device_.set_update_state(UpdateState{UpdateState::Erasing{}});
    // Stays empty for an image without a descriptor. Otherwise the range read here is the one
    // layout_of() found complete in the image.
    std::optional<std::vector<std::uint8_t>> descriptor;
    if (layout_.descriptor) descriptor = image_.read(firmware::descriptor_address, firmware::descriptor_length);
    const auto& t = options_.timing;
    return boot_.flash(device_, plan, descriptor, layout_.page,
                       {{t.erase_poll, t.erase_limit}, t.check_timeout, t.launch_timeout, t.launch_settle}, target,
                       [] {});
  }

  static void failed(const TellurixError& error) { LOG_INFO(target, "TelluRix update failed: {}", error); }
  static void finished() { LOG_INFO(target, "TelluRix update finished OK"); }

 private:
  // Reads the challenge and writes the answer to the same object, 0xB005:01. The read uses the
  // session's control, so it follows the same stop request as the other boot-loader transfers.
  tl::expected<void, TellurixError> unlock() {
    auto challenge = node_.read(unlock_index, 1, device_.sdo_timeout(), boot_.control());
    if (!challenge) return tl::unexpected(TellurixDevice::transfer_error(std::move(challenge.error())));
    // Checked before the span is formed, because a fixed-length span over a shorter buffer would
    // be undefined behaviour.
    if (challenge->size() != challenge_length) return tl::unexpected(TellurixDevice::update_error("Error unlocking"));
    const auto answer = unlock_answer(bootloader_secret(),
                                      std::span<const std::uint8_t, challenge_length>(challenge->data(), challenge_length));
    return boot_.write({unlock_index, 1}, answer, device_.sdo_timeout());
  }

  TellurixDevice& device_;
  canopen_client::Node& node_;
  const binary_parser::BinaryImage& image_;
  const UpdateOptions& options_;
  const Layout layout_;
  device_common::BootLoaderSession<TellurixError, UpdateState> boot_;
  bool legacy_ = true;  // until the device shows an identity text of a newer version
  std::string running_text_;
};

}  // namespace

// Plans the pages between first and last without a device. The caller states whether the target is
// legacy, and the cut is then the same as in Steps::plan().
std::vector<Page> plan_pages(const binary_parser::BinaryImage& image, std::uint32_t first, std::uint32_t last,
                             bool legacy) {
  auto plan = device_common::plan_pages(image, first, last, legacy ? std::optional(application_last) : std::nullopt);
  if (plan.cut) LOG_INFO(target, "Skipping signature");
  return std::move(plan.pages);
}

// Decides from the second field of the identity text. For "A|0.4.0|B" the first bar is at 1, the
// field becomes "0.4.0" and the result is true; with "0.5.0" it is false. Empty text counts as
// legacy, but text without a bar or with a field that doesn't parse does not, so such devices go
// through the unlock.
bool is_legacy(std::string_view identity_text) {
  if (identity_text.empty()) return true;
  // Field 1 of the "|"-separated fields.
  const auto bar = identity_text.find('|');
  if (bar == std::string_view::npos) return false;
  auto field = identity_text.substr(bar + 1);
  // With no second bar, find gives npos and substr keeps the rest of the text, so the version may
  // also be the last field.
  field = field.substr(0, field.find('|'));
  const auto version = parse_semver(field);
  // The bound is inclusive: version 0.4.0 itself is still legacy.
  static const SemVer last_legacy{0, 4, 0, {}, {}};
  return version && *version <= last_legacy;
}

tl::expected<void, TellurixError> update(TellurixDevice& device, const binary_parser::BinaryImage& image,
                                         const UpdateOptions& options) {
  // Steps keeps references to all three arguments and lives only for this call, which returns once
  // run_update has its result.
  Steps steps(device, image, options);
  return device_common::run_update(device, steps);
}

}  // namespace tellurix_can
