#pragma once

// The error of the second-family library and the update state it publishes.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "canopen_client/error.hpp"
#include "common/debug_formatter.hpp"
#include "device_common/family_error.hpp"
#include "device_common/update_state.hpp"

namespace tellurix_can {

// The failures of the second-family library, named as `TellurixError::CanError` and so on.
struct TellurixFailures {
  // A transfer of the node client failed.
  using CanError = device_common::failures::Transfer;
  // The firmware update stopped for a reason of its own.
  using UpdateError = device_common::failures::Update;
  // A configuration or factory write the device refused: the names of the refused variables.
  using InvalidConfig = device_common::failures::Refused;
  // The verification challenge was not 12 bytes.
  struct VerifError {};
  // A whole-record write while the device's record has not been read: nothing was sent.
  using RecordNotRead = device_common::failures::NotRead;
  // The node names itself (0x1008:00) as a device of another kind.
  struct DeviceIsNotTellurix {
    std::string name;
  };

  using Set = device_common::FamilyError<CanError, UpdateError, InvalidConfig, VerifError, RecordNotRead,
                                         DeviceIsNotTellurix>;
};

struct TellurixError : TellurixFailures, TellurixFailures::Set {
  using Set::Set;
};

// "CanError(SdoTimeout { index: 12289, subindex: 1 })", "UpdateError(\"CRC failed\")",
// "InvalidConfig([\"canopen_bit_timing\", \"Unknown 40\"])", "VerifError", "RecordNotRead",
// "DeviceIsNotTellurix(\"QDR-450_CON\")".
[[nodiscard]] std::string debug_string(const TellurixError& error);

// Progress of a firmware update of the device.
using UpdateState = device_common::UpdateStateOf<device_common::update_states::NotInitiaded,
                                                 device_common::update_states::Initiated,
                                                 device_common::update_states::Erasing,
                                                 device_common::update_states::WaitingForcedOff,
                                                 device_common::update_states::Sending,
                                                 device_common::update_states::Checking,
                                                 device_common::update_states::End,
                                                 device_common::update_states::Failed>;
// NotInitiaded, End or Failed: a new update may start.
[[nodiscard]] bool may_start(const UpdateState& state) noexcept;

}  // namespace tellurix_can

template <>
struct fmt::formatter<tellurix_can::TellurixError> : common::DebugStringFormatter<tellurix_can::TellurixError> {};
