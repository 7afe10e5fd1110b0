// Firmware update through the device's resident boot loader.

#include "tellurix_can/update.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "binary_parser/hex_parser.hpp"
#include "device_common/boot_loader.hpp"
#include "device_common/firmware_update.hpp"
#include "firmware/images.hpp"
#include "logging/log.hpp"
#include "tellurix_can/semver.hpp"
#include "tellurix_can/unlock.hpp"
#include "targets.hpp"

namespace tellurix_can {

namespace {

using canopen_client::ClientError;

// Boot-loader objects: 0xB000 controls (:02 check, :03 launch, :04 erase and busy), 0xB001 takes
// the start address of a run of pages, 0xB004 the descriptor (:01) and the pages (:02) of an image
// with a descriptor, 0xB002 the pages of one without.
constexpr std::uint16_t control_index = 0xB000;
constexpr std::uint16_t app_id_index = 0xB003;
constexpr std::uint16_t image_index = 0xB004;
constexpr std::uint16_t unlock_index = 0xB005;
constexpr device_common::BootLoaderObjects boot_objects{.erase = {control_index, 0x04},
                                                        .descriptor = {image_index, 0x01},
                                                        .address = {0xB001, 0x00},
                                                        .check = {control_index, 0x02},
                                                        .start = {control_index, 0x03},
                                                        .flag_length = 1};

// The application's last byte; the signature area follows it.
constexpr std::uint32_t application_last = 0x08039FFF;

struct Layout {
  bool descriptor = false;
  std::uint32_t identity_address = 0;
  std::uint32_t address_limit = 0;
  device_common::BootObject page;
};

Layout layout_of(const binary_parser::BinaryImage& image) {
  if (image.contains(firmware::descriptor_address, firmware::descriptor_length))
    return {true, firmware::version_block_address, 0x08041200, {image_index, 0x02}};
  return {false, 0x08039800, 0x0803D000, {0xB002, 0x00}};
}

TellurixError can_error(ClientError error) { return TellurixError{TellurixError::CanError{std::move(error)}}; }
TellurixError update_error(std::string text) { return TellurixError{TellurixError::UpdateError{std::move(text)}}; }

class Procedure {
 public:
  Procedure(TellurixDevice& device, const binary_parser::BinaryImage& image, const UpdateOptions& options)
      : device_(device),
        node_(*device.node()),
        image_(image),
        options_(options),
        layout_(layout_of(image)),
        boot_(node_, boot_objects, {can_error, update_error},
              [&device](UpdateState state) { device.set_update_state(std::move(state)); }, options.stop) {}

  tl::expected<void, TellurixError> run() {
    // Steps before the state changes: nothing to report on failure.
    auto identity = read_identity();
    if (!identity) return tl::unexpected(identity.error());
    if (*identity && **identity == Needed::No) return {};
    const std::string device_text = running_text_;

    const bool legacy = !has_identity_ || is_legacy(device_text);
    // Every check of the image comes before the first write to the boot loader (the unlock
    // included): a refused image leaves the device's firmware as it is.
    auto plan = plan_update(legacy);
    if (!plan) {
      auto refused = update_error(std::move(plan.error()));
      if (auto running = device_.refuse_update(fmt::format("{}", refused))) return already_ongoing(*running);
      LOG_INFO(targets::update, "TelluRix update failed: {}", refused);
      return tl::unexpected(std::move(refused));
    }
    if (auto refused = device_.begin_update()) return already_ongoing(*refused);
    auto done = flash(*plan, legacy);
    if (!done) {
      device_.set_update_state(UpdateState{UpdateState::Failed{fmt::format("{}", done.error())}});
      LOG_INFO(targets::update, "TelluRix update failed: {}", done.error());
      return done;
    }
    device_.set_update_state(UpdateState{UpdateState::End{}});
    LOG_INFO(targets::update, "TelluRix update finished OK");
    return {};
  }

 private:
  enum class Needed { Yes, No };

  // Nothing when the device has no identity text; otherwise whether the image differs from it.
  tl::expected<std::optional<Needed>, TellurixError> read_identity() {
    auto text = node_.read(app_id_index, 0, device_.sdo_timeout(), control()).and_then([](canopen_client::Bytes b) {
      return canopen_client::from_sdo_bytes<std::string>(std::move(b));
    });
    const bool missing = !text && text.error().is<ClientError::SdoError>() &&
                         text.error().get_if<ClientError::SdoError>()->reason == canopen::AbortCode::Kind::ObjectNotExists;
    const bool no_text = (text && text->empty()) || (!text && text.error().is<ClientError::InvalidConversion>());
    if (missing || no_text) {
      LOG_INFO(targets::update, "The device does not implement id, force update");
      return std::optional<Needed>{};
    }
    if (!text) return tl::unexpected(can_error(std::move(text.error())));
    has_identity_ = true;
    running_text_ = std::move(*text);
    const auto image_text = device_common::image_version(image_, layout_.identity_address);
    if (!image_text.error && image_text.text == running_text_) {
      LOG_INFO(targets::update, "Update is not needed");
      return Needed::No;
    }
    LOG_INFO(targets::update, "Updating old: {} new: {}", running_text_, device_common::debug_string(image_text));
    return Needed::Yes;
  }

