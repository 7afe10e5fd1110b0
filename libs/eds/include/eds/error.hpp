#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/debug_formatter.hpp"

namespace eds {

// Why an EDS did not load. The payload is the name of the section concerned unless said otherwise.
struct EdsError {
  enum class Kind : std::uint8_t {
    Io,                  // an I/O failure; payload: its text (load reports file errors as Text)
    Text,                // the INI reader refused the file; payload: its message
    ObjectNotFound,      // an index is listed but its section is missing
    InvalidObjectIndex,  // an object-list value is missing or not a 16-bit index; payload: the value
    NameNotPresent,      // no "parametername"
    NoMandatoryObjects,  // no "mandatoryobjects" section; no payload
    InvalidSubNumber,    // "subnumber" is not an 8-bit number
    SubObjNotFound,      // an entry section ("1018sub4") is missing
    InvalidDataType,     // "datatype" missing or invalid
    InvalidAccess,       // "accesstype" missing or invalid
    InvalidObjectType,   // "objecttype" missing or invalid
  };
  using enum Kind;

  Kind kind = Io;
  std::string payload;

  friend bool operator==(const EdsError&, const EdsError&) = default;
};

[[nodiscard]] std::string_view name(EdsError::Kind kind) noexcept;
// Debug form: the variant name and, except for NoMandatoryObjects, the payload quoted in
// parentheses: SubObjNotFound("1018sub4").
[[nodiscard]] std::string debug_string(const EdsError& error);

}  // namespace eds

template <>
struct fmt::formatter<eds::EdsError> : common::DebugStringFormatter<eds::EdsError> {};
