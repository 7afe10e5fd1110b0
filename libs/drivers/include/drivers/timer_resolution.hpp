#pragma once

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

}  // namespace drivers
