#include "binary_parser/hex_parser.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <zlib.h>

#include "common/utf8.hpp"
#include "logging/log.hpp"

namespace binary_parser {

namespace {

constexpr std::string_view log_target = "binary_parser::hex_parser";

constexpr std::string_view reason_parse = "Parse error";
constexpr std::string_view reason_length = "Length mismatch";
constexpr std::string_view reason_first_char = "First char is not semicolon";
constexpr std::string_view reason_checksum = "Checksum error";
constexpr std::string_view reason_segment = "Extended segment not supported yet";
constexpr std::string_view reason_start_segment = "Start segment not supported yet";
constexpr std::string_view reason_start_linear = "Start linear can't be different than 4";
constexpr std::string_view reason_unknown = "Unknown record type";

constexpr std::size_t max_record_data = 255;

constexpr std::uint64_t address_space = std::uint64_t{1} << 32;

// A file is read in blocks of this size (more only for a longer line), and written text goes to
// the file whenever this much has gathered: memory then follows the image, not its text.
constexpr std::size_t file_block = std::size_t{1} << 18;

// Calls f(begin, end) for the one or two pieces [begin, end) of a range that may wrap past
// 0xFFFFFFFF; `end` may be 2^32.
template <typename F>
void for_each_piece(std::uint32_t address, std::uint32_t length, F&& f) {
  const std::uint64_t end = std::uint64_t{address} + length;
  if (end <= address_space) {
    f(std::uint64_t{address}, end);
  } else {
    f(std::uint64_t{address}, address_space);
    f(std::uint64_t{0}, end - address_space);
  }
}

// Value of each character as a hexadecimal digit; 0xFF for every other character.
constexpr std::array<std::uint8_t, 256> digit_values = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xFF);
  for (std::size_t c = 0; c < 10; ++c) values['0' + c] = static_cast<std::uint8_t>(c);
  for (std::size_t c = 0; c < 6; ++c) {
    values['A' + c] = static_cast<std::uint8_t>(10 + c);
    values['a' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return values;
}();

std::uint8_t digit_value(char c) noexcept { return digit_values[static_cast<unsigned char>(c)]; }

// Most HEX files are plain ASCII: checked eight bytes at a time before the full UTF-8 check.
bool is_ascii(std::string_view text) noexcept {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080u) == 0;
}

// errno values are the C library's, on every platform.
std::string os_error_text(int error) { return std::generic_category().message(error); }

// For log texts: cannot throw whatever the name holds.
std::string path_text(const std::filesystem::path& path) {
  const auto name = path.u8string();
  return std::string(name.begin(), name.end());
}

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const std::filesystem::path& path, bool for_writing) {
#ifdef _WIN32
  return File(_wfopen(path.c_str(), for_writing ? L"wb" : L"rb"));
#else
  return File(std::fopen(path.c_str(), for_writing ? "wb" : "rb"));
#endif
}

// CRC-32 over stretches of the fill byte. Long ones are joined from the CRCs of 2^k fill bytes, so
// a hole of a gigabyte costs as little as a short one.
class FillCrc {
 public:
  explicit FillCrc(std::uint8_t fill) { block_.fill(fill); }

  // `crc` continued over `count` fill bytes.
  uLong extend(uLong crc, std::uint64_t count) {
    if (count >= combine_from) {
      for (int k = max_power; k >= block_power; --k) {
        const std::uint64_t piece = std::uint64_t{1} << k;
        while (count >= piece) {
          crc = ::crc32_combine(crc, power(k), static_cast<z_off_t>(piece));
          count -= piece;
        }
      }
    }
    while (count > 0) {
      const auto n = static_cast<uInt>(std::min<std::uint64_t>(count, block_.size()));
      crc = ::crc32(crc, block_.data(), n);
      count -= n;
    }
    return crc;
  }

