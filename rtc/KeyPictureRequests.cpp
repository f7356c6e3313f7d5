/*
 * Decides after each unit whether to ask for a key picture, keeping the time of the last request
 * and of the first one since the pictures broke.
 */
#include "KeyPictureRequests.h"

namespace kva {

TKeyPictureRequests::TAfterUnit TKeyPictureRequests::AfterUnit(const TUnit& AUnit, TClock::time_point ANow) {
  TAfterUnit After;
  if (AUnit.AwaitingKeyPicture) {
    if (!AUnit.CutShort && (!FAsked || ANow - *FAsked >= Period || AUnit.KeyPictureBroken)) {
      After.Ask = true;
      FAsked = ANow;
      if (!FAwaitedSince) FAwaitedSince = ANow;
    }
  } else if (FAwaitedSince) {
    // Requests at 0 and 500 ms and a mending key picture at 700 ms give 700.
    After.KeyPictureCameMs = std::chrono::duration<double, std::milli>(ANow - *FAwaitedSince).count();
    FAwaitedSince.reset();
  }
  return After;
}

}  // namespace kva
