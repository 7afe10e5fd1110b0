/*
 * Turns an action into the bytes the module expects and sends them. A payload is the action's code
 * as four little-endian bytes, followed by its arguments, if it has any. `encode` builds it from
 * `command_code` and the variant's fields, and `Qdr450Device::action` writes it to object 0x3004,
 * subindex 0, handing a failed write back as the library's error.
 */
#include <bit>

#include "common/bytes.hpp"
#include "common/overloaded.hpp"
#include "logging/log.hpp"
#include "qdr450_canopen/action.hpp"
#include "qdr450_canopen/device.hpp"

namespace qdr450_canopen {

namespace {

using A = Action;

// Where a failed action is logged.
constexpr const char* actions_target = "qdr450_canopen::actions";

// Has no catch-all overload, so a new action without a code here does not compile. The numbers are
// part of the protocol and have gaps (16 is followed by 19, then 40), so they can't be replaced by
// the variant's index.
struct Code {
  std::uint32_t operator()(const A::ForcePin&) const { return 0; }
  std::uint32_t operator()(const A::RemoveForce&) const { return 1; }
  std::uint32_t operator()(const A::DeviceStart&) const { return 2; }
  std::uint32_t operator()(const A::DeviceStop&) const { return 3; }
  std::uint32_t operator()(const A::ConverterEnable&) const { return 4; }
  std::uint32_t operator()(const A::ConverterDisable&) const { return 5; }
  std::uint32_t operator()(const A::Command6&) const { return 6; }
  std::uint32_t operator()(const A::OpenLoop&) const { return 7; }
  std::uint32_t operator()(const A::CloseLoop&) const { return 8; }
  std::uint32_t operator()(const A::ConverterStart&) const { return 9; }
  std::uint32_t operator()(const A::ConverterStop&) const { return 10; }
  std::uint32_t operator()(const A::SetConverterDuty&) const { return 11; }
  std::uint32_t operator()(const A::SetVoltageSetpoint&) const { return 12; }
  std::uint32_t operator()(const A::SetCurrentSetpoint&) const { return 13; }
  std::uint32_t operator()(const A::CalibrationZeroPoint&) const { return 14; }
  std::uint32_t operator()(const A::CalibrationOnePoint&) const { return 15; }
  std::uint32_t operator()(const A::CalibrationTwoPoints&) const { return 16; }
  std::uint32_t operator()(const A::ConverterStartIloop&) const { return 19; }
  std::uint32_t operator()(const A::ResetIsolated&) const { return 40; }
  std::uint32_t operator()(const A::Command41&) const { return 41; }
};

// Appends as many bytes as `T` is wide, so the type of an action's field decides the length of its
// argument on the wire.
template <common::Scalar T>
void put(std::vector<std::uint8_t>& out, T value) {
  const auto bytes = common::to_le_bytes(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::uint32_t command_code(const Action& action) noexcept { return std::visit(Code{}, action.value); }

// The visit ends in a catch-all that adds nothing, so a new action with arguments still compiles
// without a case here but is sent as its code alone. Add its case together with its code.
std::vector<std::uint8_t> encode(const Action& action) {
  std::vector<std::uint8_t> out;
  put(out, command_code(action));
  const auto channel = [](CalibrationChannel c) { return static_cast<std::uint8_t>(c); };
  std::visit(common::overloaded{
                 [&](const A::ForcePin& a) {
                   // Bit 7 carries the on flag and the low seven bits the pin. Pin 5 switched on
                   // gives 0x85, and switched off 0x05; the mask keeps a pin above 127 from
                   // setting the flag.
                   out.push_back(static_cast<std::uint8_t>((a.pin & 0x7FU) | (a.on ? 0x80U : 0x00U)));
                 },
                 [&](const A::RemoveForce& a) { out.push_back(a.pin); },
                 [&](const A::SetConverterDuty& a) { put(out, a.duty); },
                 [&](const A::SetVoltageSetpoint& a) { put(out, a.volts); },
                 [&](const A::SetCurrentSetpoint& a) { put(out, a.amperes); },
                 [&](const A::CalibrationZeroPoint& a) { out.push_back(channel(a.channel)); },
                 [&](const A::CalibrationOnePoint& a) {
                   out.push_back(channel(a.channel));
                   put(out, a.value);
                 },
                 [&](const A::CalibrationTwoPoints& a) {
                   out.push_back(channel(a.channel));
                   put(out, a.value);
                   put(out, a.point);
                 },
                 [&](const A::Command41& a) { put(out, a.argument); },
                 [](const auto&) {},  // the code alone
             },
             action.value);
  return out;
}

tl::expected<void, Qdr450Error> Qdr450Device::action(const Action& action) {
  const auto bytes = encode(action);
  // The error is logged before it is moved into the returned one, since the move may leave it
  // empty.
  if (auto written = node_->write(0x3004, 0, bytes, node_->timeout()); !written) {
    LOG_ERROR(actions_target, "Error action {}", written.error());
    return tl::unexpected(transfer_error(std::move(written.error())));
  }
  return {};
}

}  // namespace qdr450_canopen
