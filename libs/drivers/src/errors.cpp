/*
 * Turns raw CANlib status codes into errors, and driver errors into short text. The texts nest:
 * each wrapper prints its own name around the text of what it holds, so a KvaserError for status
 * -3 reads StatusError(Notfound).
 */
#include <array>

#include "common/overloaded.hpp"
#include "drivers/driver.hpp"
#include "drivers/kvaser_error.hpp"

namespace drivers {

namespace {


// The position is the mapping: entry i names code -(i + 1). The Reserved entries hold their
// places; dropping one would shift every later name.
constexpr std::array<std::string_view, 49> status_names{
    "Param",        "Nomsg",       "Notfound",       "Nomem",
    "Nochanels",    "Interrupted", "Timeout",        "Notinitialized",
    "Nohandles",    "Invhandle",   "Inifile",        "Driver",
    "Txbufofl",     "Reserved1",   "Hardware",       "Dynaload",
    "Dynalib",      "Dynainit",    "Notsupported",   "Reserved5",
    "Reserved6",    "Reserved2",   "Driverload",     "Driverfailed",
    "Noconfigmgr",  "Nocard",      "Reserved7",      "Registry",
    "License",      "Internal",    "Noaccess",       "Notimplemented",
    "Devicefile",   "Hostfile",    "Disk",           "Crc",
    "Config",       "Memofail",    "Scriptfail",     "Scriptwrongversion",
    "Scripttxecontainerversion",   "Scripttxecontainerformat", "Buffertoosmall", "Iowrongpintype",
    "Ionotconfirmed", "Ioconfigchanged", "Iopending", "Ionovalidconfig",
    "Reserved"};

}  // namespace

std::string_view CanlibStatus::name() const noexcept {
  // Code -1 reads index 0 and -49 reads index 48. The range is tested before the negation, so
  // neither the index nor -code_ can overflow.
  if (code_ <= -1 && code_ >= -49) return status_names[static_cast<std::size_t>(-code_ - 1)];
  return {};
}

std::variant<std::monostate, KvaserError> check_status(std::int32_t c) noexcept {
  if (c >= 0) return std::monostate{};
  return KvaserError{KvaserError::StatusError{CanlibStatus::from_code(c)}};
}

std::string debug_string(const CanlibStatus& status) {
  const auto name = status.name();
  // An empty name marks a code outside the table, so -50 becomes Unknown(-50).
  if (!name.empty()) return std::string(name);
  return fmt::format("Unknown({})", status.code());
}

// The {:?} format quotes and escapes the loader's message, so line breaks in it stay visible as
// escapes.
std::string debug_string(const LibraryError& error) { return fmt::format("{:?}", error.message); }

std::string debug_string(const KvaserError& error) {
  // Each alternative needs its own lambda, and all must return std::string, hence the explicit
  // return type on those that give a literal.
  return std::visit(common::overloaded{
                        [](const KvaserError::Library& e) { return fmt::format("Library({})", debug_string(e.error)); },
                        [](const KvaserError::StatusError& e) {
                          return fmt::format("StatusError({})", debug_string(e.status));
                        },
                        [](const KvaserError::InvalidData&) -> std::string { return "InvalidData"; },
                        [](const KvaserError::InvalidBitRate&) -> std::string { return "InvalidBitRate"; },
                    },
                    error.value);
}

std::string debug_string(const DriverError& error) {
  return std::visit(common::overloaded{
                        [](const DriverError::CanUsb& e) { return fmt::format("CanUsb({})", e.error); },
                        [](const DriverError::Kvaser& e) { return fmt::format("Kvaser({})", e.error); },
                        [](const DriverError::Simulated& e) { return fmt::format("Simulated({:?})", e.message); },
                        [](const DriverError::InvalidConversion& e) {
                          return fmt::format("InvalidConversion({:?})", e.message);
                        },
                    },
                    error.value);
}

}  // namespace drivers
