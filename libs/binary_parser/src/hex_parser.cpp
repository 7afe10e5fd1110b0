#include "binary_parser/hex_parser.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <zlib.h>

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

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte written by two hexadecimal digits, or -1.
int hex_pair(char high, char low) noexcept {
  const int h = hex_digit(high);
  const int l = hex_digit(low);
  return (h < 0 || l < 0) ? -1 : h * 16 + l;
}

std::string os_error_text(int error) { return std::system_category().message(error); }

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

// Appends Intel HEX records to a string.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}

  void record(std::uint8_t type, std::uint16_t address, std::span<const std::uint8_t> data) {
    const auto count = static_cast<std::uint8_t>(data.size());
    const auto high = static_cast<std::uint8_t>(address >> 8);
    const auto low = static_cast<std::uint8_t>(address & 0xFF);
    std::uint8_t sum = static_cast<std::uint8_t>(count + high + low + type);
    out_ += ':';
    byte(count);
    byte(high);
    byte(low);
    byte(type);
    for (const std::uint8_t b : data) {
      byte(b);
      sum = static_cast<std::uint8_t>(sum + b);
    }
    byte(static_cast<std::uint8_t>(0x100 - sum));
    out_ += '\n';
  }

 private:
  void byte(std::uint8_t b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out_ += digits[b >> 4];
    out_ += digits[b & 0x0F];
  }

  std::string& out_;
};

// Hint for storing the next higher address after `it`. Stepping past the highest entry would climb
// the whole tree, and images are mostly built in ascending order, so that case is answered directly.
ByteMap::iterator position_after(ByteMap& map, ByteMap::iterator it) {
  return it == std::prev(map.end()) ? map.end() : std::next(it);
}

}  // namespace

// --- Queries --------------------------------------------------------------------------------------

std::vector<std::uint8_t> HexImage::read(std::uint32_t address, std::uint32_t length) const {
  std::vector<std::uint8_t> out(length, fill_);
  std::size_t offset = 0;
  for_each_piece(address, length, [&](std::uint64_t begin, std::uint64_t end) {
    for (auto it = data_.lower_bound(static_cast<std::uint32_t>(begin)); it != data_.end() && it->first < end; ++it) {
      out[offset + (it->first - begin)] = it->second;
    }
    offset += static_cast<std::size_t>(end - begin);
  });
  return out;
}

bool HexImage::contains(std::uint32_t address, std::uint32_t length) const {
  bool found = false;
  for_each_piece(address, length, [&](std::uint64_t begin, std::uint64_t end) {
    const auto it = data_.lower_bound(static_cast<std::uint32_t>(begin));
    found = found || (it != data_.end() && it->first < end);
  });
  return found;
}

std::optional<Bounds> HexImage::bounds() const {
  if (data_.empty()) return std::nullopt;
  return Bounds{data_.begin()->first, data_.rbegin()->first};
}

std::uint32_t HexImage::crc32(std::uint32_t address, std::uint32_t length) const {
  // Fed in blocks so that a long range costs no allocation of its full length.
  std::array<std::uint8_t, 4096> block{};
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for_each_piece(address, length, [&](std::uint64_t begin, std::uint64_t end) {
    auto it = data_.lower_bound(static_cast<std::uint32_t>(begin));
    for (std::uint64_t pos = begin; pos < end;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - pos));
      std::fill_n(block.begin(), n, fill_);
      for (; it != data_.end() && it->first < pos + n; ++it) block[static_cast<std::size_t>(it->first - pos)] = it->second;
      crc = ::crc32(crc, block.data(), static_cast<uInt>(n));
      pos += n;
    }
  });
  return static_cast<std::uint32_t>(crc);
}

ByteMap HexImage::sub_image(std::uint32_t address, std::uint32_t length) const {
  ByteMap out;
  for_each_piece(address, length, [&](std::uint64_t begin, std::uint64_t end) {
    for (auto it = data_.lower_bound(static_cast<std::uint32_t>(begin)); it != data_.end() && it->first < end; ++it) {
      out.emplace_hint(out.end(), *it);
    }
  });
  return out;
}

// --- Changes --------------------------------------------------------------------------------------

void HexImage::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  auto hint = data_.lower_bound(address);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto at = static_cast<std::uint32_t>(address + i);  // wraps modulo 2^32
    hint = position_after(data_, data_.insert_or_assign(hint, at, bytes[i]));
  }
}

void HexImage::merge(const ByteMap& map) {
  auto hint = data_.begin();
  for (const auto& [at, byte] : map) hint = position_after(data_, data_.insert_or_assign(hint, at, byte));
}

// --- Reader ---------------------------------------------------------------------------------------

