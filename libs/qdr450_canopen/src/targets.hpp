#pragma once

// Log targets of the library's modules.
namespace qdr450_canopen::targets {
inline constexpr const char* lib = "qdr450_canopen";
inline constexpr const char* sdo = "qdr450_canopen::sdo";
inline constexpr const char* actions = "qdr450_canopen::actions";
inline constexpr const char* alarms = "qdr450_canopen::alarms";
inline constexpr const char* pdo = "qdr450_canopen::pdo";
inline constexpr const char* heartbeat = "qdr450_canopen::heartbeat";
inline constexpr const char* update = "qdr450_canopen::update";
// The device page's, where the update entry routines log.
inline constexpr const char* page = "peltagui::devices::qdr450::qdr450_can";
}  // namespace qdr450_canopen::targets
