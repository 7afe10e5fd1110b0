#pragma once

// The shape of every device family's error: a closed set of failures, each a small struct, held
// in one variant. A family declares its failures in a struct of their own and derives its error
// from that struct (so that each failure is named through the error type) and from this template:
//
//   struct MyFailures {
//     struct CanError { canopen_client::ClientError error; };
//     struct NotRead {};
//   };
//   struct MyError : MyFailures, device_common::FamilyError<MyFailures::CanError, MyFailures::NotRead> {
//     using FamilyError::FamilyError;
//   };
//   MyError error{MyError::NotRead{}};
//   error.is<MyError::NotRead>();  // true
//
// The debug form of each failure (`debug_string`, its fmt formatter) stays the family's.

#include <type_traits>
#include <utility>
#include <variant>

namespace device_common {

template <typename... Failures>
struct FamilyError {
  using Value = std::variant<Failures...>;
  Value value;

  template <typename V>
    requires std::is_constructible_v<Value, V&&>
  FamilyError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from each failure

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  template <typename V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
};

}  // namespace device_common
