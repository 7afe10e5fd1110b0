// The update of every module of the rack, one after another.

#include "binary_parser/hex_parser.hpp"
#include "logging/log.hpp"
#include "qdr450_canopen/update.hpp"
#include "qdr450rack_canopen/rack.hpp"

namespace qdr450rack_canopen {

std::vector<tl::expected<void, qdr450_canopen::Qdr450Error>> update_modules(
    const std::vector<std::shared_ptr<qdr450_canopen::Qdr450Device>>& devices, const std::filesystem::path& path,
    const ModuleUpdate& update, const std::stop_token& stop) {
  using qdr450_canopen::Qdr450Error;
  std::vector<tl::expected<void, Qdr450Error>> outcomes;
  for (const auto& device : devices) {
    if (stop.stop_requested()) break;
    // The file is read again for each module, so every module gets the file as it is now.
    auto outcome = [&]() -> tl::expected<void, Qdr450Error> {
      auto image = binary_parser::parse_hex_file(path);
      if (!image) return tl::unexpected(Qdr450Error{Qdr450Error::UpdateError{fmt::format("Invalid file {}", image.error())}});
      return update(*device, *image, stop);
    }();
    if (!outcome) LOG_ERROR(log_target, "Error updating {}", outcome.error());
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

ModuleUpdate module_update() {
  return [](qdr450_canopen::Qdr450Device& device, const binary_parser::BinaryImage& image, std::stop_token stop) {
    return qdr450_canopen::update(device, image, {.stop = std::move(stop), .timing = {}});
  };
}

}  // namespace qdr450rack_canopen