 private:
  static constexpr int block_power = 12;
  static constexpr int max_power = 30;  // 2^30 still fits z_off_t where it has 32 bits
  static constexpr std::uint64_t combine_from = std::uint64_t{1} << 16;

  // CRC of 2^k fill bytes.
  uLong power(int k) {
    if (!have_powers_) {
      powers_[0] = ::crc32(::crc32(0L, Z_NULL, 0), block_.data(), static_cast<uInt>(block_.size()));
      for (std::size_t i = 1; i < powers_.size(); ++i) {
        powers_[i] = ::crc32_combine(powers_[i - 1], powers_[i - 1],
                                     static_cast<z_off_t>(std::int64_t{1} << (block_power + i - 1)));
      }
      have_powers_ = true;
    }
    return powers_[static_cast<std::size_t>(k - block_power)];
  }

  std::array<std::uint8_t, std::size_t{1} << block_power> block_{};
  std::array<uLong, max_power - block_power + 1> powers_{};
  bool have_powers_ = false;
};

// Appends Intel HEX records to a string.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}

  // `data` holds at most 255 bytes.
  void record(std::uint8_t type, std::uint16_t address, std::span<const std::uint8_t> data) {
    const auto count = static_cast<std::uint8_t>(data.size());
    const auto high = static_cast<std::uint8_t>(address >> 8);
    const auto low = static_cast<std::uint8_t>(address & 0xFF);
    unsigned sum = 0u + count + high + low + type;
    char* p = line_.data();
    *p++ = ':';
    p = byte(p, count);
    p = byte(p, high);
    p = byte(p, low);
    p = byte(p, type);
    for (const std::uint8_t b : data) {
      p = byte(p, b);
      sum += b;
    }
    p = byte(p, static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    *p++ = '\n';
    out_.append(line_.data(), static_cast<std::size_t>(p - line_.data()));
  }

 private:
  static char* byte(char* p, std::uint8_t b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    p[0] = digits[b >> 4];
    p[1] = digits[b & 0x0F];
    return p + 2;
  }

  std::string& out_;
  std::array<char, 1 + 2 * (4 + max_record_data + 1) + 1> line_{};
};

// Writes the records of `image` in lines of up to `line_length` (1..255) data bytes to `out`.
// Whenever `out` holds `drain_at` bytes or more after a line, drain(out) takes them; a false answer
// stops the writing. Returns false when it stopped.
//
// A line holds bytes of one 64 KiB segment in ascending order. A hole inside a line is filled with
// the fill byte when it and the next byte still fit; otherwise the next byte starts a new line.
template <typename Drain>
bool write_records(const HexImage& image, std::size_t line_length, std::string& out, std::size_t drain_at,
                   Drain&& drain) {
  RecordWriter writer(out);
  std::array<std::uint8_t, max_record_data> line{};
  std::size_t used = 0;
  std::uint16_t line_start = 0;
  std::uint16_t previous = 0;  // address of the last byte in the line
  std::uint32_t current_upper = 0;

  const auto flush = [&] {
    if (used == 0) return true;
    writer.record(0x00, line_start, std::span(line.data(), used));
    used = 0;
    return out.size() < drain_at || drain(out);
  };

  for (const auto& [start, bytes] : image.data().runs()) {
    for (std::size_t i = 0; i < bytes.size();) {
      const auto address = static_cast<std::uint32_t>(start + i);
      const std::uint32_t upper = address >> 16;
      const auto lower = static_cast<std::uint16_t>(address & 0xFFFF);
      if (upper != current_upper) {
        if (!flush()) return false;
        const std::array<std::uint8_t, 2> segment{static_cast<std::uint8_t>(upper >> 8),
                                                  static_cast<std::uint8_t>(upper & 0xFF)};
        writer.record(0x04, 0, segment);
        current_upper = upper;
        previous = 0;
      }
      const auto gap = static_cast<std::uint16_t>(lower - previous);
      if (used == 0 || gap > line_length - used) {
        if (!flush()) return false;
        line_start = lower;
      } else if (gap >= 2) {
        std::fill_n(line.begin() + static_cast<std::ptrdiff_t>(used), gap - 1u, image.fill_byte());
        used += gap - 1u;
      }
      // This byte and those after it, as far as the line, the run and the segment go.
      const std::size_t n = std::min({line_length - used, bytes.size() - i, std::size_t{0x10000} - lower});
      std::memcpy(line.data() + used, bytes.data() + i, n);
      used += n;
      i += n;
      previous = static_cast<std::uint16_t>(lower + n - 1);
    }
  }
  if (!flush()) return false;
  if (const auto& start = image.start_linear_address()) writer.record(0x05, 0, *start);
  writer.record(0x01, 0, {});
  return true;
}

}  // namespace

