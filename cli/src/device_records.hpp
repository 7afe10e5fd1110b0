#pragma once

// The record commands both device families share: `config set`, `factory set`, `config save`,
// `config restore` (and the rack's save), run on the device object's own reads and whole-record
// writes, the ones the device pages use. Every write is built from a read made for it, and every
// value is checked against the device's limits before anything is sent.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "commands.hpp"
#include "device_common/record_file.hpp"

namespace peltagui::cli {

enum class RecordKind { Config, Factory };

// How many reads of each record the device object reported: a read asked for has happened when
// the count moved (the cache alone may hold an older reading).
struct RecordReads {
  std::atomic<unsigned> config{0};
  std::atomic<unsigned> factory{0};
};

// The family's events, counting the record reads.
template <typename Events, typename ConfigRecord, typename FactoryRecord>
class CountingEvents : public Events {
 public:
  explicit CountingEvents(std::shared_ptr<RecordReads> reads) : reads_(std::move(reads)) {}
  void on_config(const ConfigRecord& /*config*/) override { reads_->config.fetch_add(1); }
  void on_factory(const FactoryRecord& /*factory*/) override { reads_->factory.fetch_add(1); }

 private:
  std::shared_ptr<RecordReads> reads_;
};

// "configuration" / "factory"
[[nodiscard]] std::string_view record_text(RecordKind kind);

// Prints the merge's problems and changes; the exit code when it may not be written.
struct MergeReport {
  bool unknown_refused = false;  // `set`: a name the device lacks is a mistake; a file's is a note
  bool show_changes = true;      // "configuration NAME: 54 -> 50" per change, and the names not given
};

// What the commands print about a merge (stdout) and its refusals (stderr). Gives false when the
// record must not be written.
bool report_merge(RecordKind kind, const device_common::NamedValues& merged, MergeReport how);

// exit_ok when both records hold values read from the device; otherwise says which was not read.
template <typename ConfigRecord, typename FactoryRecord>
int check_records_read(const std::optional<ConfigRecord>& config, const std::optional<FactoryRecord>& factory) {
  for (const auto& [read, kind] : {std::pair{config && config->values_read, RecordKind::Config},
                                   std::pair{factory && factory->values_read, RecordKind::Factory}}) {
    if (read) continue;
    fmt::print(stderr, "The {} record could not be read from the device\n", record_text(kind));
    return exit_failed;
  }
  return exit_ok;
}

// `rack config save` names files by serial number.
[[nodiscard]] std::filesystem::path serial_file(const std::filesystem::path& dir, std::uint32_t serial);

// Device = Qdr450Device or TellurixDevice; Family its family traits (variable tables).
template <typename Device, typename Family>
class DeviceRecords {
 public:
  using ConfigRecord = typename Device::ConfigRecord;
  using FactoryRecord = typename Device::FactoryRecord;

  DeviceRecords(Device& device, const RecordReads& reads, std::string family, std::string firmware)
      : device_(device), reads_(reads), family_(std::move(family)), firmware_(std::move(firmware)) {}

  // A read of the record made now; the error says what failed.
  tl::expected<ConfigRecord, std::string> fresh_config() {
    const unsigned before = reads_.config.load();
    device_.read_config();
    return fresh(reads_.config.load() != before, device_.config(), RecordKind::Config);
  }
  tl::expected<FactoryRecord, std::string> fresh_factory() {
    const unsigned before = reads_.factory.load();
    device_.read_factory();
    return fresh(reads_.factory.load() != before, device_.factory(), RecordKind::Factory);
  }

  // The serial number the device reported (0x2001), else its factory record's; none when neither
  // is known.
  [[nodiscard]] std::optional<std::uint32_t> serial(const std::optional<FactoryRecord>& factory) const {
    return device_common::device_serial(device_, factory ? &*factory : nullptr, std::span(Family::factory_variables));
  }

  [[nodiscard]] device_common::DeviceIdentity identity(const FactoryRecord& factory) const {
    return device_common::device_identity(device_, family_, firmware_, factory, std::span(Family::factory_variables));
  }

