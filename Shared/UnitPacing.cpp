/*
 * Sets each video unit's due time from its arrival and its media-time distance to the previous
 * unit.
 */
#include "UnitPacing.h"

#include <algorithm>

namespace kva {

TUnitPacer::TClock::time_point TUnitPacer::Due(TClock::time_point AArrived, std::chrono::nanoseconds AMediaTime) {
  TClock::time_point Due = AArrived;
  const auto Spacing = AMediaTime - FLastMediaTime;
  if (AMediaTime.count() >= 0 && FLastMediaTime.count() >= 0 && Spacing.count() > 0 && Spacing <= MaxSpacing) {
    const auto Paced = FLastDue + std::chrono::duration_cast<TClock::duration>(Spacing * SpacingShare);
    // For example, units 33 ms apart go on 19.8 ms after the previous due time. They are never due
    // before arrival or more than 100 ms after it.
    Due = std::clamp(Paced, AArrived, AArrived + MaxHold);
  }
  FLastMediaTime = AMediaTime;
  FLastDue = Due;
  return Due;
}

}  // namespace kva
