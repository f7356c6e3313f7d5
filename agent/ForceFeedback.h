// What the driver's controllers make the driver feel: a shake once as the car leaves the road
// and once as a hold starts (the car stopped for want of a picture or of the AI program's
// commands), so that a driver whose eyes are on the road feels what the picture may not show;
// and a wheel's centring spring, firmer as the car goes faster, as a real car's steering is.
#pragma once

#include <algorithm>

namespace kva {

// The speed (m/s, as the car reports it) at and above which the spring is at its full strength.
inline constexpr double FullCentringSpeed = 4.0;

// The centring spring's strength (0..1) at ASpeed, for the configured AStrength (0..1): a third
// of it standing still, all of it from FullCentringSpeed on.
inline double CentringStrength(double ASpeed, double AStrength) {
  const double Share = std::clamp(ASpeed / FullCentringSpeed, 0.0, 1.0);
  return std::clamp(AStrength, 0.0, 1.0) * (1.0 + 2.0 * Share) / 3.0;
}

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
