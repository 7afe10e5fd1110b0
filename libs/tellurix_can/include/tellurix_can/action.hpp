#pragma once

// The action commands written to 0x3004:00: a little-endian u32 code, then the arguments.
//
//   tellurix_can::encode({tellurix_can::Action::ForcePin{tellurix_can::OutputPin::DisFwd, true}})
//     == {0x00, 0x00, 0x00, 0x00, 0x81}

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace tellurix_can {

// Output pins by their number in the force commands.
enum class OutputPin : std::uint8_t { SdFwd = 0, DisFwd = 1, Alarm = 2 };
// "SD_FWD", "DIS_FWD", "ALARM".
[[nodiscard]] std::string_view pin_label(OutputPin pin) noexcept;

struct Action {
  struct ForcePin {  // code 0: pin number, plus 0x80 when forced on
    OutputPin pin = OutputPin::SdFwd;
    bool on = false;
  };
  struct RemoveForce {  // code 1
    OutputPin pin = OutputPin::SdFwd;
  };
  struct SetCurrent {  // code 2
    std::int32_t value = 0;
  };
  struct SetVoltage {  // code 3
    std::int32_t value = 0;
  };
  struct DeviceStart {};         // code 4
  struct DeviceStop {};          // code 5
  struct DeviceTemporalStop {};  // code 6
  struct SetFanSpeed {           // code 7
    float value = 0;
  };
  struct DisableVerification {};  // code 242
  // Commands no page issues: 25, 38, 241 (optionally followed by bytes of its own), 245, 255.
  struct Command25 {};
  struct Command38 {};
  struct Command241 {
    std::vector<std::uint8_t> bytes;
  };
  struct Command245 {};
  struct Command255 {};

  using Value = std::variant<ForcePin, RemoveForce, SetCurrent, SetVoltage, DeviceStart, DeviceStop,
                             DeviceTemporalStop, SetFanSpeed, DisableVerification, Command25, Command38, Command241,
                             Command245, Command255>;
  Value value;
};

// The bytes written to 0x3004:00.
[[nodiscard]] std::vector<std::uint8_t> encode(const Action& action);

}  // namespace tellurix_can
