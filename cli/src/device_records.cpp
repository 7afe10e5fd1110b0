/*
 * Turns the result of a record merge into console lines and a verdict on writing it: notes and
 * changes go to standard output, refusals to standard error, and one refused value, or one unknown
 * name where those are not tolerated, is enough for a false.
 */
#include "device_records.hpp"

namespace peltagui::cli {

std::string_view record_text(RecordKind kind) { return kind == RecordKind::Config ? "configuration" : "factory"; }

bool report_merge(RecordKind kind, const device_common::NamedValues& merged, MergeReport how) {
  // Starts from the refused values, so the unknown names below can only turn a true into a false.
  bool writable = merged.refused.empty();
  for (const auto& name : merged.unknown) {
    if (how.unknown_refused) {
      fmt::print(stderr, "{}: the {} record has no such variable\n", name, record_text(kind));
      writable = false;
    } else {
      fmt::print("Unknown {} variable {} in the file: not written\n", record_text(kind), name);
    }
  }
  if (how.show_changes) {
    for (const auto& name : merged.missing)
      fmt::print("The file has no {} variable {}: the device keeps its value\n", record_text(kind), name);
    for (const auto& change : merged.changes)
      fmt::print("{} {}: {} -> {}\n", record_text(kind), change.name, device_common::word_text(change.from, change.type),
                 device_common::word_text(change.to, change.type));
  }
  for (const auto& line : merged.refused) fmt::print(stderr, "{}\n", line);
  return writable;
}

std::filesystem::path serial_file(const std::filesystem::path& dir, std::uint32_t serial) {
  return dir / fmt::format("{}.json", serial);
}

}  // namespace peltagui::cli
