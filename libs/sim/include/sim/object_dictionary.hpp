#pragma once

// The object dictionary of a simulated CANopen node: typed entries with access rights, and hooks
// through which device models serve live values and react to writes.
//
//   sim::ObjectDictionary od;
//   od.add(0x1017, 0, sim::DataType::U16, sim::Access::ReadWrite, sim::le_bytes<std::uint16_t>(0));
//   od.add(0x2000, 1, sim::DataType::U32, sim::Access::ReadOnly, {}, {.on_read = [&] { return ...; }});
//
// Thread-safe. Hooks run without the dictionary's lock held, so they may read or set other entries.

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "canopen/sdo.hpp"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

enum class Access : std::uint8_t { ReadOnly, WriteOnly, ReadWrite, Const };

enum class DataType : std::uint8_t {
  Boolean, U8, I8, U16, I16, U32, I32, U64, I64, F32, F64,
  VisibleString, OctetString, Domain,
};

// Bytes of a fixed-size type, or nothing for the variable-size ones (strings, domains).
[[nodiscard]] std::optional<std::size_t> fixed_size(DataType type) noexcept;

// Little-endian bytes of a number (or the bytes of a text).
template <typename T>
[[nodiscard]] Bytes le_bytes(T value) {
  Bytes out(sizeof(T));
  auto raw = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = raw[i];  // little-endian hosts only
  return out;
}
[[nodiscard]] inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Device behaviour behind an entry.
struct ObjectHooks {
  // Gives the current value instead of the stored one (live measures, counters); an error aborts.
  std::function<tl::expected<Bytes, canopen::AbortCode>()> on_read;
  // Called with a write that passed the access and size checks, before it is stored; an error
  // refuses it (nothing is stored).
  std::function<tl::expected<void, canopen::AbortCode>(std::span<const std::uint8_t>)> on_write;
};

class ObjectDictionary {
 public:
  // Adds or replaces an entry. A fixed-size entry with an empty initial value starts at zero.
  void add(std::uint16_t index, std::uint8_t subindex, DataType type, Access access, Bytes initial = {},
           ObjectHooks hooks = {});

  // The value as an SDO client gets it: ObjectNotExists for an unknown index, SubindexNotExists
  // for an unknown subindex of a known index, AttemptReadWriteOnly for a write-only entry.
  [[nodiscard]] tl::expected<Bytes, canopen::AbortCode> read(std::uint16_t index, std::uint8_t subindex) const;

  // A write as an SDO client makes it: existence as for `read`, AttemptWriteReadOnly for read-only
  // and constant entries, DataLengthTooHigh / DataLengthTooLow for a fixed-size entry given more or
  // fewer bytes than its type has; then the write hook may refuse it.
  tl::expected<void, canopen::AbortCode> write(std::uint16_t index, std::uint8_t subindex,
                                               std::span<const std::uint8_t> data);

  // Whether an SDO write could reach this entry (exists and is writable), checked before a
  // segmented download starts.
  [[nodiscard]] tl::expected<void, canopen::AbortCode> check_writable(std::uint16_t index,
                                                                      std::uint8_t subindex) const;

  // Device side: the stored value and a direct store, bypassing access rights and hooks.
  [[nodiscard]] std::optional<Bytes> value(std::uint16_t index, std::uint8_t subindex) const;
  bool set(std::uint16_t index, std::uint8_t subindex, Bytes value);

  [[nodiscard]] bool contains(std::uint16_t index, std::uint8_t subindex) const;

 private:
  struct Entry {
    DataType type;
    Access access;
    Bytes value;
    ObjectHooks hooks;
  };
  using Key = std::pair<std::uint16_t, std::uint8_t>;
  [[nodiscard]] canopen::AbortCode missing(std::uint16_t index) const;  // lock held

  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
};

}  // namespace sim