  // `config set` / `factory set`.
  int set(RecordKind kind, std::span<const std::string> assignments) {
    const auto named = device_common::assignments_json(assignments);
    if (!named) return usage_error(named.error());
    return kind == RecordKind::Config ? set_record<RecordKind::Config>(*named, fresh_config(), Family::config_variables)
                                      : set_record<RecordKind::Factory>(*named, fresh_factory(), Family::factory_variables);
  }

  // `config save FILE`.
  int save(const std::filesystem::path& path) {
    const auto config = fresh_config();
    if (!config) return failed(config.error());
    const auto factory = fresh_factory();
    if (!factory) return failed(factory.error());
    const auto json = device_common::record_file_json(identity(*factory), *config,
                                                      std::span(Family::config_variables), *factory,
                                                      std::span(Family::factory_variables));
    if (!json) return failed(json.error());
    if (auto written = device_common::write_record_file(path, *json); !written) return failed(written.error());
    fmt::print("Saved the records of {} serial {} to {}\n", family_, (*json)["device"]["serial"].dump(), path.string());
    return flushed();
  }

  // `config restore FILE [--factory] [--dry-run]`.
  int restore(const std::filesystem::path& path, bool with_factory, bool dry_run) {
    const auto file = device_common::read_record_file(path);
    if (!file) return failed(file.error());
    if (file->identity.family != family_)
      return failed(fmt::format("{} holds the records of a {} device, not of a {}: nothing written", path.string(),
                                file->identity.family, family_));
    const auto config = fresh_config();
    if (!config) return failed(config.error());
    // The factory record is needed to write it, or to learn the serial number the device did not
    // report.
    std::optional<FactoryRecord> factory;
    if (with_factory || device_.serial() == device_common::unreported_serial) {
      auto read = fresh_factory();
      if (!read && with_factory) return failed(read.error());
      if (read) factory = std::move(*read);
    }

    auto config_values = device_common::values_from_json(file->config, *config, std::span(Family::config_variables));
    if (!config_values) return failed(config_values.error());
    bool writable = report_merge(RecordKind::Config, *config_values, {});

    const auto serial = this->serial(factory);
    const bool same_device = serial == file->identity.serial;
    const auto serial_text = serial ? fmt::format("serial {}", *serial) : std::string("an unknown serial number");
    std::optional<device_common::NamedValues> factory_values;
    if (with_factory) {
      auto merged = device_common::values_from_json(file->factory, *factory, std::span(Family::factory_variables));
      if (!merged) return failed(merged.error());
      if (!same_device) {
        keep_serial_number(*merged, *factory);
        fmt::print("The file is of serial {}, the device has {}: the device keeps its serial number\n",
                   file->identity.serial, serial_text);
      }
      writable = report_merge(RecordKind::Factory, *merged, {}) && writable;
      factory_values = std::move(*merged);
    } else if (!same_device) {
      fmt::print("The file is of serial {}, the device has {}: factory record not written (--factory writes it)\n",
                 file->identity.serial, serial_text);
    } else if (!file->factory.empty()) {
      fmt::print("Factory record not written (--factory writes it)\n");
    }
    if (!writable) {
      fmt::print(stderr, "Nothing written\n");
      return exit_failed;
    }
    if (dry_run) {
      fmt::print("Dry run: nothing written\n");
      return flushed();
    }
    if (int code = write<RecordKind::Config>(*config_values); code != exit_ok) return code;
    if (factory_values) {
      if (int code = write<RecordKind::Factory>(*factory_values); code != exit_ok) {
        if (!config_values->changes.empty()) fmt::print(stderr, "The configuration record was written\n");
        return code;
      }
    }
    return flushed();
  }

 private:
  template <typename Record>
  tl::expected<Record, std::string> fresh(bool read, const std::optional<Record>& record, RecordKind kind) {
    if (!read || !record || !record->values_read)
      return tl::unexpected(fmt::format("The {} record could not be read from the device", record_text(kind)));
    return *record;
  }

  static int failed(const std::string& message) {
    fmt::print(stderr, "{}\n", message);
    return exit_failed;
  }
  static int flushed() { return std::fflush(stdout) == 0 ? int{exit_ok} : int{exit_failed}; }

