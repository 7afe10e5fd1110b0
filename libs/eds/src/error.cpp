/*
 * Turns load errors into text for messages: a kind becomes its enumerator name, and a whole error
 * becomes that name followed by its quoted payload in parentheses.
 */
#include "eds/error.hpp"

namespace eds {

std::string_view name(EdsError::Kind kind) noexcept {
  switch (kind) {
    case EdsError::Io: return "Io";
    case EdsError::Text: return "Text";
    case EdsError::ObjectNotFound: return "ObjectNotFound";
    case EdsError::InvalidObjectIndex: return "InvalidObjectIndex";
    case EdsError::NameNotPresent: return "NameNotPresent";
    case EdsError::NoMandatoryObjects: return "NoMandatoryObjects";
    case EdsError::InvalidSubNumber: return "InvalidSubNumber";
    case EdsError::SubObjNotFound: return "SubObjNotFound";
    case EdsError::InvalidDataType: return "InvalidDataType";
    case EdsError::InvalidAccess: return "InvalidAccess";
    case EdsError::InvalidObjectType: return "InvalidObjectType";
  }
  return "Unknown";
}

std::string debug_string(const EdsError& error) {
  // This kind is printed bare, whatever its payload holds; other kinds show theirs quoted, as in
  // SubObjNotFound("1018sub4").
  if (error.kind == EdsError::NoMandatoryObjects) return std::string(name(error.kind));
  return fmt::format("{}({:?})", name(error.kind), error.payload);
}

}  // namespace eds