// --- Queries --------------------------------------------------------------------------------------

std::vector<std::uint8_t> HexImage::read(std::uint32_t address, std::uint32_t length) const {
  std::vector<std::uint8_t> out(length, fill_);
  std::size_t offset = 0;
  for_each_piece(address, length, [&](std::uint64_t begin, std::uint64_t end) {
    data_.visit(begin, end, [&](std::uint32_t at, std::span<const std::uint8_t> bytes) {
      std::memcpy(out.data() + offset + (at - begin), bytes.data(), bytes.size());
    });
    offset += static_cast<std::size_t>(end - begin);
  });
  return out;
}

bool HexImage::contains(std::uint32_t address, std::uint32_t length) const {
  bool found = false;
  for_each_piece(address, length,
                 [&](std::uint64_t begin, std::uint64_t end) { found = found || data_.overlaps(begin, end); });
  return found;
}

std::optional<Bounds> HexImage::bounds() const {
  const auto& runs = data_.runs();
  if (runs.empty()) return std::nullopt;
  const auto& [start, bytes] = *runs.rbegin();
  return Bounds{runs.begin()->first, static_cast<std::uint32_t>(start + bytes.size() - 1)};
}

std::uint32_t HexImage::crc32(std::uint32_t address, std::uint32_t length) const {
  FillCrc fill(fill_);
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for_each_piece(address, length, [&](std::uint64_t begin, std::uint64_t end) {
    std::uint64_t pos = begin;
    data_.visit(begin, end, [&](std::uint32_t at, std::span<const std::uint8_t> bytes) {
      crc = fill.extend(crc, at - pos);
      crc = ::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
      pos = std::uint64_t{at} + bytes.size();
    });
    crc = fill.extend(crc, end - pos);
  });
  return static_cast<std::uint32_t>(crc);
}

ByteRuns HexImage::sub_image(std::uint32_t address, std::uint32_t length) const {
  ByteRuns out;
  for_each_piece(address, length, [&](std::uint64_t begin, std::uint64_t end) {
    data_.visit(begin, end, [&](std::uint32_t at, std::span<const std::uint8_t> bytes) { out.write(at, bytes); });
  });
  return out;
}

// --- Changes --------------------------------------------------------------------------------------

void HexImage::write(std::uint32_t address, std::span<const std::uint8_t> bytes) { data_.write(address, bytes); }

void HexImage::merge(const ByteMap& map) { data_.merge(map); }

void HexImage::merge(const ByteRuns& runs) { data_.merge(runs); }

// --- Reader ---------------------------------------------------------------------------------------

// Takes the text line by line, in as many pieces as it comes; stops at the first bad line.
class HexReader {
 public:
  // Lines are separated by "\n" (a "\r" before it is dropped); a piece that does not end in "\n"
  // ends with a line, so pieces must be cut after a "\n".
  void feed(std::string_view text) {
    std::size_t pos = 0;
    while (!error_ && pos < text.size()) {
      const char* begin = text.data() + pos;
      const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', text.size() - pos));
      const std::size_t length = feed == nullptr ? text.size() - pos : static_cast<std::size_t>(feed - begin);
      pos += length + 1;
      std::string_view line(begin, length);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      take(line);
      ++line_index_;
    }
  }