tl::expected<HexImage, BinaryParserError> parse_hex(std::string_view text) {
  HexImage image;
  std::uint32_t upper = 0;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(64);
  auto hint = image.data_.end();

  std::size_t line_index = 0;
  for (std::size_t pos = 0; pos < text.size(); ++line_index) {
    const std::size_t feed = text.find('\n', pos);
    std::string_view line = text.substr(pos, feed == std::string_view::npos ? std::string_view::npos : feed - pos);
    pos = feed == std::string_view::npos ? text.size() : feed + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const auto fail = [&](std::string_view reason) {
      auto error = BinaryParserError::parsing(line_index, reason);
      LOG_DEBUG(log_target, "Rejected HEX text: {}", error.message);
      return tl::unexpected(std::move(error));
    };

    // Too short to hold a byte count: no record at all.
    if (line.size() < 3) return fail(reason_length);
    const int count = hex_pair(line[1], line[2]);
    if (count < 0) return fail(reason_parse);
    if (line.size() < 2 * static_cast<std::size_t>(count) + 11) return fail(reason_length);
    if (line[0] != ':') return fail(reason_first_char);
    // Bytes are character pairs after the colon; a lone digit at the end belongs to none.
    if ((line.size() - 1) % 2 != 0) return fail(reason_length);

    bytes.clear();
    std::uint8_t sum = 0;
    for (std::size_t i = 1; i < line.size(); i += 2) {
      const int b = hex_pair(line[i], line[i + 1]);
      if (b < 0) return fail(reason_parse);
      bytes.push_back(static_cast<std::uint8_t>(b));
      sum = static_cast<std::uint8_t>(sum + b);
    }
    if (sum != 0) return fail(reason_checksum);

    const auto record_address = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
    // Everything between the type and the checksum, however many the byte count announced.
    const std::span<const std::uint8_t> data(bytes.data() + 4, bytes.size() - 5);
    const std::string_view type = line.substr(7, 2);

    if (type == "00") {
      ++image.record_lengths_[data.size()];
      const std::uint32_t base = (upper << 16) + record_address;
      for (std::size_t j = 0; j < data.size(); ++j) {
        const auto at = static_cast<std::uint32_t>(base + j);  // runs on into the next segment
        hint = position_after(image.data_, image.data_.insert_or_assign(hint, at, data[j]));
      }
    } else if (type == "01") {
      // End of file: records after it are still read.
    } else if (type == "02") {
      return fail(reason_segment);
    } else if (type == "03") {
      return fail(reason_start_segment);
    } else if (type == "04") {
      if (data.size() < 2) return fail(reason_length);
      upper = static_cast<std::uint32_t>(data[0]) << 8 | data[1];
    } else if (type == "05") {
      if (data.size() != 4) return fail(reason_start_linear);
      image.start_linear_address_ = std::array<std::uint8_t, 4>{data[0], data[1], data[2], data[3]};
    } else {
      return fail(reason_unknown);
    }
  }
  return image;
}

tl::expected<HexImage, BinaryParserError> parse_hex_file(const std::filesystem::path& path) {
  errno = 0;
  const File file = open_file(path, false);
  if (!file) return tl::unexpected(BinaryParserError::io(os_error_text(errno)));

  std::string text;
  std::array<char, 65536> block{};
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
    text.append(block.data(), n);
    if (n < block.size()) {
      if (std::ferror(file.get()) != 0) return tl::unexpected(BinaryParserError::io(os_error_text(errno)));
      break;
    }
  }
  if (!common::is_valid_utf8(text)) return tl::unexpected(BinaryParserError::io("file is not valid UTF-8 text"));
  return parse_hex(text);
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

tl::expected<std::string, BinaryParserError> HexImage::to_hex_text() const {
  const std::size_t line_length = this->line_length();
  if (line_length > max_record_data) {
    return tl::unexpected(BinaryParserError::io("Can't write more than 255 bytes in a line"));
  }

  std::string out;
  out.reserve(data_.size() * 2 + data_.size() / line_length * 12 + 64);
  RecordWriter writer(out);

  std::vector<std::uint8_t> line;
  line.reserve(line_length);
  std::uint16_t line_start = 0;
  std::uint16_t previous = 0;
  std::uint32_t current_upper = 0;

  const auto flush = [&] {
    if (line.empty()) return;
    writer.record(0x00, line_start, line);
    line.clear();
  };

  for (const auto& [address, byte] : data_) {
    const std::uint32_t upper = address >> 16;
    const auto lower = static_cast<std::uint16_t>(address & 0xFFFF);
    if (upper != current_upper) {
      flush();
      const std::array<std::uint8_t, 2> segment{static_cast<std::uint8_t>(upper >> 8),
                                                static_cast<std::uint8_t>(upper & 0xFF)};
      writer.record(0x04, 0, segment);
      current_upper = upper;
      previous = 0;
    }
    const auto gap = static_cast<std::uint16_t>(lower - previous);
    const std::size_t room = line_length - line.size();
    if (gap > room || line.empty()) {
      flush();
      line_start = lower;
    } else if (gap >= 2) {
      // Short holes are filled so that the line stays one contiguous record.
      line.insert(line.end(), gap - 1u, fill_);
    }
    line.push_back(byte);
    previous = lower;
  }
  flush();
  if (start_linear_address_) writer.record(0x05, 0, *start_linear_address_);
  writer.record(0x01, 0, {});
  return out;
}

tl::expected<void, BinaryParserError> HexImage::save_hex(const std::filesystem::path& path) const {
  auto text = to_hex_text();
  if (!text) return tl::unexpected(text.error());

  errno = 0;
  File file = open_file(path, true);
  if (!file) return tl::unexpected(BinaryParserError::io(os_error_text(errno)));
  if (std::fwrite(text->data(), 1, text->size(), file.get()) != text->size()) {
    return tl::unexpected(BinaryParserError::io(os_error_text(errno)));
  }
  // Closing flushes the buffer: a full disk shows up here.
  if (std::fclose(file.release()) != 0) return tl::unexpected(BinaryParserError::io(os_error_text(errno)));
  LOG_DEBUG(log_target, "Saved {} bytes as HEX to {}", data_.size(), path.string());
  return {};
}

}  // namespace binary_parser
