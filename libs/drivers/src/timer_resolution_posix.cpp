#include "drivers/timer_resolution.hpp"

#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace drivers {

// POSIX sleeps are as fine as the kernel's high-resolution timers already.
FineTimerResolution::FineTimerResolution() noexcept = default;
FineTimerResolution::~FineTimerResolution() = default;

void sleep_until_precisely(std::chrono::steady_clock::time_point deadline) {
#if defined(__linux__)
  // The slack is the thread's own: set it the first time this thread sleeps here.
  thread_local const bool fine = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  (void)fine;
#endif
  std::this_thread::sleep_until(deadline);
}

}  // namespace drivers
