// Feeds arbitrary text to the HEX reader. Whatever it accepts must survive the queries and a
// write-back that reads again to a superset of the same data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "binary_parser/hex_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto image = binary_parser::parse_hex(text);
  if (!image) {
    if (image.error().message.rfind("In line ", 0) != 0) std::abort();
    return 0;
  }

  const auto bounds = image->bounds();
  if (bounds.has_value() == image->data().empty()) std::abort();
  if (bounds) {
    const std::uint32_t first = bounds->first;
    const auto bytes = image->read(first - 8, 64);  // also crosses 0 when first is small
    if (bytes.size() != 64) std::abort();
    if (!image->contains(first, 1) || image->contains(bounds->last + 1, 0)) std::abort();
    (void)image->crc32(first - 8, 64);
    if (image->sub_image(first, 1).size() != 1) std::abort();
  }

  auto text_out = image->to_hex_text();
  if (!text_out) return 0;  // lines longer than a record can carry
  auto again = binary_parser::parse_hex(*text_out);
  if (!again) std::abort();
  for (const auto& [address, byte] : image->data()) {
    const auto it = again->data().find(address);
    if (it == again->data().end() || it->second != byte) std::abort();
  }
  for (const auto& [address, byte] : again->data()) {
    if (!image->data().contains(address) && byte != 0xFF) std::abort();
  }
  if (again->start_linear_address() != image->start_linear_address()) std::abort();
  return 0;
}
