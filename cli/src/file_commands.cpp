// Commands on files: decode, eds check|dump, hex info|copy.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "binary_parser/hex_parser.hpp"
#include "can_trace/filter.hpp"
#include "can_trace/network.hpp"
#include "can_trace/sdo_transfers.hpp"
#include "commands.hpp"
#include "eds/eds.hpp"
#include "parse.hpp"

namespace peltagui::cli {

namespace {

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

// The objects as the EDS reader shows them: the three lists merged, a later list winning.
std::map<std::uint16_t, eds::EdsObject> merged_objects(const eds::EdsFile& file) {
  std::map<std::uint16_t, eds::EdsObject> objects;
  // insert_or_assign is what lets the later list win, as insert would keep the first object found
  // for an index. The map also puts the dump in index order.
  for (const auto* list : {&file.mandatory_objects, &file.optional_objects, &file.manufacturer_objects})
    for (const auto& [index, object] : *list) objects.insert_or_assign(index, object);
  return objects;
}

// "FILE:LINE: [section] text", as compilers locate what they report.
std::string finding_line(const std::string& path, const eds::Finding& finding) {
  std::string where = finding.line == 0 ? path : fmt::format("{}:{}", path, finding.line);
  if (!finding.section.empty()) return fmt::format("{}: [{}] {}", where, finding.section, finding.text);
  return fmt::format("{}: {}", where, finding.text);
}

// The file by the loading rules, or tolerantly with its findings listed on standard error.
tl::expected<eds::TolerantFile, int> load_eds(const std::string& path, bool tolerant) {
  // The strict loader yields a bare EdsFile, so it is wrapped with an empty findings list and both
  // modes share one return type.
  auto file = tolerant ? eds::load_tolerant(path) : eds::load(path).map([](eds::EdsFile f) {
    return eds::TolerantFile{std::move(f), {}};
  });
  if (!file) {
    fmt::print(stderr, "{}\n", file.error());
    // The message is already printed here, so callers just return this int as their exit code.
    return tl::unexpected(int{exit_failed});
  }
  for (const auto& finding : file->findings) fmt::print(stderr, "{}\n", finding_line(path, finding));
  return std::move(*file);
}

tl::expected<binary_parser::HexImage, int> load_hex(const std::string& path) {
  auto image = binary_parser::parse_hex_file(path);
  if (!image) {
    fmt::print(stderr, "{}\n", image.error());
    return tl::unexpected(int{exit_failed});
  }
  return std::move(*image);
}

// CRC-32 of every address from `first` to `last` (gaps as the fill byte), computed in pieces so
// that a sparse image spread over a large range never needs the whole range in memory.
std::uint32_t range_crc32(const binary_parser::HexImage& image, std::uint32_t first, std::uint32_t last) {
  constexpr std::uint64_t piece = 1u << 20;
  // Widened before the subtraction because the range 0 to 0xFFFFFFFF holds 2^32 bytes, which would
  // wrap to 0 in 32 bits. `last` must not be below `first`.
  const std::uint64_t total = std::uint64_t{last} - first + 1;
  if (total <= piece) return image.crc32(first, static_cast<std::uint32_t>(total));
  // With Z_NULL zlib gives the CRC of no bytes, the neutral start for combining.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (std::uint64_t offset = 0; offset < total; offset += piece) {
    // The last piece may be shorter: a total of 2621440 bytes is taken as 1048576, 1048576 and
    // 524288.
    const auto length = static_cast<std::uint32_t>(std::min(piece, total - offset));
    const auto part = image.crc32(static_cast<std::uint32_t>(first + offset), length);
    // Pieces must be joined in address order, and the length passed is that of the second block,
    // the one being appended.
    crc = ::crc32_combine(crc, part, static_cast<z_off_t>(length));
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

// Reads candump lines one at a time and sends each accepted frame to one of three outputs. Plain
// rows are printed as the lines arrive, while the SDO and node views only collect and print their
// tables after the input ends.
int run_decode(const DecodeOptions& options) {
  const std::string& path = options.path;
  can_trace::TraceFilter filter;
  if (options.filter) {
    auto parsed = can_trace::parse_filter(*options.filter);
    // A filter that does not parse ends the command before any input is opened.
    if (!parsed) return usage_error(parsed.error());
    filter = *parsed;
  }
  // Declared outside the branch so that the reference `in` stays valid for the whole read loop. It
  // stays closed when the path is "-".
  std::ifstream file;
  if (path != "-") {
    file.open(path);
    if (!file) {
      fmt::print(stderr, "couldn't read {}: {}\n", path, std::strerror(errno));
      return exit_failed;
    }
  }
  std::istream& in = path == "-" ? std::cin : file;
  std::size_t line_number = 0;
  std::size_t bad = 0;
  std::string line;
  can_trace::SdoTransferTracker transfers;
  can_trace::NetworkView network;
  can_trace::TraceTime last_time{};
  while (std::getline(in, line)) {
    ++line_number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank lines are no frames
    auto record = can_trace::parse_candump_record(line);
    if (!record) {
      // getline leaves the carriage return of a CRLF line in place; printed inside the message it
      // would move the cursor back to the line start.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      fmt::print(stderr, "line {}: {}: {}\n", line_number, record.error(), line);
      // A bad line does not stop the decoding, but it makes the exit code exit_failed at the end.
      ++bad;
      continue;
    }
    // Updated before the filter, so rejected frames still move the clock. If the last accepted
    // frame is at 1.0 s and a rejected one follows at 9.0 s, the end of the trace is 9.0 s.
    if (record->time) last_time = *record->time;  // a bare frame takes the time before it
    const auto decoded = canopen::decode(record->frame);
    // A frame that does not decode is no error: the filter sees it without a message, the plain
    // output can still print it, and the two views skip it.
    const auto message = decoded ? std::optional(*decoded) : std::nullopt;
    if (!filter.accepts(record->frame, message)) continue;
    // The SDO view takes precedence when both views are asked for; the network view then receives
    // no messages.
    if (options.sdo) {
      if (message) transfers.add(last_time, *message);
    } else if (options.nodes) {
      if (message) network.add(last_time, *message);
    } else {
      print_line(frame_row(record->frame));
    }
  }
  // The loop ends both at end of file and on a read error, and only the latter sets bad().
  // Returning here keeps the tables of a partly read trace from being printed.
  if (in.bad()) {
    fmt::print(stderr, "couldn't read {}: {}\n", path, std::strerror(errno));
    return exit_failed;
  }
  // Transfers still open when the trace ends show as in progress; the time-out is judged at its end.
  if (options.sdo) {
    // Has to come before the rows are made, so that they show transfers that timed out by the end
    // of the trace.
    transfers.expire(last_time);
    for (const auto* transfer : transfers.transfers()) {
      const auto row = can_trace::row_text(*transfer);
      print_line(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", row.node, row.direction, row.object, row.size,
                             row.data, row.text, row.result, row.duration));
    }
  }
  if (options.nodes) {
    for (const auto& [id, node] : network.nodes()) {
      const auto row = network.row_text(node, last_time);
      print_line(fmt::format("{}\t{}\t{}\t{}\t{}", row.node, row.state, row.since, row.emcy, row.frames));
    }
  }
  return bad == 0 ? exit_ok : exit_failed;
}

int run_eds_check(const std::string& path, bool tolerant) {
  auto loaded = load_eds(path, tolerant);
  if (!loaded) return loaded.error();
  const eds::EdsFile* file = &loaded->file;
  const auto summary = [](std::string_view list, const std::map<std::uint16_t, eds::EdsObject>& objects) {
    std::size_t entries = 0;
    for (const auto& [index, object] : objects) entries += object.entries.size();
    print_line(fmt::format("{} objects: {}, entries: {}", list, objects.size(), entries));
  };
  summary("mandatory", file->mandatory_objects);
  summary("optional", file->optional_objects);
  summary("manufacturer", file->manufacturer_objects);
  // Counted in tolerant mode only, since a strict load carries no findings.
  if (tolerant) print_line(fmt::format("findings: {}", loaded->findings.size()));
  return exit_ok;
}

int run_eds_dump(const std::string& path, bool tolerant) {
  auto loaded = load_eds(path, tolerant);
  if (!loaded) return loaded.error();
  // The loop holds the temporary map until it ends, so the references to its objects stay valid.
  for (const auto& [index, object] : merged_objects(loaded->file))
    for (const auto& [subindex, entry] : object.entries)
      print_line(fmt::format("0x{:04X}\t0x{:02X}\t{}\t{}\t{}", index, subindex, entry.name, entry.data_type, entry.access));
  return exit_ok;
}

int run_eds_lint(const std::vector<std::string>& paths) {
  // Only strict errors clear this. A file that loads strictly but has tolerant findings still
  // counts as valid, and one bad file does not stop the files after it from being checked.
  bool all_valid = true;
  for (const auto& path : paths) {
    const auto report = eds::lint(path);
    if (report.tolerant) {
      for (const auto& finding : report.tolerant->findings) print_line(finding_line(path, finding));
    }
    if (report.strict_error) {
      all_valid = false;
      print_line(fmt::format("{}: strict: {}", path, *report.strict_error));
    } else {
      print_line(fmt::format("{}: strict: loads", path));
    }
    if (report.tolerant) {
      print_line(fmt::format("{}: tolerant: loads, {} findings", path, report.tolerant->findings.size()));
    } else {
      print_line(fmt::format("{}: tolerant: {}", path, report.tolerant.error()));
    }
  }
  return all_valid ? exit_ok : exit_failed;
}

int run_hex_info(const std::string& path) {
  auto image = load_hex(path);
  if (!image) return image.error();
  print_line(fmt::format("bytes: {}", image->data().size()));
  // An image without data has no bounds, so its first, last and CRC lines are left out.
  if (const auto bounds = image->bounds()) {
    print_line(fmt::format("first: 0x{:08X}", bounds->first));
    print_line(fmt::format("last: 0x{:08X}", bounds->last));
    print_line(fmt::format("crc32: 0x{:08X}", range_crc32(*image, bounds->first, bounds->last)));
  }
  // Copied into a vector to be sorted by length, as pairs compare by their first member. Counts of
  // 100 for length 16 and 1 for length 4 print as "4 bytes x 1, 16 bytes x 100".
  std::vector<std::pair<std::size_t, std::uint32_t>> lengths(image->record_length_statistics().begin(),
                                                             image->record_length_statistics().end());
  std::sort(lengths.begin(), lengths.end());
  std::string records;
  for (const auto& [length, count] : lengths)
    records += fmt::format("{}{} bytes x {}", records.empty() ? "" : ", ", length, count);
  print_line(fmt::format("data records: {}", records.empty() ? "none" : records));
  // Printed only when the image has one, its four bytes in stored order: 08 00 01 00 shows as
  // 0x08000100.
  if (const auto& start = image->start_linear_address())
    print_line(fmt::format("start linear address: 0x{:02X}{:02X}{:02X}{:02X}", (*start)[0], (*start)[1], (*start)[2],
                           (*start)[3]));
  return exit_ok;
}

int run_hex_copy(const std::string& in, const std::string& out) {
  auto image = load_hex(in);
  if (!image) return image.error();
  // The output is written from the parsed image rather than copied as text, so an input that does
  // not parse leaves `out` untouched.
  if (auto saved = image->save_hex(out); !saved) {
    fmt::print(stderr, "{}\n", saved.error());
    return exit_failed;
  }
  return exit_ok;
}

// Returns the exit code as well as printing, so a caller can report and leave in a single return
// statement.
int usage_error(const std::string& message) {
  fmt::print(stderr, "error: {}\n", message);
  return exit_usage;
}

}  // namespace peltagui::cli