  // Onto another device a factory record keeps the device's own serial number: two devices with
  // one serial cannot be told apart (and a rack's backups are named by it).
  static void keep_serial_number(device_common::NamedValues& merged, const FactoryRecord& device) {
    const auto a = device_common::variable_address(Family::factory_variables, "serial_number");
    if (!a) return;
    const std::string name(Family::factory_variables[*a].name);
    std::erase_if(merged.changes, [&](const auto& change) { return change.name == name; });
    std::erase_if(merged.refused, [&](const std::string& line) { return line.starts_with(name + ":"); });
    merged.values[*a] = device.entries[*a].value;
  }


  template <RecordKind kind, typename Record, std::size_t N>
  int set_record(const device_common::Json& named, const tl::expected<Record, std::string>& record,
                 const std::array<device_common::Variable, N>& table) {
    if (!record) return failed(record.error());
    const auto merged = device_common::values_from_json(named, *record, std::span(table));
    if (!merged) return failed(merged.error());
    if (!report_merge(kind, *merged, {.unknown_refused = true, .show_changes = false})) {
      fmt::print(stderr, "Nothing written\n");
      return exit_failed;
    }
    if (int code = write<kind>(*merged); code != exit_ok) return code;
    return flushed();
  }

  // Writes the record when it changes anything, then prints the values the device gives back.
  template <RecordKind kind>
  int write(const device_common::NamedValues& merged) {
    if (merged.changes.empty()) {
      fmt::print("The {} record is unchanged: nothing written\n", record_text(kind));
      return exit_ok;
    }
    using Record = std::conditional_t<kind == RecordKind::Config, ConfigRecord, FactoryRecord>;
    const auto values = device_common::record_values<Record::size>(merged.values);
    if (!values) return failed("The record to write has the wrong size");
    tl::expected<void, typename Family::Error> written;
    std::optional<Record> after;
    std::span<const device_common::Variable> table;
    if constexpr (kind == RecordKind::Config) {
      written = device_.write_config(*values);
      after = device_.config();
      table = Family::config_variables;
    } else {
      written = device_.write_factory(*values);
      after = device_.factory();
      table = Family::factory_variables;
    }
    if (!written) {
      if (const auto* refused = written.error().template get_if<typename Family::Error::InvalidConfig>())
        return failed(fmt::format("The device refused the {} record: {}", record_text(kind), fmt::join(refused->names, ", ")));
      return failed(fmt::format("{}", written.error()));
    }
    fmt::print("Wrote the {} record\n", record_text(kind));
    // What the device holds now (the write is followed by a read of the record).
    for (const auto& change : merged.changes) {
      for (std::size_t a = 0; after && a < table.size(); ++a)
        if (table[a].name == change.name)
          fmt::print("{} = {}\n", change.name, device_common::word_text(after->entries[a].value, change.type));
    }
    return exit_ok;
  }

  Device& device_;
  const RecordReads& reads_;
  std::string family_;
  std::string firmware_;
};

// The record verbs of a family (`config set`, `factory set`, `config save`, `config restore`), on
// the session `open()` gives (its `records` member): the usage is checked before the bus is opened.
enum class RecordVerb { SetConfig, SetFactory, Save, Restore };

template <typename Open>
int run_record_verb(Open open, const DeviceCommand& command, RecordVerb verb) {
  const bool set = verb == RecordVerb::SetConfig || verb == RecordVerb::SetFactory;
  if (set) {
    if (command.assignments.empty()) return usage_error("set needs NAME=VALUE");
    if (auto named = device_common::assignments_json(command.assignments); !named) return usage_error(named.error());
  }
  auto session = open();
  if (!session) return session.error();
  switch (verb) {
    case RecordVerb::SetConfig:
      return session->records->set(RecordKind::Config, command.assignments);
    case RecordVerb::SetFactory:
      return session->records->set(RecordKind::Factory, command.assignments);
    case RecordVerb::Save:
      return session->records->save(command.path);
    case RecordVerb::Restore:
      break;
  }
  return session->records->restore(command.path, command.factory, command.dry_run);
}

}  // namespace peltagui::cli
