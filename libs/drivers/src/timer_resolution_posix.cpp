#include "drivers/timer_resolution.hpp"

namespace drivers {

// POSIX sleeps are as fine as the kernel's high-resolution timers already.
FineTimerResolution::FineTimerResolution() noexcept = default;
FineTimerResolution::~FineTimerResolution() = default;

}  // namespace drivers
