#pragma once

// The action commands of a module: written to 0x3004:00 as a little-endian u32 command code
// followed by the command's arguments.
//
//   encode(Action{Action::ForcePin{3, true}})                  -> 00 00 00 00 83
//   encode(Action{Action::SetVoltageSetpoint{48.0f}})           -> 0C 00 00 00 00 00 40 42

#include <cstdint>
#include <variant>
#include <vector>

namespace qdr450_canopen {

// The measuring channels a calibration command names.
enum class CalibrationChannel : std::uint8_t { VInput = 0, VOutput = 1, IInput = 2, ISallenKey = 3, TRad = 4 };

struct Action {
  struct ForcePin {  // 0; pin number 0..127, forced on or off
    std::uint8_t pin = 0;
    bool on = false;
  };
  struct RemoveForce {  // 1
    std::uint8_t pin = 0;
  };
  struct DeviceStart {};       // 2
  struct DeviceStop {};        // 3
  struct ConverterEnable {};   // 4
  struct ConverterDisable {};  // 5
  struct Command6 {};          // 6, no known meaning
  struct OpenLoop {};          // 7
  struct CloseLoop {};         // 8
  struct ConverterStart {};    // 9
  struct ConverterStop {};     // 10
  struct SetConverterDuty {    // 11, per unit
    float duty = 0;
  };
  struct SetVoltageSetpoint {  // 12, V
    float volts = 0;
  };
  struct SetCurrentSetpoint {  // 13, A
    float amperes = 0;
  };
  struct CalibrationZeroPoint {  // 14
    CalibrationChannel channel = CalibrationChannel::VInput;
  };
  struct CalibrationOnePoint {  // 15
    CalibrationChannel channel = CalibrationChannel::VInput;
    float value = 0;
  };
  struct CalibrationTwoPoints {  // 16; the point (1 or 2) travels as a 32-bit integer
    CalibrationChannel channel = CalibrationChannel::VInput;
    float value = 0;
    std::uint32_t point = 1;
  };
  struct ConverterStartIloop {};  // 19
  struct ResetIsolated {};        // 40
  struct Command41 {              // 41, no known meaning
    std::uint32_t argument = 0;
  };

  using Value = std::variant<ForcePin, RemoveForce, DeviceStart, DeviceStop, ConverterEnable, ConverterDisable,
                             Command6, OpenLoop, CloseLoop, ConverterStart, ConverterStop, SetConverterDuty,
                             SetVoltageSetpoint, SetCurrentSetpoint, CalibrationZeroPoint, CalibrationOnePoint,
                             CalibrationTwoPoints, ConverterStartIloop, ResetIsolated, Command41>;
  Value value;
};

[[nodiscard]] std::uint32_t command_code(const Action& action) noexcept;
// The bytes written to 0x3004:00.
[[nodiscard]] std::vector<std::uint8_t> encode(const Action& action);

}  // namespace qdr450_canopen