  tl::expected<HexImage, BinaryParserError> finish() && {
    if (error_) return tl::unexpected(std::move(*error_));
    return std::move(image_);
  }

 private:
  void fail(std::string_view reason) {
    error_ = BinaryParserError::parsing(line_index_, reason);
    LOG_DEBUG(log_target, "Rejected HEX text: {}", error_->message);
  }

  void take(std::string_view line) {
    // Too short to hold a byte count: no record at all.
    if (line.size() < 3) return fail(reason_length);
    const unsigned count_high = digit_value(line[1]);
    const unsigned count_low = digit_value(line[2]);
    if (((count_high | count_low) & 0x80) != 0) return fail(reason_parse);
    const std::size_t count = count_high << 4 | count_low;
    if (line.size() < 2 * count + 11) return fail(reason_length);
    if (line[0] != ':') return fail(reason_first_char);
    // Bytes are character pairs after the colon; a lone digit at the end belongs to none.
    if ((line.size() - 1) % 2 != 0) return fail(reason_length);

    const std::size_t pairs = (line.size() - 1) / 2;
    if (bytes_.size() < pairs) bytes_.resize(pairs);
    unsigned bad = 0;
    unsigned sum = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
      const unsigned high = digit_value(line[1 + 2 * i]);
      const unsigned low = digit_value(line[2 + 2 * i]);
      bad |= high | low;
      const auto b = static_cast<std::uint8_t>(high << 4 | low);
      bytes_[i] = b;
      sum += b;
    }
    if ((bad & 0x80) != 0) return fail(reason_parse);
    if ((sum & 0xFF) != 0) return fail(reason_checksum);

    const auto record_address = static_cast<std::uint16_t>(bytes_[1] << 8 | bytes_[2]);
    // Everything between the type and the checksum, however many the byte count announced.
    const std::span<const std::uint8_t> data(bytes_.data() + 4, pairs - 5);

    switch (bytes_[3]) {
      case 0x00:
        count_length(data.size());
        // Runs on into the next segment, and past the top of the address space to 0.
        image_.data_.write((upper_ << 16) + record_address, data);
        return;
      case 0x01:
        return;  // end of file: records after it are still read
      case 0x02:
        return fail(reason_segment);
      case 0x03:
        return fail(reason_start_segment);
      case 0x04:
        if (data.size() < 2) return fail(reason_length);
        upper_ = static_cast<std::uint32_t>(data[0]) << 8 | data[1];
        return;
      case 0x05:
        if (data.size() != 4) return fail(reason_start_linear);
        image_.start_linear_address_ = std::array<std::uint8_t, 4>{data[0], data[1], data[2], data[3]};
        return;
      default:
        return fail(reason_unknown);
    }
  }

  // Files mostly use one length: its counter is kept at hand.
  void count_length(std::size_t length) {
    if (length != counted_length_ || counter_ == nullptr) {
      counter_ = &image_.record_lengths_[length];
      counted_length_ = length;
    }
    ++*counter_;
  }

  HexImage image_;
  std::uint32_t upper_ = 0;
  std::size_t line_index_ = 0;
  std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(5 + max_record_data);
  std::optional<BinaryParserError> error_;
  std::size_t counted_length_ = 0;
  std::uint32_t* counter_ = nullptr;  // elements of an unordered_map stay where they are
};

tl::expected<HexImage, BinaryParserError> parse_hex(std::string_view text) {
  HexReader reader;
  reader.feed(text);
  return std::move(reader).finish();
}

