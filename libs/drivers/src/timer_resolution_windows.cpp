#include "drivers/timer_resolution.hpp"

#include <windows.h>
// windows.h first
#include <timeapi.h>

namespace drivers {

FineTimerResolution::FineTimerResolution() noexcept : raised_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineTimerResolution::~FineTimerResolution() {
  if (raised_) timeEndPeriod(1);
}

}  // namespace drivers
