#pragma once

// The codes an EDS uses for object types, data types and access, with their debug forms.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace eds {

// Object codes of CiA 301; the enumerator values are the codes.
enum class ObjectType : std::uint8_t {
  Null = 0x0,
  Domain = 0x2,
  Deftype = 0x5,
  Defstruct = 0x6,
  Var = 0x7,
  Array = 0x8,
  Record = 0x9,
};

[[nodiscard]] std::optional<ObjectType> object_type_from_code(std::uint8_t code) noexcept;
[[nodiscard]] std::string_view name(ObjectType type) noexcept;

enum class AccessType : std::uint8_t { Const, ReadOnly, WriteOnly, ReadWrite };

// Exactly "const", "ro", "wo" or "rw"; anything else (upper case, "rwr", "rww") is nothing.
[[nodiscard]] std::optional<AccessType> access_type_from_text(std::string_view text) noexcept;
[[nodiscard]] std::string_view name(AccessType access) noexcept;
// The word of the loading rules: "const", "ro", "wo" or "rw".
[[nodiscard]] std::string_view access_type_text(AccessType access) noexcept;
// What field files write: the four words in any case, and "rww" / "rwr" (read-write, mapped to
// received or transmitted PDOs), both read as ReadWrite.
[[nodiscard]] std::optional<AccessType> access_type_from_any_text(std::string_view text) noexcept;

// A data type code of an EDS: one of 29 named types, or a code inside one of the 17 blocks of 32
// codes from 0x0040 to 0x025F (manufacturer block, then a standard and a complex block for each of
// the device profiles 0 to 7), which keeps its exact code.
class DataType {
 public:
  // Declared in code order, so comparing kinds compares codes.
  enum class Kind : std::uint8_t {
    Boolean,
    Integer8,
    Integer16,
    Integer32,
    Unsigned8,
    Unsigned16,
    Unsigned32,
    Real32,
    VisibleString,
    OctetString,
    UnicodeString,
    TimeOfDay,
    TimeDifference,
    Domain,
    Integer24,
    Real64,
    Integer40,
    Integer48,
    Integer56,
    Integer64,
    Unsigned24,
    Unsigned40,
    Unsigned48,
    Unsigned56,
    Unsigned64,
    PdoCommunicationParameter,
    PdoMapping,
    SdoParameter,
    Identity,
    // Range kinds: the blocks 0x0040-0x005F, 0x0060-0x007F, ..., 0x0240-0x025F.
    ManufacturerSpecific,
    DeviceProfile0Standard,
    DeviceProfile0Complex,
    DeviceProfile1Standard,
    DeviceProfile1Complex,
    DeviceProfile2Standard,
    DeviceProfile2Complex,
    DeviceProfile3Standard,
    DeviceProfile3Complex,
    DeviceProfile4Standard,
    DeviceProfile4Complex,
    DeviceProfile5Standard,
    DeviceProfile5Complex,
    DeviceProfile6Standard,
    DeviceProfile6Complex,
    DeviceProfile7Standard,
    DeviceProfile7Complex,
  };
  using enum Kind;
  static constexpr std::size_t named_kinds = 29;
  static constexpr std::size_t range_kinds = 17;

  // A named kind with its code; a range kind with the first code of its block.
  constexpr DataType(Kind kind) noexcept : kind_(kind), code_(first_code(kind)) {}  // NOLINT: implicit on purpose

  // The data type of a code; nothing for codes without one (0x0000, 0x000E, 0x0017, 0x001C-0x003F,
  // 0x0260 and above).
  [[nodiscard]] static std::optional<DataType> from_code(std::uint16_t code) noexcept;

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  [[nodiscard]] constexpr std::uint16_t code() const noexcept { return code_; }
  [[nodiscard]] constexpr bool is_range() const noexcept { return kind_ >= ManufacturerSpecific; }
  // The variant name, for example "Unsigned32" or "DeviceProfile0Standard".
  [[nodiscard]] std::string_view name() const noexcept;

  friend constexpr bool operator==(DataType, DataType) = default;
  friend constexpr auto operator<=>(DataType a, DataType b) noexcept { return a.code_ <=> b.code_; }

 private:
  constexpr DataType(Kind kind, std::uint16_t code) noexcept : kind_(kind), code_(code) {}
  static constexpr std::uint16_t first_code(Kind kind) noexcept {
    constexpr std::uint16_t named[named_kinds] = {
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0F, 0x10,
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x18, 0x19, 0x1A, 0x1B, 0x20, 0x21, 0x22, 0x23};
    const auto k = static_cast<std::size_t>(kind);
    if (k < named_kinds) return named[k];
    return static_cast<std::uint16_t>(0x40 + 0x20 * (k - named_kinds));
  }

  Kind kind_;
  std::uint16_t code_;
};

}  // namespace eds

// Debug forms: the variant name; a range data type adds its code in decimal, "ManufacturerSpecific(64)".
template <>
struct fmt::formatter<eds::ObjectType> : fmt::formatter<std::string_view> {
  auto format(eds::ObjectType v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(eds::name(v), ctx);
  }
};

template <>
struct fmt::formatter<eds::AccessType> : fmt::formatter<std::string_view> {
  auto format(eds::AccessType v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(eds::name(v), ctx);
  }
};

template <>
struct fmt::formatter<eds::DataType> : fmt::formatter<std::string_view> {
  auto format(eds::DataType v, fmt::format_context& ctx) const {
    if (!v.is_range()) return fmt::formatter<std::string_view>::format(v.name(), ctx);
    return fmt::formatter<std::string_view>::format(fmt::format("{}({})", v.name(), v.code()), ctx);
  }
};
