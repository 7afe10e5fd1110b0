/*
 * Reads back simulated flash kept as separate pages and checks it against an image descriptor,
 * whose CRC runs over the same gap-filled bytes a read returns.
 */
#include "sim/boot_flash.hpp"

#include <zlib.h>

#include <algorithm>

namespace sim {

namespace {
// Little-endian; the caller must ensure four bytes exist from `at`.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8U | std::uint32_t{bytes[at + 2]} << 16U |
         std::uint32_t{bytes[at + 3]} << 24U;
}
}  // namespace

std::vector<std::uint32_t> BootFlash::pages() const {
  std::vector<std::uint32_t> out;
  for (const auto& [address, bytes] : pages_) out.push_back(address);
  return out;
}

Bytes BootFlash::read(std::uint32_t address, std::uint32_t length) const {
  Bytes out(length, 0xFF);
  for (std::uint32_t i = 0; i < length;) {
    const std::uint32_t a = address + i;
    // The mask finds the page start only while page_size is a power of two.
    const std::uint32_t page = a & ~(page_size - 1);
    // Stops at the page end: with 2048-byte pages, 32 bytes from 0x080027F0 take 16 here, then 16
    // from 0x08002800.
    const std::uint32_t n = std::min(page + page_size - a, length - i);
    if (const auto it = pages_.find(page); it != pages_.end())
      std::copy_n(it->second.begin() + (a - page), n, out.begin() + i);
    i += n;
  }
  return out;
}

bool BootFlash::matches(std::span<const std::uint8_t> descriptor) const {
  if (descriptor.size() != 12) return false;
  const std::uint32_t first = u32_at(descriptor, 0);
  const std::uint32_t length = u32_at(descriptor, 4);
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (std::uint32_t done = 0; done < length;) {
    // Chunks bound the buffer; the running CRC carries over between them.
    const std::uint32_t n = std::min<std::uint32_t>(length - done, 64 * 1024);
    const auto bytes = read(first + done, n);
    crc = ::crc32(crc, bytes.data(), static_cast<uInt>(n));
    done += n;
  }
  return static_cast<std::uint32_t>(crc) == u32_at(descriptor, 8);
}

}  // namespace sim
