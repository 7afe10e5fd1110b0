#pragma once

// One firmware update, the same for every family, around the steps that are the family's own.
// `Steps` (usually derived from `UpdateSteps`) gives:
//
//   needed()                -> expected<bool, Error>     the identity or version check; false: the
//                                                        image runs already ("Update is not needed")
//   plan()                  -> expected<PagePlan, std::string>  every check of the image
//   begin()                 -> optional<UpdateState>     the family's first state through
//                                                        `move_update_state`: the state that refused it
//   already_running(state)  -> Error                     what an update under way gives
//   flash(plan)             -> expected<void, Error>     the boot loader's steps (`BootLoaderSession`)
//   failed(error), finished()                            the family's lines after the end state
//
//   device_common::run_update(device, steps);
//
// The states go: (refused image: Failed) or the family's first state ... then Failed(debug form of
// the error) or End. A family names its entry routines (the device page's) with `UpdateFromBuiltin`
// and `UpdateFromFile`.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "binary_parser/binary_image.hpp"
#include "binary_parser/hex_parser.hpp"
#include "device_common/boot_loader.hpp"
#include "device_common/device_shell.hpp"
#include "logging/log.hpp"

namespace device_common {

// The hooks a family may leave out.
template <typename Error>
struct UpdateSteps {
  void failed(const Error& /*error*/) {}
  void finished() {}
};

template <typename Device, typename Steps>
tl::expected<void, typename Device::Error> run_update(Device& device, Steps& steps) {
  using State = typename Device::UpdateState;
  // Until the state changes, a failure is returned as it is.
  auto needed = steps.needed();
  if (!needed) return tl::unexpected(std::move(needed.error()));
  if (!*needed) {
    LOG_INFO(Device::Family::targets.update, "Update is not needed");
    return {};
  }
  // Every check of the image comes before the first write to the boot loader: a refused image
  // leaves the device's firmware as it is.
  auto plan = steps.plan();
  if (!plan) {
    auto refused = Device::update_error(std::move(plan.error()));
    if (auto running = device.move_update_state(State{typename State::Failed{fmt::format("{}", refused)}}, Publish::Yes))
      return tl::unexpected(steps.already_running(*running));
    steps.failed(refused);
    return tl::unexpected(std::move(refused));
  }
  if (auto running = steps.begin()) return tl::unexpected(steps.already_running(*running));
  auto done = steps.flash(*plan);
  if (!done) {
    device.set_update_state(State{typename State::Failed{fmt::format("{}", done.error())}});
    steps.failed(done.error());
    return done;
  }
  device.set_update_state(State{typename State::End{}});
  steps.finished();
  return {};
}

// The options of a family's update: a stop request ends the run between two transfers with the
// family's transfer error `Cancelled` (state Failed); the family's time-outs and rhythms.
template <typename Timing>
struct UpdateOptionsOf {
  std::stop_token stop;
  Timing timing;
};

namespace detail {
// The device and options types of a family's `update(Device&, const BinaryImage&, const Options&)`.
template <typename Update>
struct UpdateSignature;
template <typename Result, typename D, typename O>
struct UpdateSignature<Result (*)(D&, const binary_parser::BinaryImage&, const O&)> {
  using Device = D;
  using Options = O;
};

template <auto update>
tl::expected<void, typename UpdateSignature<decltype(update)>::Device::Error> run_entry(
    std::shared_ptr<typename UpdateSignature<decltype(update)>::Device> device,
    tl::expected<binary_parser::HexImage, binary_parser::BinaryParserError> image,
    const std::shared_ptr<std::atomic<bool>>& done, const typename UpdateSignature<decltype(update)>::Options& options) {
  using Device = typename UpdateSignature<decltype(update)>::Device;
  return run_update_entry(
      std::move(device), std::move(image), done,
      [&options](Device& d, const binary_parser::BinaryImage& i) { return update(d, i, options); },
      &Device::update_error, Device::Family::targets.page);
}
}  // namespace detail

// The device page's entry routines of a family, meant for a thread of their own: parse the
// built-in image (`builtin_image()`, Intel HEX text) or a file, run the family's `update`, and
// finish as `run_update_entry` does. A family names them:
//
//   inline constexpr device_common::UpdateFromBuiltin<update, firmware::my_hex> update_from_builtin{};
//   inline constexpr device_common::UpdateFromFile<update> update_from_file{};
template <auto update, auto builtin_image>
struct UpdateFromBuiltin {
  using Device = typename detail::UpdateSignature<decltype(update)>::Device;
  using Options = typename detail::UpdateSignature<decltype(update)>::Options;
  tl::expected<void, typename Device::Error> operator()(std::shared_ptr<Device> device,
                                                        const std::shared_ptr<std::atomic<bool>>& done,
                                                        const Options& options = {}) const {
    return detail::run_entry<update>(std::move(device), binary_parser::parse_hex(builtin_image()), done, options);
  }
};

template <auto update>
struct UpdateFromFile {
  using Device = typename detail::UpdateSignature<decltype(update)>::Device;
  using Options = typename detail::UpdateSignature<decltype(update)>::Options;
  tl::expected<void, typename Device::Error> operator()(std::shared_ptr<Device> device,
                                                        const std::filesystem::path& path,
                                                        const std::shared_ptr<std::atomic<bool>>& done,
                                                        const Options& options = {}) const {
    return detail::run_entry<update>(std::move(device), binary_parser::parse_hex_file(path), done, options);
  }
};

}  // namespace device_common
