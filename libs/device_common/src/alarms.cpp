/*
 * Writes the log lines for alarms: a warning with id and state for an unknown one, an info line
 * for a named one's change.
 */
#include "device_common/alarms.hpp"

#include "logging/log.hpp"

namespace device_common::detail {

void log_unknown_alarm(std::string_view target, std::size_t id, bool active) {
  LOG_WARN(target, "Unkown alarm received {} {}, it will be ignored", id, active);
}

void log_alarm_change(std::string_view target, std::string_view name, bool active) {
  if (active)
    LOG_INFO(target, "Alarm {} is active", name);
  else
    LOG_INFO(target, "Alarm {} is cleared", name);
}

}  // namespace device_common::detail
