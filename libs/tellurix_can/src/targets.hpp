#pragma once

// Log targets of the library's modules.
namespace tellurix_can::targets {
inline constexpr const char* lib = "tellurix_can";
inline constexpr const char* sdo = "tellurix_can::sdo";
inline constexpr const char* pdo = "tellurix_can::pdo";
inline constexpr const char* heartbeat = "tellurix_can::heartbeat";
inline constexpr const char* alarms = "tellurix_can::alarms";
inline constexpr const char* update = "tellurix_can::update";
// The entry routines that the device page runs on a thread of their own.
inline constexpr const char* page = "peltagui::devices::tellurix::tellurix_can";
}  // namespace tellurix_can::targets
