#pragma once

// A device's alarm table: one flag per alarm id, names for the log lines only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace device_common {

template <std::size_t N>
struct AlarmSet {
  static constexpr std::size_t size = N;
  std::array<bool, N> active{};
  friend bool operator==(const AlarmSet&, const AlarmSet&) = default;
};

namespace detail {
void log_unknown_alarm(std::string_view target, std::size_t id, bool active);
void log_alarm_change(std::string_view target, std::string_view name, bool active);
}  // namespace detail

// The one routine that changes an alarm table; the caller holds the table's lock. An id outside
// the table is logged (warn) and ignored; a changed flag is logged (info) with the alarm's name.
template <std::size_t N>
void update_alarm(AlarmSet<N>& alarms, const std::array<std::string_view, N>& names, std::size_t id, bool active,
                  std::string_view target) {
  if (id >= N) {
    detail::log_unknown_alarm(target, id, active);
    return;
  }
  if (alarms.active[id] == active) return;
  detail::log_alarm_change(target, names[id], active);
  alarms.active[id] = active;
}

// An alarm object read by SDO: byte i is alarm i, nonzero = active.
template <std::size_t N>
void update_alarms(AlarmSet<N>& alarms, const std::array<std::string_view, N>& names,
                   std::span<const std::uint8_t> states, std::string_view target) {
  for (std::size_t id = 0; id < states.size(); ++id) update_alarm(alarms, names, id, states[id] != 0, target);
}

}  // namespace device_common