  static tl::expected<void, TellurixError> already_ongoing(const UpdateState& running) {
    LOG_ERROR(targets::update, "Can't start with state {}", running);
    return tl::unexpected(update_error("Update already ongoing"));
  }

  tl::expected<device_common::PagePlan, std::string> plan_update(bool legacy) const {
    const device_common::ImageRules rules{.limit = layout_.address_limit,
                                          .cut_after = legacy ? std::optional(application_last) : std::nullopt,
                                          .unwritten = {}};
    auto plan = device_common::plan_update(image_, rules, targets::update);
    if (plan && plan->cut) LOG_INFO(targets::update, "Skipping signature");
    return plan;
  }

  tl::expected<void, TellurixError> flash(const device_common::PagePlan& plan, bool legacy) {
    if (!legacy)
      if (auto unlocked = unlock(); !unlocked) return unlocked;
    device_.set_update_state(UpdateState{UpdateState::Erasing{}});
    const auto& timing = options_.timing;
    if (auto erased = boot_.erase({timing.erase_poll, timing.erase_limit}); !erased) return erased;
    // Pages that continue a run carry no address: the boot loader places each after the previous.
    std::optional<std::vector<std::uint8_t>> descriptor;
    if (layout_.descriptor) descriptor = image_.read(firmware::descriptor_address, firmware::descriptor_length);
    if (auto sent = boot_.send(plan, descriptor, layout_.page, device_common::AddressPer::Run, targets::update); !sent)
      return sent;
    if (auto checked = boot_.check(timing.check_timeout, "Failed checking CRC", targets::update); !checked) return checked;
    return launch();
  }

  tl::expected<void, TellurixError> unlock() {
    auto challenge = node_.read(unlock_index, 1, device_.sdo_timeout(), control());
    if (!challenge) return tl::unexpected(can_error(std::move(challenge.error())));
    if (challenge->size() != challenge_length) return tl::unexpected(update_error("Error unlocking"));
    const auto answer = unlock_answer(bootloader_secret(),
                                      std::span<const std::uint8_t, challenge_length>(challenge->data(), challenge_length));
    return boot_.write({unlock_index, 1}, answer, device_.sdo_timeout());
  }

  tl::expected<void, TellurixError> launch() {
    // The polling thread waits between two cycles until the device runs its new firmware.
    auto paused = device_.pause_polling();
    if (auto launched = boot_.start(options_.timing.launch_timeout); !launched) {
      LOG_ERROR(targets::update, "Failed launching the swap");
      return launched;
    }
    // The swap is under way; a stop (the page is left) skips the pause, not the cache reset.
    boot_.settle(options_.timing.launch_settle);
    device_.restart_polling();
    return {};
  }

  [[nodiscard]] canopen_client::TransferControl control() const { return boot_.control(); }

  TellurixDevice& device_;
  canopen_client::Node& node_;
  const binary_parser::BinaryImage& image_;
  const UpdateOptions& options_;
  const Layout layout_;
  device_common::BootLoaderSession<TellurixError, UpdateState> boot_;
  bool has_identity_ = false;
  std::string running_text_;
};

tl::expected<void, TellurixError> run_entry(std::shared_ptr<TellurixDevice> device,
                                            tl::expected<binary_parser::HexImage, binary_parser::BinaryParserError> image,
                                            const std::shared_ptr<std::atomic<bool>>& done, const UpdateOptions& options) {
  return device_common::run_update_entry(
      std::move(device), std::move(image), done,
      [&options](TellurixDevice& d, const binary_parser::BinaryImage& i) { return update(d, i, options); },
      update_error, targets::page);
}

}  // namespace

std::vector<Page> plan_pages(const binary_parser::BinaryImage& image, std::uint32_t first, std::uint32_t last,
                             bool legacy) {
  auto plan = device_common::plan_pages(image, first, last, legacy ? std::optional(application_last) : std::nullopt);
  if (plan.cut) LOG_INFO(targets::update, "Skipping signature");
  return std::move(plan.pages);
}

bool is_legacy(std::string_view identity_text) {
  if (identity_text.empty()) return true;
  // Field 1 of the "|"-separated fields.
  const auto bar = identity_text.find('|');
  if (bar == std::string_view::npos) return false;
  auto field = identity_text.substr(bar + 1);
  field = field.substr(0, field.find('|'));
  const auto version = parse_semver(field);
  static const SemVer last_legacy{0, 4, 0, {}, {}};
  return version && *version <= last_legacy;
}

tl::expected<void, TellurixError> update(TellurixDevice& device, const binary_parser::BinaryImage& image,
                                         const UpdateOptions& options) {
  return Procedure(device, image, options).run();
}

tl::expected<void, TellurixError> update_from_builtin(std::shared_ptr<TellurixDevice> device,
                                                      const std::shared_ptr<std::atomic<bool>>& done,
                                                      const UpdateOptions& options) {
  return run_entry(std::move(device), binary_parser::parse_hex(firmware::tellurix_hex()), done, options);
}

tl::expected<void, TellurixError> update_from_file(std::shared_ptr<TellurixDevice> device,
                                                   const std::filesystem::path& path,
                                                   const std::shared_ptr<std::atomic<bool>>& done,
                                                   const UpdateOptions& options) {
  return run_entry(std::move(device), binary_parser::parse_hex_file(path), done, options);
}

}  // namespace tellurix_can
