// When the driver's controllers shake: once as the car leaves the road, and once as a hold
// starts (the car stopped for want of a picture or of the AI program's commands), so that a
// driver whose eyes are on the road feels what the picture may not show.
#pragma once

namespace kva {

class TRumbleCues {
public:
  // The drive's state at a pass: true when a rumble starts now.
  bool Update(bool AOffRoad, bool AHeld) {
    const bool Cue = (AOffRoad && !FOffRoad) || (AHeld && !FHeld);
    FOffRoad = AOffRoad;
    FHeld = AHeld;
    return Cue;
  }
  // The drive ended: the next one starts on the road and unheld.
  void Reset() { *this = {}; }

private:
  bool FOffRoad = false, FHeld = false;
};

}  // namespace kva
