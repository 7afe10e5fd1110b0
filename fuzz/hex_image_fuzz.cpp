// Reads arbitrary bytes as a sequence of writes and queries on an image and checks each against a
// plain map of single bytes, then writes the image as HEX and reads it back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <zlib.h>

#include "binary_parser/hex_parser.hpp"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] std::size_t left() const { return size_ - pos_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

using Model = binary_parser::ByteMap;

// Calls f(address, byte) for the stored bytes of a range that may wrap past 0xFFFFFFFF.
template <typename F>
void model_visit(const Model& model, std::uint32_t address, std::uint32_t length, F&& f) {
  const auto visit = [&](std::uint64_t begin, std::uint64_t end) {
    for (auto it = model.lower_bound(static_cast<std::uint32_t>(begin)); it != model.end() && it->first < end; ++it) {
      f(it->first, it->second);
    }
  };
  constexpr std::uint64_t top = std::uint64_t{1} << 32;
  const std::uint64_t end = std::uint64_t{address} + length;
  visit(address, std::min(end, top));
  if (end > top) visit(0, end - top);
}

std::vector<std::uint8_t> model_read(const Model& model, std::uint32_t address, std::uint32_t length) {
  std::vector<std::uint8_t> out(length, 0xFF);
  model_visit(model, address, length, [&](std::uint32_t at, std::uint8_t byte) { out[at - address] = byte; });
  return out;
}

Model model_sub(const Model& model, std::uint32_t address, std::uint32_t length) {
  Model out;
  model_visit(model, address, length, [&](std::uint32_t at, std::uint8_t byte) { out.emplace(at, byte); });
  return out;
}

// Names the failed check's line before aborting.
#define CHECK(condition)                                                           \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #condition); \
      std::abort();                                                                \
    }                                                                              \
  } while (false)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Areas close to a block boundary, a segment boundary and the top of the address space, so
  // that writes overlap and wrap.
  constexpr std::uint32_t areas[4] = {0x00000000, 0x08000F00, 0x0800FF00, 0xFFFFF800};
  Input in(data, size);
  binary_parser::HexImage image;
  Model model;
  while (in.left() >= 4) {
    const std::uint8_t op = in.byte();
    const std::uint32_t address = areas[op & 3] + in.word() % 0x3000;
    const std::uint32_t length = in.byte() * ((op & 4) != 0 ? 37u : 1u);
    if ((op & 8) == 0) {
      std::vector<std::uint8_t> bytes(length);
      for (auto& b : bytes) b = in.byte();
      image.write(address, bytes);
      for (std::uint32_t i = 0; i < length; ++i) model[address + i] = bytes[i];
      continue;
    }
    const auto expected = model_read(model, address, length);
    CHECK(image.read(address, length) == expected);
    CHECK(image.crc32(address, length) ==
          ::crc32(::crc32(0L, Z_NULL, 0), expected.data(), static_cast<uInt>(expected.size())));
    const auto sub = model_sub(model, address, length);
    CHECK(image.sub_image(address, length) == sub);
    CHECK(image.contains(address, length) == !sub.empty());
  }

  CHECK(image.data() == model);
  CHECK(image.data().size() == model.size());
  if (!model.empty()) {
    CHECK(image.bounds() == (binary_parser::Bounds{model.begin()->first, model.rbegin()->first}));
  }
  const auto text = image.to_hex_text();
  CHECK(text.has_value());
  const auto again = binary_parser::parse_hex(*text);
  CHECK(again.has_value());
  for (const auto& [address, byte] : again->data()) {
    const auto it = model.find(address);
    CHECK(it != model.end() ? it->second == byte : byte == 0xFF);
  }
  return 0;
}
