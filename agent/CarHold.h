// Who drives the car in a pass of the command loop, and when the agent holds it instead
// (throttle 0, braking 1): while the picture is stalled, whoever drives, for a driver cannot
// steer a car they cannot see; and while the AI program drives but has said nothing for a
// while, for its last command would otherwise drive on. The driver's own brake wins over the
// AI program's packet. Pure: the caller gives the time of each pass.
//
// Threads: UI thread only (the command loop's).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kva {

enum class TCarHold { None, AiSilent, VideoStalled };

class TCarHoldRule {
public:
  using TClock = std::chrono::steady_clock;
  // Driver's braking above this replaces the AI program's packet by the driver's.
  static constexpr double DriverOverrideBraking = 0.2;

  enum class TWho { Driver, Ai, Hold };
  struct TPass {
    TClock::time_point Now;
    bool AiDrives = false;      // the AI box is ticked
    bool AiSpoke = false;       // a command of the AI program came in this pass
    double DriverBraking = 0;   // of the driver's own controls
    bool VideoStalled = false;  // the drive's picture has stalled
  };
  struct TDecision {
    TWho Who = TWho::Driver;
    TCarHold Hold = TCarHold::None;
    bool DriverOverride = false;  // the driver's brake replaced the AI program's packet
    bool operator==(const TDecision&) const = default;
  };

  // AAiSilence: how long the AI program may say nothing while it drives.
  explicit TCarHoldRule(std::chrono::milliseconds AAiSilence) : FAiSilence(AAiSilence) {}

  // A drive begins at ANow: the AI program's silence counts from then at the earliest.
  void Restart(TClock::time_point ANow);
  // One pass of a drive.
  TDecision Decide(const TPass& APass);

private:
  std::chrono::milliseconds FAiSilence;
  bool FAiDrove = false;                 // the AI box was ticked in the pass before
  TClock::time_point FAiHeardOrStarted;  // the AI program's last command, or when it began to drive
};

// What the status text says of a decision: "AI silent: car held", "car held" (the picture has
// stalled, which the status says already), "driver override"; empty otherwise.
std::string CarHoldText(const TCarHoldRule::TDecision& ADecision);

}  // namespace kva
