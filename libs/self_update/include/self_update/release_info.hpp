#pragma once

// The release description the release server returns for the newest build of a platform.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "common/debug_formatter.hpp"

namespace self_update {

struct ReleaseInfo {
  std::string version;     // semantic version of the release
  std::string filename;    // the executable's name in the product folder on the server
  std::string sha512;      // 128 lower-case hexadecimal digits
  std::uint64_t size = 0;  // exact length of the executable in bytes
  std::string build_date;  // kept, never shown or used

  friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};

// Why a document is not a release description.
struct ReleaseInfoError {
  // Not JSON at all; the reader's own text.
  struct Syntax {
    std::string message;
  };
  // Neither an object nor an array.
  struct InvalidDocument {};
  struct MissingField {
    std::string_view field;
  };
  struct DuplicateField {
    std::string_view field;
  };
  // A value of another JSON type, or a `size` that is negative, fractional or too large.
  struct InvalidType {
    std::string_view field;
  };
  // The array form needs exactly five elements.
  struct InvalidLength {
    std::size_t length = 0;
  };

  using Value = std::variant<Syntax, InvalidDocument, MissingField, DuplicateField, InvalidType, InvalidLength>;
  Value value;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  ReleaseInfoError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from each variant

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
};

// Reads the object form {"version": .., "filename": .., "sha512": .., "size": .., "build_date": ..}
// (other keys are ignored, each of the five must appear once) or the same five values as an array
// in that order.
[[nodiscard]] tl::expected<ReleaseInfo, ReleaseInfoError> parse_release_info(std::string_view json);

// "MissingField(\"build_date\")", "InvalidLength(4)", "Syntax(\"...\")".
[[nodiscard]] std::string debug_string(const ReleaseInfoError& error);

}  // namespace self_update

template <>
struct fmt::formatter<self_update::ReleaseInfoError> : common::DebugStringFormatter<self_update::ReleaseInfoError> {};
