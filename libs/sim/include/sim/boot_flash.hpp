#pragma once

// The application flash of a simulated boot loader: the 2048-byte pages written since the last
// erase, read back with erased flash as 0xFF, and the check both device families' boot loaders
// make before they start an image: the zlib CRC-32 over the range the 12-byte image descriptor
// names (start, length, CRC; little-endian words) must equal the descriptor's.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sim/object_dictionary.hpp"

namespace sim {

class BootFlash {
 public:
  static constexpr std::uint32_t page_size = 2048;

  void erase() { pages_.clear(); }
  // Stores a whole page at a page-aligned address.
  void store(std::uint32_t address, Bytes page) { pages_[address] = std::move(page); }
  // Start addresses of the pages stored since the erase.
  [[nodiscard]] std::vector<std::uint32_t> pages() const;
  [[nodiscard]] bool empty() const noexcept { return pages_.empty(); }
  [[nodiscard]] Bytes read(std::uint32_t address, std::uint32_t length) const;
  // False for a descriptor of another size.
  [[nodiscard]] bool matches(std::span<const std::uint8_t> descriptor) const;

 private:
  std::map<std::uint32_t, Bytes> pages_;
};

}  // namespace sim
