#pragma once

// Intel HEX reader and writer. Accepted records: 00 data, 01 end of file (ignored, reading goes
// on), 04 extended linear address, 05 start linear address. Types 02 and 03 are refused.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <tl/expected.hpp>

#include "binary_parser/binary_image.hpp"

namespace binary_parser {

// Data length of a data record -> number of such records read.
using RecordLengthStatistics = std::unordered_map<std::size_t, std::uint32_t>;

// The writer's line length when nothing was read from text.
inline constexpr std::size_t default_line_length = 32;

class HexReader;

class HexImage final : public BinaryImage {
 public:
  HexImage() = default;
  explicit HexImage(const ByteMap& data) : data_(data) {}
  explicit HexImage(ByteRuns data) : data_(std::move(data)) {}

  [[nodiscard]] std::vector<std::uint8_t> read(std::uint32_t address, std::uint32_t length) const override;
  [[nodiscard]] bool contains(std::uint32_t address, std::uint32_t length) const override;
  [[nodiscard]] std::optional<Bounds> bounds() const override;
  [[nodiscard]] std::uint32_t crc32(std::uint32_t address, std::uint32_t length) const override;
  [[nodiscard]] std::uint8_t fill_byte() const override { return fill_; }
  [[nodiscard]] const ByteRuns& data() const override { return data_; }
  [[nodiscard]] ByteRuns sub_image(std::uint32_t address, std::uint32_t length) const override;
  void write(std::uint32_t address, std::span<const std::uint8_t> bytes) override;
  void merge(const ByteMap& map) override;
  void merge(const ByteRuns& runs) override;
  [[nodiscard]] tl::expected<void, BinaryParserError> save_hex(const std::filesystem::path& path) const override;

  // The text that `save_hex` writes.
  [[nodiscard]] tl::expected<std::string, BinaryParserError> to_hex_text() const;
  // Data length the writer uses for its lines: the most frequent non-empty length read.
  [[nodiscard]] std::size_t line_length() const;

  [[nodiscard]] const RecordLengthStatistics& record_length_statistics() const { return record_lengths_; }
  // Data bytes of the last type 05 record, most significant first.
  [[nodiscard]] const std::optional<std::array<std::uint8_t, 4>>& start_linear_address() const {
    return start_linear_address_;
  }

 private:
  friend class HexReader;

  ByteRuns data_;
  RecordLengthStatistics record_lengths_;
  std::optional<std::array<std::uint8_t, 4>> start_linear_address_;
  std::uint8_t fill_ = 0xFF;
};

// The whole content of a HEX file; the first line that cannot be taken gives a "parsing" error.
[[nodiscard]] tl::expected<HexImage, BinaryParserError> parse_hex(std::string_view text);
// Reads the file as UTF-8 text and parses it; file trouble gives an "io" error, which wins over a
// "parsing" error anywhere in the file. The file is read in blocks, so its text is never held whole.
[[nodiscard]] tl::expected<HexImage, BinaryParserError> parse_hex_file(const std::filesystem::path& path);

}  // namespace binary_parser
