// Firmware update through the device's resident boot loader.

#include "tellurix_can/update.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "binary_parser/hex_parser.hpp"
#include "common/bytes.hpp"
#include "device_common/firmware_update.hpp"
#include "firmware/images.hpp"
#include "logging/log.hpp"
#include "tellurix_can/semver.hpp"
#include "tellurix_can/unlock.hpp"
#include "targets.hpp"

namespace tellurix_can {

namespace {

using canopen_client::ClientError;

// Boot-loader objects.
constexpr std::uint16_t control_index = 0xB000;
constexpr std::uint8_t check_subindex = 0x02;
constexpr std::uint8_t launch_subindex = 0x03;
constexpr std::uint8_t erase_subindex = 0x04;
constexpr std::uint16_t address_index = 0xB001;
constexpr std::uint16_t legacy_page_index = 0xB002;
constexpr std::uint16_t app_id_index = 0xB003;
constexpr std::uint16_t image_index = 0xB004;
constexpr std::uint8_t descriptor_subindex = 0x01;
constexpr std::uint8_t page_subindex = 0x02;
constexpr std::uint16_t unlock_index = 0xB005;

// The application's last byte; the signature area follows it.
constexpr std::uint32_t application_last = 0x08039FFF;

struct Layout {
  bool descriptor = false;
  std::uint32_t identity_address = 0;
  std::uint32_t address_limit = 0;
  std::uint16_t page_index = 0;
  std::uint8_t page_subindex = 0;
};

Layout layout_of(const binary_parser::BinaryImage& image) {
  if (image.contains(firmware::descriptor_address, firmware::descriptor_length))
    return {true, firmware::version_block_address, 0x08041200, image_index, page_subindex};
  return {false, 0x08039800, 0x0803D000, legacy_page_index, 0};
}

TellurixError can_error(ClientError error) { return TellurixError{TellurixError::CanError{std::move(error)}}; }
TellurixError update_error(std::string text) { return TellurixError{TellurixError::UpdateError{std::move(text)}}; }

class Procedure {
 public:
  Procedure(TellurixDevice& device, const binary_parser::BinaryImage& image, const UpdateOptions& options)
      : device_(device), node_(*device.node()), image_(image), options_(options), layout_(layout_of(image)) {}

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
    if (auto erased = erase(); !erased) return erased;

    device_.set_update_state(UpdateState{UpdateState::Sending{0}});
    if (layout_.descriptor) {
      const auto descriptor = image_.read(firmware::descriptor_address, firmware::descriptor_length);
      if (auto sent = write(image_index, descriptor_subindex, descriptor, device_.sdo_timeout()); !sent) return sent;
    }
    const auto& pages = plan.pages;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const Page& page = pages[i];
      if (page.new_run) {
        LOG_DEBUG(targets::update, "Write address 0x{:08X}", page.address);
        const auto address = common::to_le_bytes(page.address);
        if (auto sent = write(address_index, 0, address, device_.sdo_timeout()); !sent) return sent;
      }
      if (auto sent = write(layout_.page_index, layout_.page_subindex, page.data, device_.sdo_timeout()); !sent)
        return sent;
      device_.set_update_state(UpdateState{UpdateState::Sending{device_common::sending_percent(i + 1, pages.size())}});
    }
    if (auto checked = check(); !checked) return checked;
    return launch();
  }

  tl::expected<void, TellurixError> unlock() {
    auto challenge = node_.read(unlock_index, 1, device_.sdo_timeout(), control());
    if (!challenge) return tl::unexpected(can_error(std::move(challenge.error())));
    if (challenge->size() != challenge_length) return tl::unexpected(update_error("Error unlocking"));
    const auto answer = unlock_answer(bootloader_secret(),
                                      std::span<const std::uint8_t, challenge_length>(challenge->data(), challenge_length));
    return write(unlock_index, 1, answer, device_.sdo_timeout());
  }

