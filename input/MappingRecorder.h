// Records a wheel's profile as the driver moves it, a step at a time: turn the wheel fully
// left, fully right, press the throttle, the brake, then the buttons that shift up and down.
// Each axis step watches every axis from where it stood when the step began and takes the one
// moved furthest (the pedals among the axes not taken yet); a pedal's rest is where it stood
// then. A step is taken when the driver confirms it and the move went at least three quarters
// of the way from the middle of the axis's range to an end.
//
// Threads: UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/ginput.h"

namespace kva {

class TMappingRecorder {
public:
  enum class TStep { SteerLeft, SteerRight, Throttle, Brake, GearUp, GearDown, Done };

  // What the driver is asked to do in AStep.
  static const char* Instruction(TStep AStep);

  // Starts over for a device with its axes and buttons as they are now.
  void Start(const std::vector<int16_t>& AAxes, const std::vector<bool>& AButtons);
  // The device's axes and buttons now.
  void Sample(const std::vector<int16_t>& AAxes, const std::vector<bool>& AButtons);
  // Takes the step (see above); false, with Problem() saying why, when it cannot yet.
  bool Next();

  TStep Step() const { return FStep; }
  const std::string& Problem() const { return FProblem; }
  // The axis or button the current step would take; none yet.
  std::optional<int> Leading() const;
  // The profile recorded, named for the device; whole once Step() is Done.
  TGameControllerSetting Result(const std::string& AName, const std::string& AGuid) const;

private:
  bool Taken(int AAxis) const;
  void BeginStep();

  TStep FStep = TStep::Done;
  std::vector<int16_t> FAxes;     // as last sampled
  std::vector<bool> FButtons;
  std::vector<int16_t> FStart;    // the axes as the step began
  std::vector<int16_t> FFurthest; // each axis's value furthest from its start in this step
  std::optional<int> FPressed;     // the first button pressed in this step
  std::string FProblem;
  TGameControllerSetting FRecorded;  // the steps taken so far (an axis or button not taken yet: -1)
};

}  // namespace kva
