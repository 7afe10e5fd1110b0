// The two device families as update targets of the section.

#include <fmt/format.h>

#include "qdr450_canopen/update.hpp"
#include "tellurix_can/update.hpp"
#include "tools/firmware_update/update_section.hpp"

namespace peltagui::firmware_update {

namespace {

template <typename State>
UpdateSnapshot snapshot(const State& state) {
  UpdateSnapshot out;
  out.initial = state.template is<typename State::NotInitiaded>();
  out.text = fmt::format("{}", state);
  if (const auto* sending = std::get_if<typename State::Sending>(&state.value)) out.sending = sending->percent;
  return out;
}

class Qdr450Target final : public UpdateTarget {
 public:
  explicit Qdr450Target(std::shared_ptr<qdr450_canopen::Qdr450Device> device) : device_(std::move(device)) {}
  [[nodiscard]] std::optional<std::string> firmware_version() const override {
    auto bytes = device_->firmware_version_string();
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  [[nodiscard]] UpdateSnapshot update_state() const override { return snapshot(device_->update_state()); }
  void update_from_builtin(const std::shared_ptr<std::atomic<bool>>& done, std::stop_token stop) override {
    (void)qdr450_canopen::update_from_builtin(device_, done, {std::move(stop), {}});
  }
  void update_from_file(const std::filesystem::path& path, const std::shared_ptr<std::atomic<bool>>& done,
                        std::stop_token stop) override {
    (void)qdr450_canopen::update_from_file(device_, path, done, {std::move(stop), {}});
  }

 private:
  std::shared_ptr<qdr450_canopen::Qdr450Device> device_;
};

class TellurixTarget final : public UpdateTarget {
 public:
  explicit TellurixTarget(std::shared_ptr<tellurix_can::TellurixDevice> device) : device_(std::move(device)) {}
  [[nodiscard]] std::optional<std::string> firmware_version() const override {
    auto text = device_->app_id();
    if (text.empty()) return std::nullopt;
    return text;
  }
  [[nodiscard]] UpdateSnapshot update_state() const override { return snapshot(device_->update_state()); }
  void update_from_builtin(const std::shared_ptr<std::atomic<bool>>& done, std::stop_token stop) override {
    (void)tellurix_can::update_from_builtin(device_, done, {std::move(stop), {}});
  }
  void update_from_file(const std::filesystem::path& path, const std::shared_ptr<std::atomic<bool>>& done,
                        std::stop_token stop) override {
    (void)tellurix_can::update_from_file(device_, path, done, {std::move(stop), {}});
  }

 private:
  std::shared_ptr<tellurix_can::TellurixDevice> device_;
};

}  // namespace

std::shared_ptr<UpdateTarget> make_update_target(std::shared_ptr<qdr450_canopen::Qdr450Device> device) {
  return std::make_shared<Qdr450Target>(std::move(device));
}

std::shared_ptr<UpdateTarget> make_update_target(std::shared_ptr<tellurix_can::TellurixDevice> device) {
  return std::make_shared<TellurixTarget>(std::move(device));
}

}  // namespace peltagui::firmware_update
