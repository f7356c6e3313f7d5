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
  FRecorded.FSteeringAxis = FRecorded.FThrottleAxis = FRecorded.FBrakingAxis = -1;
  FRecorded.FGearUpButton = FRecorded.FGearDownButton = -1;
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
  return AAxis == FRecorded.FSteeringAxis || AAxis == FRecorded.FThrottleAxis || AAxis == FRecorded.FBrakingAxis;
}

std::optional<int> TMappingRecorder::Leading() const {
  if (FStep == TStep::GearUp || FStep == TStep::GearDown) return FPressed;
  if (FStep == TStep::Done) return std::nullopt;
  std::optional<int> Best;
  int BestTravel = 0;
  for (size_t Axis = 0; Axis < FStart.size(); ++Axis) {
    const int Index = static_cast<int>(Axis);
    // Steering right is the axis turned left; the pedals are axes not taken yet.
    if (FStep == TStep::SteerRight ? Index != FRecorded.FSteeringAxis : Taken(Index)) continue;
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
    if (FStep == TStep::GearDown && *Lead == FRecorded.FGearUpButton) {
      FProblem = "that button shifts up: press another";
      FPressed.reset();
      return false;
    }
    (FStep == TStep::GearUp ? FRecorded.FGearUpButton : FRecorded.FGearDownButton) = *Lead;
  } else {
    const int16_t Start = Lead ? FStart[static_cast<size_t>(*Lead)] : 0;
    const int16_t Furthest = Lead ? FFurthest[static_cast<size_t>(*Lead)] : 0;
    if (!Lead || std::abs(Furthest - Start) < LeastTravel) {
      FProblem = FStep == TStep::SteerRight ? "turn the same wheel the other way, further"
                                            : "nothing moved far enough yet: move it all the way";
      return false;
    }
    // Steering runs from the left's furthest to the right's; a pedal from its rest to home.
    switch (FStep) {
      case TStep::SteerLeft:
        FRecorded.FSteeringAxis = *Lead;
        FRecorded.FSteeringMin = Furthest;
        break;
      case TStep::SteerRight: FRecorded.FSteeringMax = Furthest; break;
      case TStep::Throttle:
        FRecorded.FThrottleAxis = *Lead;
        FRecorded.FThrottleMin = Start;
        FRecorded.FThrottleMax = Furthest;
        break;
      default:
        FRecorded.FBrakingAxis = *Lead;
        FRecorded.FBrakingMin = Start;
        FRecorded.FBrakingMax = Furthest;
        break;
    }
  }
  FStep = static_cast<TStep>(static_cast<int>(FStep) + 1);
  BeginStep();
  return true;
}

TGameControllerSetting TMappingRecorder::Result(const std::string& AName, const std::string& AGuid) const {
  TGameControllerSetting Setting = FRecorded;
  Setting.FControllerName = AName;
  Setting.FControllerGUID = AGuid;
  return Setting;
}

}  // namespace kva