  tl::expected<void, TellurixError> erase() {
    device_.set_update_state(UpdateState{UpdateState::Erasing{}});
    const std::uint8_t one[] = {1};
    if (auto sent = write(control_index, erase_subindex, one, device_.sdo_timeout()); !sent) return sent;
    auto erased = device_common::wait_for_erase(
        [&] { return node_.read_as<std::uint8_t>(control_index, erase_subindex, device_.sdo_timeout(), control()); },
        {options_.timing.erase_poll, options_.timing.erase_limit}, options_.stop);
    if (erased) return {};
    if (!erased.error().error) return tl::unexpected(update_error("Timeout during erase"));
    return tl::unexpected(can_error(std::move(*erased.error().error)));
  }

  tl::expected<void, TellurixError> check() {
    device_.set_update_state(UpdateState{UpdateState::Checking{}});
    auto passed = node_.read_as<std::uint8_t>(control_index, check_subindex, options_.timing.check_timeout, control());
    if (!passed) {
      LOG_ERROR(targets::update, "Failed checking CRC");
      return tl::unexpected(can_error(std::move(passed.error())));
    }
    if (*passed == 0) return tl::unexpected(update_error("CRC failed"));
    return {};
  }

  tl::expected<void, TellurixError> launch() {
    // The polling thread waits between two cycles until the device runs its new firmware.
    auto paused = device_.pause_polling();
    const std::uint8_t one[] = {1};
    if (auto launched = write(control_index, launch_subindex, one, options_.timing.launch_timeout); !launched) {
      LOG_ERROR(targets::update, "Failed launching the swap");
      return launched;
    }
    // The swap is under way; a stop (the page is left) skips the pause, not the cache reset.
    device_common::pause_for(options_.timing.launch_settle, options_.stop);
    device_.restart_polling();
    return {};
  }

  tl::expected<void, TellurixError> write(std::uint16_t index, std::uint8_t subindex, std::span<const std::uint8_t> data,
                                          std::chrono::milliseconds timeout) {
    if (options_.stop.stop_requested()) return tl::unexpected(can_error(ClientError::Cancelled{}));
    if (auto written = node_.write(index, subindex, data, timeout, control()); !written)
      return tl::unexpected(can_error(std::move(written.error())));
    return {};
  }

  [[nodiscard]] canopen_client::TransferControl control() const { return {options_.stop, {}}; }

  TellurixDevice& device_;
  canopen_client::Node& node_;
  const binary_parser::BinaryImage& image_;
  const UpdateOptions& options_;
  const Layout layout_;
  bool has_identity_ = false;
  std::string running_text_;
};

// Shared end of the two entry routines.
tl::expected<void, TellurixError> finish(tl::expected<void, TellurixError> result,
                                         const std::shared_ptr<std::atomic<bool>>& done) {
  if (!result) LOG_ERROR(targets::page, "Error updating {}", result.error());
  if (done) done->store(true);
  return result;
}

tl::expected<void, TellurixError> update_parsed(TellurixDevice& device,
                                                tl::expected<binary_parser::HexImage, binary_parser::BinaryParserError> image,
                                                const UpdateOptions& options) {
  if (!image) return tl::unexpected(update_error(fmt::format("Invalid file {}", image.error())));
  return update(device, *image, options);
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
  auto result = update_parsed(*device, binary_parser::parse_hex(firmware::tellurix_hex()), options);
  device.reset();  // the routine's share goes before the page hears that it ended
  return finish(std::move(result), done);
}

tl::expected<void, TellurixError> update_from_file(std::shared_ptr<TellurixDevice> device,
                                                   const std::filesystem::path& path,
                                                   const std::shared_ptr<std::atomic<bool>>& done,
                                                   const UpdateOptions& options) {
  auto result = update_parsed(*device, binary_parser::parse_hex_file(path), options);
  device.reset();
  return finish(std::move(result), done);
}

}  // namespace tellurix_can
