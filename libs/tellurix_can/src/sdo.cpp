// The polling thread's plan and reads, the immediate record reads and writes, the actions and the
// verification unlock.

#include <algorithm>
#include <iterator>

#include "common/bytes.hpp"
#include "common/utf8.hpp"
#include "device_common/device_name.hpp"
#include "logging/log.hpp"
#include "tellurix_can/device.hpp"
#include "tellurix_can/unlock.hpp"
#include "targets.hpp"

namespace tellurix_can {

namespace {

using canopen_client::ClientError;
using device_common::AbsentLimit;
using device_common::EntryObject;

constexpr std::uint16_t version_index = 0x100A;
constexpr std::uint16_t serial_index = 0x2001;
constexpr std::uint16_t measures_index = 0x3000;
constexpr std::uint16_t config_index = 0x3001;
constexpr std::uint16_t factory_index = 0x3002;
constexpr std::uint16_t alarms_index = 0x3003;
constexpr std::uint16_t action_index = 0x3004;
constexpr std::uint16_t verification_index = 0x3005;
constexpr std::uint16_t app_id_index = 0xB003;

constexpr auto failure = "Couln't read ";

const EntryObject config_object{.index = config_index,
                                .value_group = "config val",
                                .min_group = "config min",
                                .max_group = "config max",
                                .default_group = "config def",
                                .value_failure = failure,
                                .min_failure = "Couln't read min ",
                                .max_failure = "Couln't read max ",
                                .default_failure = "Couln't read default ",
                                // A limit is set only where the device gives one.
                                .absent = AbsentLimit::Keeps};
const EntryObject factory_object{.index = factory_index,
                                 .value_group = "factory val",
                                 .min_group = "factory min",
                                 .max_group = "factory max",
                                 .default_group = "factory def",
                                 .value_failure = "Couln't read version ",
                                 .min_failure = "Couln't read version ",
                                 .max_failure = "Couln't read version ",
                                 .default_failure = "Couln't read version ",
                                 .absent = AbsentLimit::Keeps};

bool is_missing_object(const ClientError& error) {
  const auto* sdo = error.get_if<ClientError::SdoError>();
  return sdo != nullptr && sdo->reason == canopen::AbortCode::Kind::ObjectNotExists;
}

}  // namespace

device_common::Poller::Plan TellurixDevice::polling_plan() {
  const auto read = [this](void (TellurixDevice::*member)(const std::stop_token&)) {
    return [this, member](std::stop_token stop) { (this->*member)(stop); };
  };
  using D = TellurixDevice;
  return {
      .identity = read(&D::read_identity),
      .first_pass = {read(&D::read_alarms), read(&D::read_meas), read(&D::read_control), read(&D::read_adc),
                     read(&D::read_inmediate), read(&D::read_additional), read(&D::read_config_limits),
                     read(&D::read_config_values), read(&D::read_factory_limits), read(&D::read_factory_values)},
      // `meas` at both ends of every cycle, the other measure groups every 4th, values and alarms
      // every 10th, limits every 50th.
      .rotation = {{1, 0, read(&D::read_meas)},
                   {4, 0, read(&D::read_control)},
                   {4, 1, read(&D::read_adc)},
                   {4, 2, read(&D::read_inmediate)},
                   {4, 3, read(&D::read_additional)},
                   {10, 3, read(&D::read_config_values)},
                   {10, 7, read(&D::read_factory_values)},
                   {10, 9, read(&D::read_alarms)},
                   {50, 25, read(&D::read_config_limits)},
                   {50, 49, read(&D::read_factory_limits)},
                   {1, 0, read(&D::read_meas)}},
  };
}

void TellurixDevice::read_identity(const std::stop_token& stop) {
  read_app_id(stop);
  read_serial(stop);
  read_version(stop);
}

void TellurixDevice::read_app_id(const std::stop_token& stop) {
  auto text = node_->read_on(sdo_responses_, app_id_index, 0, node_->timeout(), canopen_client::TransferControl{stop, {}})
                  .and_then([](Bytes bytes) { return canopen_client::from_sdo_bytes<std::string>(std::move(bytes)); });
  if (text && !text->empty()) return app_id_.set(std::move(*text));
  if (text || is_missing_object(text.error()) || text.error().is<ClientError::InvalidConversion>()) {
    LOG_ERROR(targets::sdo, "No app id available");
    return app_id_.set({});
  }
  if (!text.error().is<ClientError::Cancelled>()) LOG_ERROR(targets::sdo, "Couln't read app id {}", text.error());
}

void TellurixDevice::read_serial(const std::stop_token& stop) {
  auto serial = reader_.read<std::uint32_t>(serial_index, 0, stop);
  if (!serial) return reader_.log_failure("Couln't read serial ", serial.error());
  if (serial_.exchange(*serial) != *serial) {
    events_->on_serial(*serial);
    LOG_INFO(targets::sdo, "Serial number {}", *serial);
  }
}

void TellurixDevice::read_version(const std::stop_token& stop) {
  auto version = reader_.read<Bytes>(version_index, 0, stop);
  if (!version) return reader_.log_failure("Couln't read version ", version.error());
  const bool changed = version_.update([&](Bytes& stored) {
    if (stored == *version) return false;
    stored = *version;
    return true;
  });
  if (!changed) return;
  LOG_INFO(targets::sdo, "New version {}",
           common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(version->data()), version->size())));
  events_->on_version(*version);
}

void TellurixDevice::read_alarms(const std::stop_token& stop) {
  auto states = reader_.read<Bytes>(alarms_index, 0, stop);
  if (!states) return reader_.log_failure("Couln't read alarms ", states.error());
  const auto copy = alarms_.update([&](Alarms& alarms) {
    device_common::update_alarms(alarms, alarm_names, *states, targets::alarms);
    return alarms;
  });
  events_->on_alarms(copy);
}

