// Writes the two built-in firmware images as Intel HEX. The application treats their contents as
// opaque (it hands them to the boot loader as they are), so the program bytes are pseudo-random
// from a fixed seed; only the vector tables, the descriptor and the version string mean something.
// The output depends on nothing but this file and firmware/images.hpp: no clock, no environment.
//   usage: peltagui_firmware_generator OUTPUT_DIR   (writes qdr450.hex and tellurix.hex)

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware/images.hpp"

namespace {

constexpr std::uint32_t boot_loader_start = 0x08000000;
constexpr std::uint32_t application_start = 0x08002000;
constexpr std::uint32_t stack_top = 0x20008000;  // end of the devices' RAM
constexpr std::size_t line_length = 32;

// splitmix64: tiny, and its output is fixed by its definition on every compiler and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint8_t next_byte() {
    if (left_ == 0) {
      std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word_ = z ^ (z >> 31);
      left_ = 8;
    }
    --left_;
    const auto byte = static_cast<std::uint8_t>(word_);
    word_ >>= 8;
    return byte;
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

struct Segment {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;
  [[nodiscard]] std::uint32_t end() const { return address + static_cast<std::uint32_t>(bytes.size()); }
};

// Inclusive address range.
struct Range {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

struct ImagePlan {
  const char* file_name;
  std::uint64_t seed;
  std::vector<Range> program;        // opaque ranges, ascending; the first two start with a vector table
  std::uint32_t boot_entry;          // reset handler of the boot loader (Thumb: odd)
  std::uint32_t application_entry;   // reset handler of the application, also the start address
  std::uint32_t checked_length;      // application bytes the descriptor covers
  std::string_view version;          // version string / identity text
  std::uint32_t version_block_size;  // the string, then zero bytes up to this size
};

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<Segment> build(const ImagePlan& plan) {
  Random random(plan.seed);
  std::vector<Segment> segments;
  for (const Range& range : plan.program) {
    Segment s{range.first, std::vector<std::uint8_t>(range.last - range.first + 1)};
    for (auto& b : s.bytes) b = random.next_byte();
    // Cortex-M vector table: initial stack pointer, then the reset handler.
    if (range.first == boot_loader_start || range.first == application_start) {
      put_u32(s.bytes, 0, stack_top);
      put_u32(s.bytes, 4, range.first == boot_loader_start ? plan.boot_entry : plan.application_entry);
    }
    segments.push_back(std::move(s));
  }

  // The descriptor's CRC runs over the application as the boot loader's flash holds it after the
  // pages are written: gaps are erased flash, 0xFF.
  std::vector<std::uint8_t> flash(plan.checked_length, 0xFF);
  for (const Segment& s : segments) {
    for (std::size_t i = 0; i < s.bytes.size(); ++i) {
      const std::uint32_t a = s.address + static_cast<std::uint32_t>(i);
      if (a >= application_start && a - application_start < plan.checked_length) flash[a - application_start] = s.bytes[i];
    }
  }
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(::crc32(0L, Z_NULL, 0), flash.data(), static_cast<uInt>(flash.size())));
  const auto descriptor = firmware::encode({application_start, plan.checked_length, crc});
  segments.push_back({firmware::descriptor_address, {descriptor.begin(), descriptor.end()}});

  Segment version{firmware::version_block_address, std::vector<std::uint8_t>(plan.version_block_size, 0)};
  for (std::size_t i = 0; i < plan.version.size(); ++i) version.bytes[i] = static_cast<std::uint8_t>(plan.version[i]);
  segments.push_back(std::move(version));
  return segments;
}

void append_record(std::string& out, std::uint8_t type, std::uint16_t address, const std::uint8_t* data, std::size_t n) {
  static constexpr char digits[] = "0123456789ABCDEF";
  unsigned sum = 0;
  auto put = [&](std::uint8_t b) {
    out += digits[b >> 4];
    out += digits[b & 15];
    sum += b;
  };
  out += ':';
  put(static_cast<std::uint8_t>(n));
  put(static_cast<std::uint8_t>(address >> 8));
  put(static_cast<std::uint8_t>(address));
  put(type);
  for (std::size_t i = 0; i < n; ++i) put(data[i]);
  const auto checksum = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
  out += digits[checksum >> 4];
  out += digits[checksum & 15];
  out += '\n';
}

void append_upper(std::string& out, std::uint32_t address) {
  const std::uint8_t upper[] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16)};
  append_record(out, 0x04, 0, upper, 2);
}

// Data records of at most 32 bytes from each segment's start; a record never crosses a 64 KiB
// boundary, where an extended-linear-address record announces the next upper half.
std::string to_hex(const std::vector<Segment>& segments, std::uint32_t start_address) {
  std::string out;
  std::optional<std::uint32_t> upper;
  for (const Segment& s : segments) {
    std::uint32_t a = s.address;
    while (a < s.end()) {
      if (upper != (a >> 16)) {
        upper = a >> 16;
        append_upper(out, a);
      }
      const std::uint32_t segment_room = 0x10000 - (a & 0xFFFF);
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>({line_length, s.end() - a, segment_room}));
      append_record(out, 0x00, static_cast<std::uint16_t>(a), s.bytes.data() + (a - s.address), n);
      a += n;
    }
  }
  const std::uint8_t start[] = {static_cast<std::uint8_t>(start_address >> 24), static_cast<std::uint8_t>(start_address >> 16),
                                static_cast<std::uint8_t>(start_address >> 8), static_cast<std::uint8_t>(start_address)};
  append_record(out, 0x05, 0, start, 4);
  append_record(out, 0x01, 0, nullptr, 0);
  return out;
}

const ImagePlan plans[] = {
    {
        "qdr450.hex",
        0x0D4450'0001'0402ULL,
        {{0x08000000, 0x08000FFF}, {0x08002000, 0x0801E7FF}, {0x08039800, 0x0803A7FF}},
        0x080001C1,
        0x080021D9,
        0x0803A800 - application_start,  // the whole application, up to the end of its data
        firmware::qdr450_version,
        0x34,
    },
    {
        "tellurix.hex",
        0x7E11'0001'0502ULL,
        {{0x08000000, 0x080017FF}, {0x08002000, 0x08012FFF}, {0x08039800, 0x0803A7FF}},
        0x08000199,
        0x08002211,
        0x0803A000 - application_start,  // the application area; the signature area follows it
        firmware::tellurix_identity,
        static_cast<std::uint32_t>(firmware::tellurix_identity.size()) + 1,
    },
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const ImagePlan& plan : plans) {
    if (plan.version.size() >= plan.version_block_size) {
      std::fprintf(stderr, "version string of %s does not fit its block\n", plan.file_name);
      return 1;
    }
    const std::string text = to_hex(build(plan), plan.application_entry);
    std::ofstream out(dir / plan.file_name, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "cannot write %s\n", (dir / plan.file_name).string().c_str());
      return 1;
    }
  }
  return 0;
}
