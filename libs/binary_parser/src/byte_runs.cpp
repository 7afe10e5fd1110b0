/*
 * Keeps the run map in its canonical form while bytes arrive in any order. Both merges go through
 * `write`, which cuts its input at block ends and hands each piece to `store_in_block`, where runs
 * are joined and `size_` is kept in step. Lookups start from `first_ending_after`, which relies on
 * runs being ordered and never overlapping.
 */
#include "binary_parser/byte_runs.hpp"

#include <cstring>

namespace binary_parser {

namespace {

constexpr std::uint64_t address_space = std::uint64_t{1} << 32;

// Computed in 64 bits: a run that holds 0xFFFFFFFF ends at 2^32, not at 0.
std::uint64_t end_of(const ByteRuns::Runs::value_type& run) { return std::uint64_t{run.first} + run.second.size(); }

// The mask works because `block_size` is a power of two: 0x08000F00 gives 0x08000000.
std::uint64_t block_of(std::uint64_t address) { return address & ~std::uint64_t{ByteRuns::block_size - 1}; }

}  // namespace

ByteRuns::ByteRuns(const ByteMap& bytes) { merge(bytes); }

ByteRuns::Runs::const_iterator ByteRuns::first_ending_after(std::uint64_t address) const {
  // The cast below would turn 2^32 into 0 and find the lowest run instead of none.
  if (address >= address_space) return runs_.end();
  auto it = runs_.upper_bound(static_cast<std::uint32_t>(address));
  // Only the run before can still cover `address`. With 16 bytes stored at 0x100, 0x10F finds that
  // run and 0x110 the one after it.
  if (it != runs_.begin() && end_of(*std::prev(it)) > address) --it;
  return it;
}

ByteRuns::const_iterator ByteRuns::find(std::uint32_t address) const {
  const auto it = first_ending_after(address);
  // A run that starts later means `address` lies in a hole.
  if (it == runs_.end() || it->first > address) return end();
  return {it, address - it->first};
}

bool ByteRuns::overlaps(std::uint64_t begin, std::uint64_t end) const {
  if (begin >= end) return false;
  const auto it = first_ending_after(begin);
  return it != runs_.end() && it->first < end;
}

void ByteRuns::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::uint64_t at = address;
  while (!bytes.empty()) {
    // Up to the end of the block, and never past the top of the address space: the rest wraps to 0.
    const auto room = static_cast<std::size_t>(std::min(block_of(at) + block_size, address_space) - at);
    const std::size_t n = std::min(room, bytes.size());
    store_in_block(static_cast<std::uint32_t>(at), bytes.first(n));
    bytes = bytes.subspan(n);
    // Four bytes at 0xFFFFFFFE: two fill the room left, then `at` becomes 0 and takes the other
    // two.
    at = (at + n) % address_space;
  }
}

void ByteRuns::store_in_block(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const std::uint64_t begin = address;
  const std::uint64_t end = begin + bytes.size();
  const std::uint64_t block = block_of(begin);

  // Records mostly arrive in ascending order: continuing the highest run, or starting past it.
  if (!runs_.empty()) {
    auto& [start, last] = *std::prev(runs_.end());
    const std::uint64_t last_end = std::uint64_t{start} + last.size();
    // A run from an earlier block must not grow into this one: data at 0x1000 after a run ending
    // there starts a new run.
    if (last_end == begin && start >= block) {
      last.insert(last.end(), bytes.begin(), bytes.end());
      size_ += bytes.size();
      return;
    }
    if (last_end <= begin) {
      auto& run = runs_.emplace_hint(runs_.end(), address, std::vector<std::uint8_t>{})->second;
      // Contiguous data goes on through this block: take it in one allocation.
      if (last_end == begin) run.reserve(block_size);
      run.assign(bytes.begin(), bytes.end());
      size_ += bytes.size();
      return;
    }
  }

  // The runs of this block that overlap or touch [begin, end) become one with it.
  auto first = runs_.upper_bound(address);
  // The run before `address` joins if it belongs to this block and reaches `begin`; touching is
  // enough, otherwise two adjacent runs would stay apart and equal contents could compare unequal.
  if (first != runs_.begin()) {
    const auto before = std::prev(first);
    if (before->first >= block && end_of(*before) >= begin) first = before;
  }
  auto last = first;
  while (last != runs_.end() && last->first <= end && last->first < block + block_size) ++last;

  if (first == last) {
    runs_.emplace_hint(last, address, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    size_ += bytes.size();
    return;
  }

  const std::uint64_t merged_begin = std::min<std::uint64_t>(begin, first->first);
  const std::uint64_t merged_end = std::max(end, end_of(*std::prev(last)));
  std::size_t replaced = 0;
  // Bytes already counted in `size_`. With runs 0x10..0x1F and 0x28..0x2F, 16 bytes written at
  // 0x18 replace 24 and leave 32, so the size grows by 8.
  for (auto it = first; it != last; ++it) replaced += it->second.size();

  // A run that starts the merged range keeps its node and grows; the others are copied into it.
  std::vector<std::uint8_t> merged;
  auto copy_from = first;
  if (first->first == merged_begin) {
    merged = std::move(first->second);
    ++copy_from;
  }
  // The added zeros don't survive: old runs and new bytes together cover the whole merged range.
  merged.resize(static_cast<std::size_t>(merged_end - merged_begin));
  for (auto it = copy_from; it != last; ++it) {
    std::memcpy(merged.data() + (it->first - merged_begin), it->second.data(), it->second.size());
  }
  // Copied after the old runs, so the later write wins.
  std::memcpy(merged.data() + (begin - merged_begin), bytes.data(), bytes.size());

  if (copy_from != first) {
    first->second = std::move(merged);
    runs_.erase(copy_from, last);
  } else {
    // A map key can't be changed, so an earlier start needs a new node.
    const auto hint = runs_.erase(first, last);
    runs_.emplace_hint(hint, static_cast<std::uint32_t>(merged_begin), std::move(merged));
  }
  size_ = size_ - replaced + static_cast<std::size_t>(merged_end - merged_begin);
}

void ByteRuns::merge(const ByteRuns& other) {
  for (const auto& [address, bytes] : other.runs_) write(address, bytes);
}

void ByteRuns::merge(const ByteMap& bytes) {
  // Consecutive addresses are stored together.
  std::vector<std::uint8_t> stretch;
  std::uint32_t start = 0;
  for (const auto& [address, byte] : bytes) {
    // Addresses 5, 6, 9 give one write of two bytes at 5 and another at 9.
    if (!stretch.empty() && address != start + stretch.size()) {
      write(start, stretch);
      stretch.clear();
    }
    if (stretch.empty()) start = address;
    stretch.push_back(byte);
  }
  // No gap follows the final stretch, so it is still unwritten here.
  if (!stretch.empty()) write(start, stretch);
}

bool operator==(const ByteRuns& runs, const ByteMap& bytes) {
  // Differing sizes settle it without walking the bytes.
  return runs.size() == bytes.size() &&
         std::equal(runs.begin(), runs.end(), bytes.begin(), bytes.end(),
                    [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; });
}

}  // namespace binary_parser
