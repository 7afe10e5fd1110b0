#pragma once

// The shape of every device family's error: a closed set of failures, each a small struct, held
// in one variant. A family names its failures in a struct of their own, the four that the device
// shell and the update report (`failures::...`) among them under names of its choice, and derives
// its error from that struct (so that each failure is named through the error type) and from
// this template:
//
//   struct MyFailures {
//     using CanError = device_common::failures::Transfer;
//     using InvalidConfig = device_common::failures::Refused;
//     using NotRead = device_common::failures::NotRead;
//     using UpdateError = device_common::failures::Update;
//     struct VerifError {};  // the family's own
//     using Set = device_common::FamilyError<CanError, InvalidConfig, NotRead, UpdateError, VerifError>;
//   };
//   struct MyError : MyFailures, MyFailures::Set {
//     using Set::Set;
//   };
//   MyError error{MyError::NotRead{}};
//   error.is<MyError::NotRead>();  // true
//
// The debug form of each failure (`debug_string`, its fmt formatter) stays the family's.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "canopen_client/error.hpp"

namespace device_common {

namespace failures {
// A transfer of the node client failed.
struct Transfer {
  canopen_client::ClientError error;
};
// A record write the device refused: the names of the refused variables.
struct Refused {
  std::vector<std::string> names;
};
// A record write before the record's values were read: nothing was sent.
struct NotRead {};
// The firmware update stopped for a reason of its own.
struct Update {
  std::string message;
};
}  // namespace failures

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
