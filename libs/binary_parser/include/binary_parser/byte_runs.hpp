#pragma once

// Stored bytes of a sparse 32-bit address space, kept as contiguous runs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace binary_parser {

// One entry per byte, in ascending address order: the form for small hand-made contents.
using ByteMap = std::map<std::uint32_t, std::uint8_t>;

// Runs of stored bytes in ascending address order, merged as bytes arrive; a later write wins over
// an earlier one for the same address. A run never crosses a multiple of `block_size`: a write that
// lands before or inside a long stretch then moves at most one block, whatever order records come
// in, while the cost per run (one map node) stays small against its bytes.
//
// Seen as a container it holds (address, byte) pairs like a ByteMap, so callers that look at
// single bytes need not know about runs; `runs()` is the fast way through.
class ByteRuns {
 public:
  static constexpr std::uint32_t block_size = 4096;
  // Start address -> bytes; never an empty run, never two runs in one block that touch.
  using Runs = std::map<std::uint32_t, std::vector<std::uint8_t>>;
  using value_type = std::pair<std::uint32_t, std::uint8_t>;

  class const_iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;  // yields values, not references
    using value_type = ByteRuns::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;

    // Makes `it->second` work although there is no stored pair to point at.
    struct Arrow {
      value_type value;
      const value_type* operator->() const noexcept { return &value; }
    };

    const_iterator() = default;
    value_type operator*() const { return {run_->first + static_cast<std::uint32_t>(offset_), run_->second[offset_]}; }
    Arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      if (++offset_ == run_->second.size()) {
        ++run_;
        offset_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class ByteRuns;
    const_iterator(Runs::const_iterator run, std::size_t offset) : run_(run), offset_(offset) {}
    Runs::const_iterator run_{};
    std::size_t offset_ = 0;
  };
  using iterator = const_iterator;

  ByteRuns() = default;
  explicit ByteRuns(const ByteMap& bytes);

  // Number of stored bytes.
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const_iterator begin() const noexcept { return {runs_.begin(), 0}; }
  [[nodiscard]] const_iterator end() const noexcept { return {runs_.end(), 0}; }
  [[nodiscard]] const_iterator find(std::uint32_t address) const;
  [[nodiscard]] bool contains(std::uint32_t address) const { return find(address) != end(); }
  [[nodiscard]] const Runs& runs() const noexcept { return runs_; }

  // Stores bytes[i] at address + i (modulo 2^32).
  void write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  // Stores every byte of `other`, replacing what was there.
  void merge(const ByteRuns& other);
  void merge(const ByteMap& bytes);

  // True when a byte of [begin, end) is stored; `end` may be 2^32.
  [[nodiscard]] bool overlaps(std::uint64_t begin, std::uint64_t end) const;

  // Calls f(address, bytes) for the stored parts of [begin, end) in ascending order, each within
  // one run; `end` may be 2^32.
  template <typename F>
  void visit(std::uint64_t begin, std::uint64_t end, F&& f) const {
    if (begin >= end) return;
    for (auto it = first_ending_after(begin); it != runs_.end() && it->first < end; ++it) {
      const std::uint64_t from = std::max<std::uint64_t>(begin, it->first);
      const std::uint64_t to = std::min<std::uint64_t>(end, std::uint64_t{it->first} + it->second.size());
      f(static_cast<std::uint32_t>(from),
        std::span<const std::uint8_t>(it->second.data() + (from - it->first), static_cast<std::size_t>(to - from)));
    }
  }

  // The same bytes: runs are kept in one canonical form, so equal contents have equal runs.
  friend bool operator==(const ByteRuns&, const ByteRuns&) = default;
  friend bool operator==(const ByteRuns& runs, const ByteMap& bytes);

 private:
  // The first run that ends after `address`.
  [[nodiscard]] Runs::const_iterator first_ending_after(std::uint64_t address) const;
  // Stores `bytes` at `address`; the range lies within one block.
  void store_in_block(std::uint32_t address, std::span<const std::uint8_t> bytes);

  Runs runs_;
  std::size_t size_ = 0;
};

}  // namespace binary_parser
