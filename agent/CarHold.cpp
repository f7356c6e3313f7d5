/*
 * Decides on each pass who commands the car: a stalled video holds it, the driver drives when the
 * AI is off or braking passes the limit, otherwise the AI drives.
 */
#include "CarHold.h"

namespace kva {

void TCarHoldRule::Restart(TClock::time_point ANow) {
  FAiHeardOrStarted = ANow;
  FAiDrove = false;
}

TCarHoldRule::TDecision TCarHoldRule::Decide(const TPass& APass) {
  // The silence clock restarts when the AI speaks or just began driving, so switching the AI on
  // grants a full span.
  if (APass.AiSpoke || (APass.AiDrives && !FAiDrove)) FAiHeardOrStarted = APass.Now;
  FAiDrove = APass.AiDrives;
  if (APass.VideoStalled) return {TWho::Hold, TCarHold::VideoStalled};
  if (!APass.AiDrives) return {TWho::Driver};
  if (APass.DriverBraking > DriverOverrideBraking) return {TWho::Driver, TCarHold::None, true};
  if (APass.Now - FAiHeardOrStarted >= FAiSilence) return {TWho::Hold, TCarHold::AiSilent};
  return {TWho::Ai};
}

std::string CarHoldText(const TCarHoldRule::TDecision& ADecision) {
  switch (ADecision.Hold) {
    case TCarHold::AiSilent: return "AI silent: car held";
    case TCarHold::VideoStalled: return "car held";
    case TCarHold::None: break;
  }
  return ADecision.DriverOverride ? "driver override" : "";
}

}  // namespace kva
