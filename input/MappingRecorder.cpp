#include "MappingRecorder.h"

#include <algorithm>
#include <cstdlib>

namespace kva {

namespace {

// The least a step must move its axis: three quarters of the way from the middle of the range
// (-32768..32767) to an end, as a wheel turned to its lock or a pedal pressed home goes further.
constexpr int LeastTravel = 24576;

}  // namespace

const char* TMappingRecorder::Instruction(TStep AStep) {
  switch (AStep) {
    case TStep::SteerLeft: return "Turn the wheel fully left and hold it, then press Next";
    case TStep::SteerRight: return "Turn the wheel fully right and hold it, then press Next";
    case TStep::Throttle: return "Let the wheel go, press the throttle fully and hold it, then press Next";
    case TStep::Brake: return "Let the throttle go, press the brake fully and hold it, then press Next";
    case TStep::GearUp: return "Let the brake go, press the button that shifts up, then press Next";
    case TStep::GearDown: return "Press the button that shifts down, then press Next";
    case TStep::Done: return "Recorded: press Save to keep this profile";
  }
  return "";
}

void TMappingRecorder::Start(const std::vector<int16_t>& AAxes, const std::vector<bool>& AButtons) {
  *this = {};
  FAxes = AAxes;
  FButtons = AButtons;
  FStep = TStep::SteerLeft;
  BeginStep();
}

void TMappingRecorder::BeginStep() {
  FStart = FAxes;
  FFurthest = FAxes;
  FPressed.reset();
  FProblem.clear();
}

void TMappingRecorder::Sample(const std::vector<int16_t>& AAxes, const std::vector<bool>& AButtons) {
  if (FStep == TStep::Done) return;
  // A device whose counts changed is another device: the step starts again from here.
  if (AAxes.size() != FStart.size() || AButtons.size() != FButtons.size()) {
    FAxes = AAxes;
    FButtons = AButtons;
    BeginStep();
    return;
  }
  for (size_t Axis = 0; Axis < AAxes.size(); ++Axis) {
    if (std::abs(AAxes[Axis] - FStart[Axis]) > std::abs(FFurthest[Axis] - FStart[Axis])) FFurthest[Axis] = AAxes[Axis];
  }
  // A press is a button going down, also one that was held as the step began and came up.
  for (size_t Button = 0; Button < AButtons.size() && !FPressed; ++Button) {
    if (AButtons[Button] && !FButtons[Button]) FPressed = static_cast<int>(Button);
  }
  FAxes = AAxes;
  FButtons = AButtons;
}

bool TMappingRecorder::Taken(int AAxis) const {
  return AAxis == FSteeringAxis || AAxis == FThrottleAxis || AAxis == FBrakingAxis;
}

std::optional<int> TMappingRecorder::Leading() const {
  if (FStep == TStep::GearUp || FStep == TStep::GearDown) return FPressed;
  if (FStep == TStep::Done) return std::nullopt;
  std::optional<int> Best;
  int BestTravel = 0;
  for (size_t Axis = 0; Axis < FStart.size(); ++Axis) {
    const int Index = static_cast<int>(Axis);
    // Steering right is the axis turned left; the pedals are axes not taken yet.
    if (FStep == TStep::SteerRight ? Index != FSteeringAxis : Taken(Index)) continue;
    const int Travel = std::abs(FFurthest[Axis] - FStart[Axis]);
    if (Travel > BestTravel) {
      BestTravel = Travel;
      Best = Index;
    }
  }
  return Best;
}

bool TMappingRecorder::Next() {
  if (FStep == TStep::Done) return true;
  const std::optional<int> Lead = Leading();
  if (FStep == TStep::GearUp || FStep == TStep::GearDown) {
    if (!Lead) {
      FProblem = "no button pressed yet";
      return false;
    }
    if (FStep == TStep::GearDown && *Lead == FGearUpButton) {
      FProblem = "that button shifts up: press another";
      FPressed.reset();
      return false;
    }
    (FStep == TStep::GearUp ? FGearUpButton : FGearDownButton) = *Lead;
  } else {
    const int16_t Start = Lead ? FStart[static_cast<size_t>(*Lead)] : 0;
    const int16_t Furthest = Lead ? FFurthest[static_cast<size_t>(*Lead)] : 0;
    if (!Lead || std::abs(Furthest - Start) < LeastTravel) {
      FProblem = FStep == TStep::SteerRight ? "turn the same wheel the other way, further"
                                            : "nothing moved far enough yet: move it all the way";
      return false;
    }
    switch (FStep) {
      case TStep::SteerLeft:
        FSteeringAxis = *Lead;
        FSteeringLeft = Furthest;
        break;
      case TStep::SteerRight: FSteeringRight = Furthest; break;
      case TStep::Throttle:
        FThrottleAxis = *Lead;
        FThrottleRest = Start;
        FThrottleFull = Furthest;
        break;
      default:
        FBrakingAxis = *Lead;
        FBrakingRest = Start;
        FBrakingFull = Furthest;
        break;
    }
  }
  FStep = static_cast<TStep>(static_cast<int>(FStep) + 1);
  BeginStep();
  return true;
}

TGameControllerSetting TMappingRecorder::Result(const std::string& AName, const std::string& AGuid) const {
  TGameControllerSetting Setting;
  Setting.FControllerName = AName;
  Setting.FControllerGUID = AGuid;
  Setting.FSteeringAxis = FSteeringAxis;
  Setting.FSteeringMin = FSteeringLeft;
  Setting.FSteeringMax = FSteeringRight;
  Setting.FThrottleAxis = FThrottleAxis;
  Setting.FThrottleMin = FThrottleRest;
  Setting.FThrottleMax = FThrottleFull;
  Setting.FBrakingAxis = FBrakingAxis;
  Setting.FBrakingMin = FBrakingRest;
  Setting.FBrakingMax = FBrakingFull;
  Setting.FGearUpButton = FGearUpButton;
  Setting.FGearDownButton = FGearDownButton;
  return Setting;
}

}  // namespace kva
