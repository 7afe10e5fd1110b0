#pragma once

// The error of the single-module library and the update state it publishes.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "binary_parser/binary_image.hpp"
#include "canopen_client/error.hpp"
#include "common/debug_formatter.hpp"
#include "device_common/family_error.hpp"
#include "device_common/update_state.hpp"

namespace qdr450_canopen {

// The failures of the single-module library, named as `Qdr450Error::CanOpen` and so on.
struct Qdr450Failures {
  // An error of the node client.
  using CanOpen = device_common::failures::Transfer;
  // The node's device name is not a module's.
  struct DeviceIsNotQDR {
    std::string name;
  };
  struct VersionError {
    std::string found;
    std::string expected;
  };
  // A record write before the record was read.
  using NotAvailable = device_common::failures::NotRead;
  struct SerdeError {
    std::string message;
  };
  struct NotUpdatable {};
  struct ParseUpdate {
    binary_parser::BinaryParserError error;
  };
  using UpdateError = device_common::failures::Update;
  struct NotInBoot {};
  // A configuration or factory write the module refused: the names of the refused variables.
  using InvalidConfig = device_common::failures::Refused;
  using Set = device_common::FamilyError<CanOpen, DeviceIsNotQDR, VersionError, NotAvailable, SerdeError, NotUpdatable,
                                         ParseUpdate, UpdateError, NotInBoot, InvalidConfig>;
};

struct Qdr450Error : Qdr450Failures, Qdr450Failures::Set {
  using Set::Set;
};

// "CanOpen(SdoTimeout { index: 12292, subindex: 0 })", "UpdateError(\"CRC failed\")",
// "InvalidConfig([\"converter_setpoint_v\", \"Unknown 40\"])", "NotInBoot".
[[nodiscard]] std::string debug_string(const Qdr450Error& error);

// Progress of a firmware update of the module.
using UpdateState = device_common::UpdateStateOf<device_common::update_states::NotSupported,
                                                 device_common::update_states::NotInitiaded,
                                                 device_common::update_states::Waiting,
                                                 device_common::update_states::Erasing,
                                                 device_common::update_states::Sending,
                                                 device_common::update_states::Checking,
                                                 device_common::update_states::End,
                                                 device_common::update_states::Failed>;
// Waiting, Erasing, Sending or Checking: an update of the module is under way.
[[nodiscard]] bool in_progress(const UpdateState& state) noexcept;

}  // namespace qdr450_canopen

template <>
struct fmt::formatter<qdr450_canopen::Qdr450Error> : common::DebugStringFormatter<qdr450_canopen::Qdr450Error> {};
