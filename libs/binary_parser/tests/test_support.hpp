#pragma once

// Helpers shared by the binary_parser tests: HEX record text, a temporary directory and running
// the peer programs.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "test_platform.hpp"

namespace binary_parser::testing {

// The end-of-file record.
inline const std::string eof = ":00000001FF";

// The CRC-32 of `bytes` as zlib computes it.
inline std::uint32_t zlib_crc(const std::vector<std::uint8_t>& bytes) {
  return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// One record line (no line end) with a correct checksum.
inline std::string record(std::uint8_t type, std::uint16_t address, std::span<const std::uint8_t> data) {
  std::string line = fmt::format(":{:02X}{:04X}{:02X}", data.size(), address, type);
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFFu) + type;
  for (const std::uint8_t b : data) {
    line += fmt::format("{:02X}", b);
    sum += b;
  }
  line += fmt::format("{:02X}", (0x100 - (sum & 0xFF)) & 0xFF);
  return line;
}
inline std::string record(std::uint8_t type, std::uint16_t address, std::initializer_list<std::uint8_t> data) {
  return record(type, address, std::span<const std::uint8_t>(data.begin(), data.size()));
}

// `count` bytes first, first + 1, ...
inline std::vector<std::uint8_t> ramp(std::size_t count, std::uint8_t first = 0) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// `bytes` stored from `address` on.
inline std::map<std::uint32_t, std::uint8_t> bytes_at(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  std::map<std::uint32_t, std::uint8_t> out;
  for (std::size_t i = 0; i < bytes.size(); ++i) out[static_cast<std::uint32_t>(address + i)] = bytes[i];
  return out;
}

inline std::map<std::uint32_t, std::uint8_t> joined(std::initializer_list<std::map<std::uint32_t, std::uint8_t>> parts) {
  std::map<std::uint32_t, std::uint8_t> out;
  for (const auto& part : parts) out.insert(part.begin(), part.end());
  return out;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using peltagui::test::TempDir;
using peltagui::test::CommandResult;

// Runs a shell command line and collects what it prints on standard output and standard error.
inline CommandResult run_command(const std::string& command) { return peltagui::test::run_command(command + " 2>&1"); }

inline std::string quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace binary_parser::testing
