// The polling thread's plan and reads, and the immediate record reads and writes.

#include "common/bytes.hpp"
#include "logging/log.hpp"
#include "qdr450_canopen/device.hpp"
#include "targets.hpp"

namespace qdr450_canopen {

namespace {

using device_common::AbsentLimit;
using device_common::EntryObject;

// Subindexes 1 to 5 hold measures, control, raw, inmediate and additional in that order; the read
// methods below pass them as literals.
constexpr std::uint16_t measures_index = 0x3000;
constexpr std::uint16_t config_index = 0x3001;
constexpr std::uint16_t factory_index = 0x3002;
constexpr std::uint16_t alarms_index = 0x3003;
constexpr std::uint16_t serial_index = 0x2001;
constexpr std::uint16_t firmware_version_index = 0x5003;
// A refused variable's number minus this is its address, in both records.
constexpr std::uint32_t refused_offset = 2;

constexpr auto failure = "Couln't read ";

// Used for both values and limits of the record, so the two reads share one index and one set of
// labels.
const EntryObject config_object{.index = config_index,
                                .value_group = "config val",
                                .min_group = "config min",
                                .max_group = "config max",
                                .default_group = "config def",
                                .value_failure = failure,
                                .min_failure = "Couln't read min ",
                                .max_failure = "Couln't read max ",
                                .default_failure = "Couln't read default ",
                                .absent = AbsentLimit::Clears};
const EntryObject factory_object{.index = factory_index,
                                 .value_group = "factory val",
                                 .min_group = "factory min",
                                 .max_group = "factory max",
                                 .default_group = "factory def",
                                 .value_failure = "Couln't read version ",
                                 .min_failure = "Couln't read version ",
                                 .max_failure = "Couln't read version ",
                                 .default_failure = "Couln't read version ",
                                 .absent = AbsentLimit::Clears};

}  // namespace

// The callables capture `this`, so the device must outlive every use of the plan. Each one passes
// its stop token on to the member it calls, which lets a stop reach the transfer in progress.
device_common::Poller::Plan Qdr450Device::polling_plan() {
  const auto read = [this](void (Qdr450Device::*member)(const std::stop_token&)) {
    return [this, member](std::stop_token stop) { (this->*member)(stop); };
  };
  using D = Qdr450Device;
  // In the first pass the limits come before the values of each record: reading limits raises no
  // event, and the copy handed out with the values is taken from the same store. In the rotation,
  // the second number sets entries of equal period apart: the offsets 0 to 3 of period 4 put one
  // of those four reads in each cycle.
  return {
      .identity = read(&D::read_identity),
      .first_pass = {read(&D::read_alarms), read(&D::read_meas), read(&D::read_control), read(&D::read_raw),
                     read(&D::read_inmediate), read(&D::read_additional), read(&D::read_config_limits),
                     read(&D::read_config_values), read(&D::read_factory_limits), read(&D::read_factory_values)},
      // `meas` every cycle (100 ms), the other measure groups every 4th, values and alarms every
      // 10th, limits every 50th.
      .rotation = {{1, 0, read(&D::read_meas)},
                   {4, 0, read(&D::read_control)},
                   {4, 1, read(&D::read_raw)},
                   {4, 2, read(&D::read_inmediate)},
                   {4, 3, read(&D::read_additional)},
                   {10, 3, read(&D::read_config_values)},
                   {10, 7, read(&D::read_factory_values)},
                   {10, 9, read(&D::read_alarms)},
                   {50, 25, read(&D::read_config_limits)},
                   {50, 49, read(&D::read_factory_limits)}},
  };
}

void Qdr450Device::read_identity(const std::stop_token& stop) {
  const canopen_client::TransferControl control{stop, {}};
  if (auto text = node_->read_on(sdo_responses_, firmware_version_index, 0, node_->timeout(), control))
    firmware_version_string_.set(std::move(*text));
  else
    reader_.log_failure("Couln't read serial ", text.error());

  // Read even when the version string above failed; the two do not depend on each other.
  auto serial = reader_.read<std::uint32_t>(serial_index, 0, stop);
  if (!serial) return reader_.log_failure("Couln't read serial ", serial.error());
  // `exchange` returns the previous serial number, so the event and the log line come only when
  // the number differs from the stored one, not on a repeated read of the same one.
  if (serial_.exchange(*serial) != *serial) {
    events_->on_serial(*serial);
    LOG_INFO(targets::sdo, "Serial number {}", *serial);
  }
}

// Brings the whole alarm table in line with the module's state bytes, next to the single changes
// that alarm PDOs make to the same table. A failed read leaves the table alone and raises no
// event.
void Qdr450Device::read_alarms(const std::stop_token& stop) {
  auto states = reader_.read<Bytes>(alarms_index, 0, stop);
  if (!states) return reader_.log_failure("Couln't read alarms ", states.error());
  // The lambda returns a copy of the table, so the listener gets the state as of this update even
  // if a PDO changes the table right after.
  const auto copy = alarms_.update([&](Alarms& alarms) {
    device_common::update_alarms(alarms, alarm_names, *states, targets::alarms);
    return alarms;
  });
  events_->on_alarms(copy);
}

// This and the four reads below work alike: `read_record` decodes one subindex into the stored
// group and returns a copy for the event. Without a copy no event is raised.
void Qdr450Device::read_meas(const std::stop_token& stop) {
  if (auto copy = reader_.read_record(measures_index, 1, meas_, measures_fields, "measures", failure, stop))
    events_->on_measures(*copy);
}

void Qdr450Device::read_control(const std::stop_token& stop) {
  if (auto copy = reader_.read_record(measures_index, 2, control_, control_fields, "control", failure, stop))
    events_->on_control(*copy);
}

void Qdr450Device::read_raw(const std::stop_token& stop) {
  if (auto copy = reader_.read_record(measures_index, 3, raw_, raw_fields, "raw", failure, stop))
    events_->on_raw(*copy);
}

void Qdr450Device::read_inmediate(const std::stop_token& stop) {
  if (auto copy = reader_.read_record(measures_index, 4, inmediate_, inmediate_fields, "inmediate", failure, stop))
    events_->on_inmediate(*copy);
}

void Qdr450Device::read_additional(const std::stop_token& stop) {
  if (auto copy = reader_.read_record(measures_index, 5, additional_, additional_fields, "additional", failure, stop))
    events_->on_additional(*copy);
}

// Unlike the limits read below, this one tells the listener, and it also serves as the read-back
// after a write.
void Qdr450Device::read_config_values(const std::stop_token& stop) {
  if (auto copy = reader_.read_values(config_object, config_, stop)) events_->on_config(*copy);
}

void Qdr450Device::read_config_limits(const std::stop_token& stop) { reader_.read_limits(config_object, config_, stop); }

void Qdr450Device::read_factory_values(const std::stop_token& stop) {
  if (auto copy = reader_.read_values(factory_object, factory_, stop)) events_->on_factory(*copy);
}

void Qdr450Device::read_factory_limits(const std::stop_token& stop) {
  reader_.read_limits(factory_object, factory_, stop);
}

// The empty stop token can never be triggered, so this read runs to its end or its time-out on the
// caller's thread.
void Qdr450Device::read_config() { read_config_values({}); }

void Qdr450Device::read_factory() { read_factory_values({}); }

tl::expected<void, Qdr450Error> check_device_name(canopen_client::Node& node) {
  auto name = device_common::read_device_name(node);
  if (!name || *name == device_name) return {};
  return tl::unexpected(Qdr450Error{Qdr450Error::DeviceIsNotQDR{std::move(*name)}});
}

// Refuses with `NotAvailable` until the record's values have been read once, before anything is
// sent. The span's fixed size makes the caller hand over the complete record.
tl::expected<void, Qdr450Error> Qdr450Device::write_config(std::span<const std::uint32_t, ConfigRecord::size> values) {
  if (!config_.copy().values_read) return tl::unexpected(Qdr450Error{Qdr450Error::NotAvailable{}});
  auto written = write_record(config_index, values, config_variables);
  // Reads the record back so that the store and the listener follow what the module now holds, not
  // what was sent. A failure of this read does not change the result: the write itself succeeded.
  if (written) read_config();
  return written;
}

// Keeps the same rules as `write_config`: values read first, the whole record at once, and a
// read-back after success.
tl::expected<void, Qdr450Error> Qdr450Device::write_factory(
    std::span<const std::uint32_t, FactoryRecord::size> values) {
  if (!factory_.copy().values_read) return tl::unexpected(Qdr450Error{Qdr450Error::NotAvailable{}});
  auto written = write_record(factory_index, values, factory_variables);
  if (written) read_factory();
  return written;
}

// Sends the whole record as one transfer to subindex 1, four little-endian bytes per word, so
// three words would make 12 bytes. The position in `values` is all that ties a word to its
// variable; `variables` serves only to name the refused ones.
tl::expected<void, Qdr450Error> Qdr450Device::write_record(std::uint16_t index, std::span<const std::uint32_t> values,
                                                           std::span<const Variable> variables) {
  Bytes payload;
  payload.reserve(values.size() * 4);
  for (const auto word : values) {
    const auto bytes = common::to_le_bytes(word);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  }
  auto written = node_->write(index, 1, payload, node_->timeout());
  if (written) return {};
  // Only a refusal by the module is worth asking about; any other failure returns at once with its
  // own error, without a second transfer.
  if (!device_common::refused_by_device(written.error()))
    return tl::unexpected(Qdr450Error{Qdr450Error::CanOpen{std::move(written.error())}});
  // The module lists what it refused; without that list (or with an empty one) the write's own
  // error stands.
  auto refused = node_->read_as<std::vector<std::uint32_t>>(index, 5, node_->timeout());
  if (!refused || refused->empty()) return tl::unexpected(Qdr450Error{Qdr450Error::CanOpen{std::move(written.error())}});
  // Each refused number is turned into an address by taking off the offset, so 5 means the
  // variable at address 3, and the error carries the names found for them.
  return tl::unexpected(
      Qdr450Error{Qdr450Error::InvalidConfig{device_common::refused_names(variables, *refused, refused_offset)}});
}

}  // namespace qdr450_canopen
