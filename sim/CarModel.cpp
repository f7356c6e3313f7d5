#include "CarModel.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace kva::sim {

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double Wheelbase = 0.26;       // metres
constexpr double MaxWheelAngle = 0.45;   // radians
constexpr double Acceleration = 2.0, Deceleration = 6.0;  // metres per second squared

}  // namespace

double TRoad::Curvature(double ADistance) {
  // A straight start of 20 m, then bends fading in over the next 20 m: two slow waves, long
  // bends both ways, the tightest of about 4 m radius.
  const double FadeIn = std::clamp((ADistance - 20.0) / 20.0, 0.0, 1.0);
  return FadeIn * (0.16 * std::sin(2 * Pi * ADistance / 70.0) + 0.09 * std::sin(2 * Pi * ADistance / 27.0 + 1.0));
}

TCarPose StartPose(std::optional<uint32_t> ASeed) {
  TCarPose Pose;
  if (!ASeed) return Pose;
  // The engine's sequence is fixed by the standard; the distributions' are not, so the
  // spreads are drawn from its numbers directly.
  std::mt19937 Engine(*ASeed);
  const auto Spread = [&Engine](double AHalfWidth) {
    return (static_cast<double>(Engine()) / std::mt19937::max() * 2 - 1) * AHalfWidth;
  };
  Pose.Offset = Spread(StartOffsetSpread);
  Pose.Heading = Spread(StartHeadingSpread);
  return Pose;
}

bool TCarPose::OnRoad() const { return std::abs(Offset) <= TRoad::HalfWidth; }

void TCarModel::Step(double ASeconds) {
  const double Top = FControls.Gear > 0 ? TopSpeed : FControls.Gear < 0 ? -TopSpeedReverse : 0.0;
  double Target = Top * std::clamp(FControls.Throttle, 0.0, 1.0) * (1.0 - std::clamp(FControls.Braking, 0.0, 1.0));
  if (!FPose.OnRoad()) Target = std::clamp(Target, -OffRoadTopSpeed, OffRoadTopSpeed);
  // Speeding up (away from zero) is slower than slowing down.
  const bool SpeedingUp = std::abs(Target) > std::abs(FPose.Speed) && Target * FPose.Speed >= 0;
  const double Rate = (SpeedingUp ? Acceleration : Deceleration) * ASeconds;
  FPose.Speed += std::clamp(Target - FPose.Speed, -Rate, Rate);

  const double WheelAngle = std::clamp(FControls.Steering, -1.0, 1.0) * MaxWheelAngle;
  const double YawRate = FPose.Speed / Wheelbase * std::tan(WheelAngle);
  // The heading is kept relative to the road, which turns under the car as it goes along.
  const double Along = FPose.Speed * std::cos(FPose.Heading) * ASeconds;
  FPose.Heading += YawRate * ASeconds - TRoad::Curvature(FPose.Distance) * Along;
  FPose.Heading = std::remainder(FPose.Heading, 2 * Pi);
  FPose.Offset += FPose.Speed * std::sin(FPose.Heading) * ASeconds;
  FPose.Distance += Along;
}

}  // namespace kva::sim
