// One rumble as SDL takes it, for pads and wheels alike.
#pragma once

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>

namespace kva {

struct TRumbleLevels {
  Uint16 Low = 0, High = 0;  // the two motors
  Uint32 Milliseconds = 0;
};

// Both motors at AStrength (0..1) for ADuration (at most a minute); a strength of 0 stops them.
inline TRumbleLevels RumbleLevels(double AStrength, std::chrono::milliseconds ADuration) {
  const auto Level = static_cast<Uint16>(std::clamp(AStrength, 0.0, 1.0) * 0xFFFF);
  if (Level == 0) return {};
  return {Level, Level, static_cast<Uint32>(std::clamp<std::chrono::milliseconds::rep>(ADuration.count(), 0, 60000))};
}

}  // namespace kva
