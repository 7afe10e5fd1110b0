#pragma once

// The update state a device object publishes while its firmware is replaced. Both device families
// pick their states from one set with one debug form each ("NotInitiaded", "Erasing",
// "Sending(37.5)", "Failed(\"UpdateError(\\\"CRC failed\\\")\")", ...):
//
//   using UpdateState = device_common::UpdateStateOf<NotInitiaded, Erasing, Sending, Checking, End, Failed>;
//   UpdateState state{UpdateState::Sending{50}};
//   fmt::format("{}", state);  // "Sending(50)"

#include <ostream>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/debug_formatter.hpp"

namespace device_common {

namespace update_states {
struct NotSupported {
  friend bool operator==(const NotSupported&, const NotSupported&) = default;
};
struct NotInitiaded {  // no update has run
  friend bool operator==(const NotInitiaded&, const NotInitiaded&) = default;
};
struct Initiated {  // accepted, nothing sent yet
  friend bool operator==(const Initiated&, const Initiated&) = default;
};
struct Waiting {
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct WaitingForcedOff {
  friend bool operator==(const WaitingForcedOff&, const WaitingForcedOff&) = default;
};
struct Erasing {
  friend bool operator==(const Erasing&, const Erasing&) = default;
};
struct Sending {  // pages written, 0 to 100 %
  float percent = 0;
  friend bool operator==(const Sending&, const Sending&) = default;
};
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct End {
  friend bool operator==(const End&, const End&) = default;
};
struct Failed {  // the debug form of the error
  std::string text;
  friend bool operator==(const Failed&, const Failed&) = default;
};

[[nodiscard]] std::string debug_string(const NotSupported&);
[[nodiscard]] std::string debug_string(const NotInitiaded&);
[[nodiscard]] std::string debug_string(const Initiated&);
[[nodiscard]] std::string debug_string(const Waiting&);
[[nodiscard]] std::string debug_string(const WaitingForcedOff&);
[[nodiscard]] std::string debug_string(const Erasing&);
[[nodiscard]] std::string debug_string(const Sending& state);
[[nodiscard]] std::string debug_string(const Checking&);
[[nodiscard]] std::string debug_string(const End&);
[[nodiscard]] std::string debug_string(const Failed& state);
}  // namespace update_states

template <typename... States>
struct UpdateStateOf {
  using NotSupported = update_states::NotSupported;
  using NotInitiaded = update_states::NotInitiaded;
  using Initiated = update_states::Initiated;
  using Waiting = update_states::Waiting;
  using WaitingForcedOff = update_states::WaitingForcedOff;
  using Erasing = update_states::Erasing;
  using Sending = update_states::Sending;
  using Checking = update_states::Checking;
  using End = update_states::End;
  using Failed = update_states::Failed;

  using Value = std::variant<States...>;
  Value value = NotInitiaded{};

  template <typename V>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  friend bool operator==(const UpdateStateOf&, const UpdateStateOf&) = default;
};

template <typename... States>
[[nodiscard]] std::string debug_string(const UpdateStateOf<States...>& state) {
  return std::visit([](const auto& s) { return update_states::debug_string(s); }, state.value);
}

template <typename... States>
void PrintTo(const UpdateStateOf<States...>& state, std::ostream* os) {
  *os << debug_string(state);
}

}  // namespace device_common

template <typename... States>
struct fmt::formatter<device_common::UpdateStateOf<States...>>
    : common::DebugStringFormatter<device_common::UpdateStateOf<States...>> {};
