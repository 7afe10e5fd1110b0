#pragma once

// The firmware image as the update procedures see it: bytes addressed one by one, gaps read as the
// fill byte.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "binary_parser/byte_runs.hpp"
#include "common/debug_formatter.hpp"
#include <tl/expected.hpp>

namespace binary_parser {

// Lowest and highest stored address; `last` is the address of the last byte itself.
struct Bounds {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// Error of the reader (and of saving): what failed and a text for the user.
struct BinaryParserError {
  enum class Kind {
    Parsing,  // shown as "parsing": a line of the text could not be taken
    Io,       // shown as "io": the operating system refused a file operation
  };
  Kind kind = Kind::Parsing;
  std::string message;

  // "In line {line} {reason}", line counted from 0.
  [[nodiscard]] static BinaryParserError parsing(std::size_t line, std::string_view reason);
  [[nodiscard]] static BinaryParserError io(std::string message);

  friend bool operator==(const BinaryParserError&, const BinaryParserError&) = default;
};

// "parsing" or "io".
[[nodiscard]] std::string_view kind_name(BinaryParserError::Kind kind) noexcept;
// BinaryParserError { kind: "parsing", message: "In line 3 Checksum error" }
[[nodiscard]] std::string debug_string(const BinaryParserError& error);

// Ranges are half-open [address, address + length); addresses past 0xFFFFFFFF wrap to 0, the same
// rule `write` follows, so reading back what was written always gives the written bytes.
class BinaryImage {
 public:
  virtual ~BinaryImage() = default;

  // Exactly `length` bytes; the fill byte where nothing is stored.
  [[nodiscard]] virtual std::vector<std::uint8_t> read(std::uint32_t address, std::uint32_t length) const = 0;
  // True when at least one byte of the range is stored.
  [[nodiscard]] virtual bool contains(std::uint32_t address, std::uint32_t length) const = 0;
  // Empty for an image without data: there is no first or last address then.
  [[nodiscard]] virtual std::optional<Bounds> bounds() const = 0;
  // CRC-32 (zlib's) of `read(address, length)`.
  [[nodiscard]] virtual std::uint32_t crc32(std::uint32_t address, std::uint32_t length) const = 0;
  [[nodiscard]] virtual std::uint8_t fill_byte() const = 0;
  [[nodiscard]] virtual const ByteRuns& data() const = 0;
  // The stored bytes of the range (no fill).
  [[nodiscard]] virtual ByteRuns sub_image(std::uint32_t address, std::uint32_t length) const = 0;
  // Stores bytes[i] at address + i (modulo 2^32).
  virtual void write(std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;
  // Stores every byte of `map` (or `runs`), replacing what was there.
  virtual void merge(const ByteMap& map) = 0;
  virtual void merge(const ByteRuns& runs) = 0;
  // Creates or truncates the file and writes the image as Intel HEX.
  [[nodiscard]] virtual tl::expected<void, BinaryParserError> save_hex(const std::filesystem::path& path) const = 0;
};

}  // namespace binary_parser

template <>
struct fmt::formatter<binary_parser::BinaryParserError::Kind> : fmt::formatter<std::string_view> {
  auto format(binary_parser::BinaryParserError::Kind v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(binary_parser::kind_name(v), ctx);
  }
};

template <>
struct fmt::formatter<binary_parser::BinaryParserError>
    : common::DebugStringFormatter<binary_parser::BinaryParserError> {};
