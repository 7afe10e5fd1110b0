// Reading and writing a firmware image of about 300 KiB of data as Intel HEX.
//
// The image is the file named by PELTAGUI_BENCH_HEX when set (bench/hex_compare.py passes the files
// that it also hands to the other tools), otherwise a generated one: 300 KiB of pseudo-random data
// in 32-byte records from 0x08000000, with a few holes, crossing several 64 KiB segments.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "binary_parser/hex_parser.hpp"

namespace {

std::string generated_text() {
  std::mt19937 random(12345);
  std::vector<std::uint8_t> bytes(40000 - 24);
  binary_parser::HexImage image;
  for (std::uint32_t at = 0; at < 300 * 1024; at += 40000) {
    // Holes of 24 bytes, short enough to be filled.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    image.write(0x08000000 + at + 24,
                std::span(bytes).first(std::min<std::size_t>(bytes.size(), 300 * 1024 - at - 24)));
  }
  return image.to_hex_text().value();
}

const std::string& hex_text() {
  static const std::string text = [] {
    if (const char* path = std::getenv("PELTAGUI_BENCH_HEX")) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return generated_text();
  }();
  return text;
}

std::filesystem::path out_path() {
  return std::filesystem::temp_directory_path() / ("binary_parser_bench_" + std::to_string(::getpid()) + ".hex");
}

void BM_ParseHex(benchmark::State& state) {
  const auto& text = hex_text();
  for (auto _ : state) {
    auto image = binary_parser::parse_hex(text);
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseHex)->Unit(benchmark::kMillisecond);

// The records of each segment last to first (address records stay in front of theirs): every
// record then lands just before bytes already stored, the hardest order for the image.
std::string reversed_records(std::string_view text) {
  std::string out;
  std::vector<std::string_view> records;
  const auto flush = [&] {
    for (auto it = records.rbegin(); it != records.rend(); ++it) out.append(*it).append("\n");
    records.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(7, 2) == "04") {
      flush();
      out.append(line).append("\n");
    } else {
      records.push_back(line);
    }
  }
  flush();
  return out;
}

void BM_ParseHexReversed(benchmark::State& state) {
  const std::string text = reversed_records(hex_text());
  if (binary_parser::parse_hex(text).value().data() != binary_parser::parse_hex(hex_text()).value().data())
    state.SkipWithError("different image");
  for (auto _ : state) {
    auto image = binary_parser::parse_hex(text);
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseHexReversed)->Unit(benchmark::kMillisecond);

void BM_WriteHexText(benchmark::State& state) {
  const auto image = binary_parser::parse_hex(hex_text()).value();
  for (auto _ : state) {
    auto text = image.to_hex_text();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteHexText)->Unit(benchmark::kMillisecond);

// The work the other tools are timed on: file in, file out.
void BM_ReadFileAndSaveHex(benchmark::State& state) {
  const auto in = out_path().replace_extension(".in.hex");
  std::ofstream(in, std::ios::binary) << hex_text();
  const auto out = out_path();
  for (auto _ : state) {
    auto image = binary_parser::parse_hex_file(in);
    if (!image || !image->save_hex(out)) state.SkipWithError("read or save failed");
  }
  std::filesystem::remove(in);
  std::filesystem::remove(out);
}
BENCHMARK(BM_ReadFileAndSaveHex)->Unit(benchmark::kMillisecond);

void BM_ReadRangeAndCrc(benchmark::State& state) {
  const auto image = binary_parser::parse_hex(hex_text()).value();
  const auto bounds = image.bounds().value();
  const std::uint32_t length = bounds.last - bounds.first + 1;
  for (auto _ : state) {
    auto bytes = image.read(bounds.first, length);
    auto crc = image.crc32(bounds.first, length);
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(crc);
  }
}
BENCHMARK(BM_ReadRangeAndCrc)->Unit(benchmark::kMillisecond);

}  // namespace
