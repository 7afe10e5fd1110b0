#include "drivers/timer_resolution.hpp"

#include <windows.h>
// windows.h first
#include <timeapi.h>

#include <thread>

namespace drivers {

FineTimerResolution::FineTimerResolution() noexcept : raised_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineTimerResolution::~FineTimerResolution() {
  if (raised_) timeEndPeriod(1);
}

void sleep_until_precisely(std::chrono::steady_clock::time_point deadline) {
  // MinGW's sleep_until may wake up to a millisecond early (it sleeps whole milliseconds once).
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

}  // namespace drivers