void TellurixDevice::read_meas(const std::stop_token& stop) {
  if (auto copy = reader_.read_record(measures_index, 1, meas_, measures_fields, "measures", failure, stop))
    events_->on_measures(*copy);
}

void TellurixDevice::read_control(const std::stop_token& stop) {
  if (auto copy = reader_.read_record(measures_index, 2, control_, control_fields, "control", failure, stop))
    events_->on_control(*copy);
}

void TellurixDevice::read_adc(const std::stop_token& stop) {
  if (auto copy = reader_.read_record(measures_index, 3, adc_, raw_fields, "raw", failure, stop))
    events_->on_raw(*copy);
}

void TellurixDevice::read_inmediate(const std::stop_token& stop) {
  if (auto copy = reader_.read_record(measures_index, 4, inmediate_, inmediate_fields, "inmediate", failure, stop))
    events_->on_inmediate(*copy);
}

void TellurixDevice::read_additional(const std::stop_token& stop) {
  if (auto copy = reader_.read_record(measures_index, 5, additional_, additional_fields, "additional", failure, stop))
    events_->on_additional(*copy);
}

void TellurixDevice::read_config_values(const std::stop_token& stop) {
  if (auto copy = reader_.read_values(config_object, config_, stop)) events_->on_config(*copy);
}

void TellurixDevice::read_config_limits(const std::stop_token& stop) {
  reader_.read_limits(config_object, config_, stop);
}

void TellurixDevice::read_factory_values(const std::stop_token& stop) {
  if (auto copy = reader_.read_values(factory_object, factory_, stop)) events_->on_factory(*copy);
}

void TellurixDevice::read_factory_limits(const std::stop_token& stop) {
  reader_.read_limits(factory_object, factory_, stop);
}

void TellurixDevice::read_config() { read_config_values({}); }

void TellurixDevice::read_factory() { read_factory_values({}); }

tl::expected<void, TellurixError> TellurixDevice::action(const Action& action) {
  if (auto written = node_->write(action_index, 0, encode(action), node_->timeout()); !written)
    return tl::unexpected(TellurixError{TellurixError::CanError{std::move(written.error())}});
  return {};
}

tl::expected<void, TellurixError> check_device_name(canopen_client::Node& node) {
  // Names of nodes known to be something else: an LSS inquiry on their bus finds them as well.
  constexpr std::string_view others[] = {device_common::single_module_name, device_common::demo_node_name};
  auto name = device_common::read_device_name(node);
  if (!name || std::find(std::begin(others), std::end(others), *name) == std::end(others)) return {};
  return tl::unexpected(TellurixError{TellurixError::DeviceIsNotTellurix{std::move(*name)}});
}

tl::expected<void, TellurixError> TellurixDevice::write_config(
    std::span<const std::uint32_t, ConfigRecord::size> values) {
  if (!config_.copy().values_read) return tl::unexpected(TellurixError{TellurixError::RecordNotRead{}});
  auto written = write_record(config_index, values, config_variables, config_refused_offset);
  if (written) read_config();
  return written;
}

tl::expected<void, TellurixError> TellurixDevice::write_factory(
    std::span<const std::uint32_t, FactoryRecord::size> values) {
  if (!factory_.copy().values_read) return tl::unexpected(TellurixError{TellurixError::RecordNotRead{}});
  auto written = write_record(factory_index, values, factory_variables, factory_refused_offset);
  if (written) read_factory();
  return written;
}

tl::expected<void, TellurixError> TellurixDevice::write_record(std::uint16_t index,
                                                               std::span<const std::uint32_t> values,
                                                               std::span<const Variable> variables,
                                                               std::uint32_t refused_offset) {
  // 01 00 01 00, the number of values, then the values.
  Bytes payload{0x01, 0x00, 0x01, 0x00};
  const auto append = [&](std::uint32_t word) {
    for (const auto b : common::to_le_bytes(word)) payload.push_back(b);
  };
  append(static_cast<std::uint32_t>(values.size()));
  for (const auto word : values) append(word);
  auto written = node_->write(index, 1, payload, node_->timeout());
  if (written) return {};
  if (!device_common::refused_by_device(written.error()))
    return tl::unexpected(TellurixError{TellurixError::CanError{std::move(written.error())}});
  // The device lists what it refused; with an empty list the write's own error stands.
  auto refused = node_->read_as<std::vector<std::uint32_t>>(index, 5, node_->timeout());
  if (!refused) return tl::unexpected(TellurixError{TellurixError::CanError{std::move(refused.error())}});
  if (refused->empty()) return tl::unexpected(TellurixError{TellurixError::CanError{std::move(written.error())}});
  return tl::unexpected(TellurixError{
      TellurixError::InvalidConfig{device_common::refused_names(variables, *refused, refused_offset)}});
}

tl::expected<void, TellurixError> TellurixDevice::unlock_verification() {
  auto challenge = node_->read(verification_index, 1, node_->timeout());
  if (!challenge) return tl::unexpected(TellurixError{TellurixError::CanError{std::move(challenge.error())}});
  if (challenge->size() != challenge_length) return tl::unexpected(TellurixError{TellurixError::VerifError{}});
  const auto answer =
      unlock_answer(verification_secret(), std::span<const std::uint8_t, challenge_length>(challenge->data(), challenge_length));
  if (auto written = node_->write(verification_index, 1, answer, node_->timeout()); !written)
    return tl::unexpected(TellurixError{TellurixError::CanError{std::move(written.error())}});
  return {};
}

}  // namespace tellurix_can
