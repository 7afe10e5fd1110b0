// The two device families as update targets of the section.

#include "qdr450_canopen/update.hpp"
#include "tellurix_can/update.hpp"
#include "tools/firmware_update/update_section.hpp"

namespace peltagui::firmware_update {

// Wraps the device in the shared template by giving it three functions: one to read the version
// and two to run an update. The explicit template argument keeps this call from resolving to this
// overload again.
std::shared_ptr<UpdateTarget> make_update_target(std::shared_ptr<qdr450_canopen::Qdr450Device> device) {
  using qdr450_canopen::Qdr450Device;
  return make_update_target<Qdr450Device>(
      std::move(device),
      {.firmware_version = [](const Qdr450Device& module) -> std::optional<std::string> {
         auto bytes = module.firmware_version_string();
         // No version string yet is passed on as none, which is different from an empty string:
         // the section stays undecided instead of comparing.
         if (!bytes) return std::nullopt;
         // The version arrives as raw bytes and is copied one to one, without looking for a
         // terminator.
         return std::string(bytes->begin(), bytes->end());
       },
       .from_builtin = [](const std::shared_ptr<Qdr450Device>& module, const std::shared_ptr<std::atomic<bool>>& done,
                          std::stop_token stop) {
         (void)qdr450_canopen::update_from_builtin(module, done, {std::move(stop), {}});
       },
       .from_file = [](const std::shared_ptr<Qdr450Device>& module, const std::filesystem::path& path,
                       const std::shared_ptr<std::atomic<bool>>& done, std::stop_token stop) {
         (void)qdr450_canopen::update_from_file(module, path, done, {std::move(stop), {}});
       }});
}

// The same adapter for the other family; the stop token goes into the update procedure, so that a
// stop requested by the section reaches it.
std::shared_ptr<UpdateTarget> make_update_target(std::shared_ptr<tellurix_can::TellurixDevice> device) {
  using tellurix_can::TellurixDevice;
  return make_update_target<TellurixDevice>(
      std::move(device),
      {.firmware_version = [](const TellurixDevice& unit) -> std::optional<std::string> {
         auto text = unit.app_id();
         // Here a missing version shows as an empty text, so it is turned into none to give both
         // families the same meaning.
         if (text.empty()) return std::nullopt;
         return text;
       },
       .from_builtin = [](const std::shared_ptr<TellurixDevice>& unit, const std::shared_ptr<std::atomic<bool>>& done,
                          std::stop_token stop) {
         (void)tellurix_can::update_from_builtin(unit, done, {std::move(stop), {}});
       },
       .from_file = [](const std::shared_ptr<TellurixDevice>& unit, const std::filesystem::path& path,
                       const std::shared_ptr<std::atomic<bool>>& done, std::stop_token stop) {
         (void)tellurix_can::update_from_file(unit, path, done, {std::move(stop), {}});
       }});
}

}  // namespace peltagui::firmware_update
