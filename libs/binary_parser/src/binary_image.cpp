/*
 * Builds the errors of reading and saving and turns them into debug text, where the kind and the
 * message pass through the same quoting.
 */
#include "binary_parser/binary_image.hpp"

namespace binary_parser {

BinaryParserError BinaryParserError::parsing(std::size_t line, std::string_view reason) {
  return {Kind::Parsing, fmt::format("In line {} {}", line, reason)};
}

BinaryParserError BinaryParserError::io(std::string message) { return {Kind::Io, std::move(message)}; }

std::string_view kind_name(BinaryParserError::Kind kind) noexcept {
  switch (kind) {
    case BinaryParserError::Kind::Parsing:
      return "parsing";
    case BinaryParserError::Kind::Io:
      return "io";
  }
  // Reached only by a value outside the enumerators, so that such a value still yields a text.
  return "io";
}

namespace {

// Texts in a debug form stand in double quotes with quotes, backslashes and controls escaped.
std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Plain `char` may be signed: without the cast, UTF-8 bytes from 0x80 up would compare as
        // negative and be escaped as controls. They pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string debug_string(const BinaryParserError& error) {
  return fmt::format("BinaryParserError {{ kind: {}, message: {} }}", debug_quoted(kind_name(error.kind)),
                     debug_quoted(error.message));
}

}  // namespace binary_parser
