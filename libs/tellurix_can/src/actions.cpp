/*
 * Turns an action into the bytes of a device command: a 32-bit little-endian code, followed by the
 * operand of those actions that have one. The encoder visits the variant, starts the buffer with
 * the code and adds the operand behind it. Nothing is sent or range-checked here; the caller gets
 * a fresh buffer.
 */
#include "common/bytes.hpp"
#include "common/overloaded.hpp"
#include "tellurix_can/action.hpp"

namespace tellurix_can {

std::string_view pin_label(OutputPin pin) noexcept {
  switch (pin) {
    case OutputPin::SdFwd: return "SD_FWD";
    case OutputPin::DisFwd: return "DIS_FWD";
    case OutputPin::Alarm: return "ALARM";
  }
  // Reached only when a cast has produced a value outside the enumerators.
  return "SD_FWD";
}

namespace {

template <typename T>
void append(std::vector<std::uint8_t>& out, T value) {
  for (const auto b : common::to_le_bytes(value)) out.push_back(b);
}

// The 32-bit parameter fixes the width at four bytes: code 242 becomes F2 00 00 00.
std::vector<std::uint8_t> code(std::uint32_t c) {
  std::vector<std::uint8_t> out;
  append(out, c);
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode(const Action& action) {
  using A = Action;
  // There is no generic fallback, so a new alternative does not compile until its code is chosen
  // here.
  return std::visit(
      common::overloaded{
          [](const A::ForcePin& a) {
            auto out = code(0);
            // Bit 7 carries the level and the low bits the pin: pin value 2 gives 0x82 when on,
            // 0x02 when off.
            out.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(a.pin) | (a.on ? 0x80U : 0U)));
            return out;
          },
          [](const A::RemoveForce& a) {
            auto out = code(1);
            out.push_back(static_cast<std::uint8_t>(a.pin));
            return out;
          },
          [](const A::SetCurrent& a) {
            auto out = code(2);
            append(out, a.value);
            return out;
          },
          [](const A::SetVoltage& a) {
            auto out = code(3);
            append(out, a.value);
            return out;
          },
          [](const A::DeviceStart&) { return code(4); },
          [](const A::DeviceStop&) { return code(5); },
          [](const A::DeviceTemporalStop&) { return code(6); },
          [](const A::SetFanSpeed& a) {
            auto out = code(7);
            append(out, a.value);
            return out;
          },
          [](const A::DisableVerification&) { return code(242); },
          [](const A::Command25&) { return code(25); },
          [](const A::Command38&) { return code(38); },
          [](const A::Command241& a) {
            auto out = code(241);
            for (const auto b : a.bytes) out.push_back(b);
            return out;
          },
          [](const A::Command245&) { return code(245); },
          [](const A::Command255&) { return code(255); },
      },
      action.value);
}

}  // namespace tellurix_can
