// When a unit of the car's video goes on to be decoded. On a link that loses nothing the units
// come at the car's cadence and go on at once. After a retransmission, the jitter buffer lets
// go at once of every unit it held behind the lost packet; decoded together, all but the last
// would be replaced before the window draws one, and the picture would jump. They go on spaced
// by part of their own spacing (by their media times) instead, so that the window draws each,
// and the delay this adds dies out within a few frames. A unit is never held longer than
// MaxHold: after a long stall the driver wants the newest picture, not the story.
#pragma once

#include <chrono>
#include <cstdint>

namespace kva {

class TUnitPacer {
public:
  using TClock = std::chrono::steady_clock;
  static constexpr double SpacingShare = 0.6;
  static constexpr std::chrono::milliseconds MaxHold{100};
  // Spacings beyond this are a new start (a stream that paused, a clock that jumped).
  static constexpr std::chrono::milliseconds MaxSpacing{200};

  // When the unit that arrived at AArrived, with the media time AMediaTime (any origin; a
  // negative one is unknown), is due.
  TClock::time_point Due(TClock::time_point AArrived, std::chrono::nanoseconds AMediaTime);

private:
  TClock::time_point FLastDue;
  std::chrono::nanoseconds FLastMediaTime{-1};
};

}  // namespace kva
