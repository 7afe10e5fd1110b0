#pragma once

#include <chrono>

// While an object of this type lives, the system's sleeps and timed waits are as fine as 1 ms.
// Windows' default timer granularity is about 15.6 ms, so there a 1 ms sleep (the CANlib receive
// poll) would take 15.6 ms and every SDO answer would wait that long; the finer resolution is a
// process-wide request, held only while a driver that polls is open. Nothing to do on POSIX.
namespace drivers {

class FineTimerResolution {
 public:
  FineTimerResolution() noexcept;
  ~FineTimerResolution();
  FineTimerResolution(const FineTimerResolution&) = delete;
  FineTimerResolution& operator=(const FineTimerResolution&) = delete;

 private:
  bool raised_ = false;
};

// Sleeps until `deadline` as closely as the system allows and never less, for a wait whose length
// is the point (a simulated bus's frame time). Linux lets the kernel add the thread's timer slack, 50 us by
// default, to every sleep; this lowers the calling thread's slack once. On Windows the sleep is as
// fine as the process's timer resolution (see FineTimerResolution).
void sleep_until_precisely(std::chrono::steady_clock::time_point deadline);

}  // namespace drivers