tl::expected<HexImage, BinaryParserError> parse_hex_file(const std::filesystem::path& path) {
  errno = 0;
  const File file = open_file(path, false);
  if (!file) return tl::unexpected(BinaryParserError::io(os_error_text(errno)));

  HexReader reader;
  bool utf8 = true;
  std::vector<char> buffer(file_block);
  std::size_t held = 0;  // the start of a line not yet complete
  for (;;) {
    if (held == buffer.size()) buffer.resize(2 * buffer.size());  // a line longer than the buffer
    const std::size_t wanted = buffer.size() - held;
    const std::size_t got = std::fread(buffer.data() + held, 1, wanted, file.get());
    held += got;
    const bool at_end = got < wanted;
    if (at_end && std::ferror(file.get()) != 0) return tl::unexpected(BinaryParserError::io(os_error_text(errno)));

    // Whole lines only (a line end never sits inside a UTF-8 sequence); at the end, all.
    const std::string_view text(buffer.data(), held);
    const std::size_t last_feed = text.rfind('\n');
    const std::size_t complete = at_end ? held : (last_feed == std::string_view::npos ? 0 : last_feed + 1);
    if (complete > 0) {
      const auto lines = text.substr(0, complete);
      // Broken UTF-8 anywhere is reported before a bad line, so the rest is still checked.
      utf8 = utf8 && (is_ascii(lines) || common::is_valid_utf8(lines));
      if (utf8) reader.feed(lines);
      std::memmove(buffer.data(), buffer.data() + complete, held - complete);
      held -= complete;
    }
    if (at_end) break;
  }
  if (!utf8) return tl::unexpected(BinaryParserError::io("file is not valid UTF-8 text"));
  return std::move(reader).finish();
}

// --- Writer ---------------------------------------------------------------------------------------

std::size_t HexImage::line_length() const {
  std::size_t best = 0;
  std::uint32_t best_count = 0;
  for (const auto& [length, count] : record_lengths_) {
    // Empty records carry no data and would give lines that can hold nothing.
    if (length == 0) continue;
    if (count > best_count || (count == best_count && length > best)) {
      best = length;
      best_count = count;
    }
  }
  return best == 0 ? default_line_length : best;
}

namespace {

// The line length, when a record can carry it.
tl::expected<std::size_t, BinaryParserError> writable_line_length(const HexImage& image) {
  const std::size_t length = image.line_length();
  if (length > max_record_data)
    return tl::unexpected(BinaryParserError::io("Can't write more than 255 bytes in a line"));
  return length;
}

}  // namespace

tl::expected<std::string, BinaryParserError> HexImage::to_hex_text() const {
  const auto line_length = writable_line_length(*this);
  if (!line_length) return tl::unexpected(line_length.error());
  std::string out;
  out.reserve(data_.size() * 2 + (data_.size() / *line_length + data_.runs().size()) * 12 + 64);
  write_records(*this, *line_length, out, std::numeric_limits<std::size_t>::max(), [](std::string&) { return true; });
  return out;
}

tl::expected<void, BinaryParserError> HexImage::save_hex(const std::filesystem::path& path) const {
  const auto line_length = writable_line_length(*this);
  if (!line_length) return tl::unexpected(line_length.error());

  errno = 0;
  File file = open_file(path, true);
  if (!file) return tl::unexpected(BinaryParserError::io(os_error_text(errno)));
  int write_error = 0;
  const auto drain = [&](std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
      write_error = errno;
      return false;
    }
    text.clear();
    return true;
  };
  std::string text;
  text.reserve(file_block + 1024);
  if (!write_records(*this, *line_length, text, file_block, drain) || !drain(text)) {
    return tl::unexpected(BinaryParserError::io(os_error_text(write_error)));
  }
  // Closing flushes the buffer: a full disk shows up here.
  if (std::fclose(file.release()) != 0) return tl::unexpected(BinaryParserError::io(os_error_text(errno)));
  LOG_DEBUG(log_target, "Saved {} bytes as HEX to {}", data_.size(), path_text(path));
  return {};
}

}  // namespace binary_parser
