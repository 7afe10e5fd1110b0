/*
 * Converts between the numbers and words used in EDS files and the enums for object types, access
 * and data types. Parsing functions return nullopt for input they don't know, leaving the caller
 * to choose the error. Access words have a strict parser and a lenient one that folds case and
 * then hands over to the strict one. Data type codes are either single named codes or members of
 * 32-code blocks, and both share one name table.
 */
#include "eds/types.hpp"

#include <array>

namespace eds {

// The codes have gaps: 1, 3, 4 and anything above 9 give nullopt.
std::optional<ObjectType> object_type_from_code(std::uint8_t code) noexcept {
  switch (code) {
    case 0x0: return ObjectType::Null;
    case 0x2: return ObjectType::Domain;
    case 0x5: return ObjectType::Deftype;
    case 0x6: return ObjectType::Defstruct;
    case 0x7: return ObjectType::Var;
    case 0x8: return ObjectType::Array;
    case 0x9: return ObjectType::Record;
    default: return std::nullopt;
  }
}

std::string_view name(ObjectType type) noexcept {
  switch (type) {
    case ObjectType::Null: return "Null";
    case ObjectType::Domain: return "Domain";
    case ObjectType::Deftype: return "Deftype";
    case ObjectType::Defstruct: return "Defstruct";
    case ObjectType::Var: return "Var";
    case ObjectType::Array: return "Array";
    case ObjectType::Record: return "Record";
  }
  return "Unknown";
}

// Matches exact lower-case words, so "RW" and "rww" are rejected here.
std::optional<AccessType> access_type_from_text(std::string_view text) noexcept {
  if (text == "const") return AccessType::Const;
  if (text == "ro") return AccessType::ReadOnly;
  if (text == "wo") return AccessType::WriteOnly;
  if (text == "rw") return AccessType::ReadWrite;
  return std::nullopt;
}

std::string_view name(AccessType access) noexcept {
  switch (access) {
    case AccessType::Const: return "Const";
    case AccessType::ReadOnly: return "ReadOnly";
    case AccessType::WriteOnly: return "WriteOnly";
    case AccessType::ReadWrite: return "ReadWrite";
  }
  return "Unknown";
}

// Gives the word that access_type_from_text reads back to the same value.
std::string_view access_type_text(AccessType access) noexcept {
  switch (access) {
    case AccessType::Const: return "const";
    case AccessType::ReadOnly: return "ro";
    case AccessType::WriteOnly: return "wo";
    case AccessType::ReadWrite: return "rw";
  }
  return "";
}

std::optional<AccessType> access_type_from_any_text(std::string_view text) noexcept {
  // Five is the length of "const", the longest accepted word; this check also keeps the loop
  // inside the five-byte buffer.
  if (text.size() > 5) return std::nullopt;
  std::array<char, 5> lower{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The length comes from the input, so the unused zero bytes of the buffer stay out of the
  // comparison.
  const std::string_view word(lower.data(), text.size());
  // Both variants collapse to ReadWrite, so "RWW" can't be told from "rw" afterwards.
  if (word == "rww" || word == "rwr") return AccessType::ReadWrite;
  return access_type_from_text(word);
}

namespace {

// Indexed by the numeric value of Kind, so the order must follow that enum: named kinds first,
// then the 17 range kinds starting at ManufacturerSpecific. A missing name would still compile and
// leave an empty string at the end.
constexpr std::array<std::string_view, DataType::named_kinds + DataType::range_kinds> kind_names{
    "Boolean",
    "Integer8",
    "Integer16",
    "Integer32",
    "Unsigned8",
    "Unsigned16",
    "Unsigned32",
    "Real32",
    "VisibleString",
    "OctetString",
    "UnicodeString",
    "TimeOfDay",
    "TimeDifference",
    "Domain",
    "Integer24",
    "Real64",
    "Integer40",
    "Integer48",
    "Integer56",
    "Integer64",
    "Unsigned24",
    "Unsigned40",
    "Unsigned48",
    "Unsigned56",
    "Unsigned64",
    "PdoCommunicationParameter",
    "PdoMapping",
    "SdoParameter",
    "Identity",
    "ManufacturerSpecific",
    "DeviceProfile0Standard",
    "DeviceProfile0Complex",
    "DeviceProfile1Standard",
    "DeviceProfile1Complex",
    "DeviceProfile2Standard",
    "DeviceProfile2Complex",
    "DeviceProfile3Standard",
    "DeviceProfile3Complex",
    "DeviceProfile4Standard",
    "DeviceProfile4Complex",
    "DeviceProfile5Standard",
    "DeviceProfile5Complex",
    "DeviceProfile6Standard",
    "DeviceProfile6Complex",
    "DeviceProfile7Standard",
    "DeviceProfile7Complex",
};

// The range is half-open: 0x0040 to 0x025F are 544 codes, or 17 blocks of 0x20.
constexpr std::uint16_t first_range_code = 0x0040;
constexpr std::uint16_t end_range_code = 0x0260;

}  // namespace

std::optional<DataType> DataType::from_code(std::uint16_t code) noexcept {
  if (code >= first_range_code && code < end_range_code) {
    // For 0x0060 this gives (0x60 - 0x40) / 0x20 = 1, the second range kind,
    // DeviceProfile0Standard. The code is passed along because the kind alone can't tell 0x0060
    // from 0x0061.
    const auto block = static_cast<std::size_t>((code - first_range_code) / 0x20);
    return DataType(static_cast<Kind>(named_kinds + block), code);
  }
  // Searching through first_code avoids a second table of codes here; a code that no named kind
  // has falls through to nullopt.
  for (std::size_t k = 0; k < named_kinds; ++k) {
    const auto kind = static_cast<Kind>(k);
    if (first_code(kind) == code) return DataType(kind);
  }
  return std::nullopt;
}

std::string_view DataType::name() const noexcept { return kind_names[static_cast<std::size_t>(kind_)]; }

}  // namespace eds
