#pragma once

// The SDO reads of a polling thread: group objects as words (or limits as optional words), each
// one upload over the device's long-lived listener with a short response time-out, stored under
// the group's lock. Failures are logged with the group's own prefix and change nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "canopen_client/node.hpp"
#include "device_common/guarded.hpp"
#include "device_common/records.hpp"

namespace device_common {

// Object `index` of a record of entries: values at :01, minimums :02, maximums :03, defaults :04,
// and the group names and failure prefixes of the four parts.
struct EntryObject {
  std::uint16_t index = 0;
  std::string_view value_group, min_group, max_group, default_group;  // "config val", ...
  std::string_view value_failure, min_failure, max_failure, default_failure;  // "Couln't read ", ...
  AbsentLimit absent = AbsentLimit::Clears;
};

// The object with the group names and failure prefixes of its values, minimums, maximums and
// defaults, in this order.
constexpr EntryObject entry_object(std::uint16_t index, const std::array<std::string_view, 4>& groups,
                                   const std::array<std::string_view, 4>& failures, AbsentLimit absent) {
  return {index, groups[0], groups[1], groups[2], groups[3], failures[0], failures[1], failures[2], failures[3], absent};
}

class GroupReader {
 public:
  GroupReader(canopen_client::Node& node, canopen_client::Listener& listener, std::chrono::milliseconds timeout,
              std::string_view log_target)
      : node_(node), listener_(listener), timeout_(timeout), target_(log_target) {}

  // One upload converted to T; a stop request ends the transfer (`Cancelled`).
  template <canopen_client::SdoConvertible T>
  tl::expected<T, canopen_client::ClientError> read(std::uint16_t index, std::uint8_t subindex,
                                                    const std::stop_token& stop) {
    return node_.read_on(listener_, index, subindex, timeout_, canopen_client::TransferControl{stop, {}})
        .and_then([](canopen_client::Bytes bytes) { return canopen_client::from_sdo_bytes<T>(std::move(bytes)); });
  }

  // "{prefix}{error}" at error level; nothing for a transfer the stop request ended.
  void log_failure(std::string_view prefix, const canopen_client::ClientError& error) const;

  // A measure group: the words stored by the field list; gives a copy for the group's event.
  template <typename Record, typename Fields>
  std::optional<Record> read_record(std::uint16_t index, std::uint8_t subindex, Guarded<Record>& group,
                                    const Fields& fields, std::string_view group_name, std::string_view failure,
                                    const std::stop_token& stop) {
    auto words = read<std::vector<std::uint32_t>>(index, subindex, stop);
    if (!words) {
      log_failure(failure, words.error());
      return std::nullopt;
    }
    return group.update([&](Record& record) {
      store_words(record, fields, *words, group_name, target_);
      return record;
    });
  }

  // The values of a record of entries (:01), marked as read; gives a copy for the record's event.
  template <std::size_t N>
  std::optional<EntryRecord<N>> read_values(const EntryObject& object, Guarded<EntryRecord<N>>& record,
                                            const std::stop_token& stop) {
    auto words = read<std::vector<std::uint32_t>>(object.index, 1, stop);
    if (!words) {
      log_failure(object.value_failure, words.error());
      return std::nullopt;
    }
    return record.update([&](EntryRecord<N>& r) {
      store_entries(r, EntryPart::Value, *words, object.value_group, target_);
      r.values_read = true;
      return r;
    });
  }

  // Minimums, maximums and defaults, in this order; a failure ends the read for this time.
  template <std::size_t N>
  void read_limits(const EntryObject& object, Guarded<EntryRecord<N>>& record, const std::stop_token& stop) {
    for (const auto part : {EntryPart::Minimum, EntryPart::Maximum}) {
      const bool min = part == EntryPart::Minimum;
      auto limits = read<canopen_client::OptionalMap>(object.index, min ? 2 : 3, stop);
      if (!limits) return log_failure(min ? object.min_failure : object.max_failure, limits.error());
      record.update([&](EntryRecord<N>& r) {
        store_limits(r, part, *limits, object.absent, min ? object.min_group : object.max_group, target_);
      });
    }
    auto defaults = read<std::vector<std::uint32_t>>(object.index, 4, stop);
    if (!defaults) return log_failure(object.default_failure, defaults.error());
    record.update([&](EntryRecord<N>& r) {
      store_entries(r, EntryPart::Default, *defaults, object.default_group, target_);
    });
  }

 private:
  canopen_client::Node& node_;
  canopen_client::Listener& listener_;
  std::chrono::milliseconds timeout_;
  std::string_view target_;
};

}  // namespace device_common
