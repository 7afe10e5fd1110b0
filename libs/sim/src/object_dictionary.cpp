/*
 * Keeps a mutex-guarded table of typed byte values keyed by index and subindex, and answers reads
 * and writes with data or a CANopen abort code. read() and write() enforce the access right and
 * run an entry's hook with the mutex released, while value() and set() go straight to the stored
 * bytes. A write has to pass the access check, the size check and its hook before the bytes are
 * stored.
 */
#include "sim/object_dictionary.hpp"

namespace sim {

using Kind = canopen::AbortCode::Kind;

// Bytes a value of the type takes; nullopt means variable length, which switches off the length
// check in write().
std::optional<std::size_t> fixed_size(DataType type) noexcept {
  switch (type) {
    case DataType::Boolean:
    case DataType::U8:
    case DataType::I8: return 1;
    case DataType::U16:
    case DataType::I16: return 2;
    case DataType::U32:
    case DataType::I32:
    case DataType::F32: return 4;
    case DataType::U64:
    case DataType::I64:
    case DataType::F64: return 8;
    case DataType::VisibleString:
    case DataType::OctetString:
    case DataType::Domain: return std::nullopt;
  }
  return std::nullopt;
}

void ObjectDictionary::add(std::uint16_t index, std::uint8_t subindex, DataType type, Access access, Bytes initial,
                           ObjectHooks hooks) {
  // Only fixed-size types are zero filled: a U32 added without data holds four zero bytes, while
  // an empty string stays empty.
  if (const auto size = fixed_size(type); size && initial.empty()) initial.assign(*size, 0);
  std::lock_guard lock(mutex_);
  // A second add() with the same key replaces the whole entry, hooks included.
  entries_.insert_or_assign(Key{index, subindex}, Entry{type, access, std::move(initial), std::move(hooks)});
}

// The caller holds the mutex. Keys sort by index first, so the first key at or after index:0 shows
// whether the index has any subindex: with only 0x1018:01 present, 0x1018:05 gives
// SubindexNotExists and 0x1019:00 gives ObjectNotExists.
canopen::AbortCode ObjectDictionary::missing(std::uint16_t index) const {
  const auto it = entries_.lower_bound(Key{index, 0});
  return it != entries_.end() && it->first.first == index ? Kind::SubindexNotExists : Kind::ObjectNotExists;
}

tl::expected<Bytes, canopen::AbortCode> ObjectDictionary::read(std::uint16_t index, std::uint8_t subindex) const {
  std::function<tl::expected<Bytes, canopen::AbortCode>()> hook;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(Key{index, subindex});
    if (it == entries_.end()) return tl::unexpected(missing(index));
    if (it->second.access == Access::WriteOnly) return tl::unexpected(canopen::AbortCode(Kind::AttemptReadWriteOnly));
    if (!it->second.hooks.on_read) return it->second.value;
    // Copied, because the entry may be replaced once the mutex is released.
    hook = it->second.hooks.on_read;
  }
  return hook();
}

tl::expected<void, canopen::AbortCode> ObjectDictionary::check_writable(std::uint16_t index,
                                                                        std::uint8_t subindex) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key{index, subindex});
  if (it == entries_.end()) return tl::unexpected(missing(index));
  if (it->second.access == Access::ReadOnly || it->second.access == Access::Const)
    return tl::unexpected(canopen::AbortCode(Kind::AttemptWriteReadOnly));
  return {};
}

tl::expected<void, canopen::AbortCode> ObjectDictionary::write(std::uint16_t index, std::uint8_t subindex,
                                                               std::span<const std::uint8_t> data) {
  std::function<tl::expected<void, canopen::AbortCode>(std::span<const std::uint8_t>)> hook;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(Key{index, subindex});
    if (it == entries_.end()) return tl::unexpected(missing(index));
    const Entry& entry = it->second;
    if (entry.access == Access::ReadOnly || entry.access == Access::Const)
      return tl::unexpected(canopen::AbortCode(Kind::AttemptWriteReadOnly));
    if (const auto size = fixed_size(entry.type)) {
      if (data.size() > *size) return tl::unexpected(canopen::AbortCode(Kind::DataLengthTooHigh));
      if (data.size() < *size) return tl::unexpected(canopen::AbortCode(Kind::DataLengthTooLow));
    }
    hook = entry.hooks.on_write;
  }
  if (hook) {
    if (auto accepted = hook(data); !accepted) return accepted;
  }
  // The mutex was free while the hook ran, so the entry is looked up again instead of reusing the
  // old iterator.
  std::lock_guard lock(mutex_);
  if (const auto it = entries_.find(Key{index, subindex}); it != entries_.end())
    it->second.value.assign(data.begin(), data.end());
  return {};
}

std::optional<Bytes> ObjectDictionary::value(std::uint16_t index, std::uint8_t subindex) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key{index, subindex});
  if (it == entries_.end()) return std::nullopt;
  return it->second.value;
}

// Skips the access, size and hook steps of write(); an unknown key is not created but returns
// false.
bool ObjectDictionary::set(std::uint16_t index, std::uint8_t subindex, Bytes value) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key{index, subindex});
  if (it == entries_.end()) return false;
  it->second.value = std::move(value);
  return true;
}

bool ObjectDictionary::contains(std::uint16_t index, std::uint8_t subindex) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(Key{index, subindex});
}

}  // namespace sim
