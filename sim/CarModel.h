// What a simulated car does with the commands it applies: a small car (1:10) on an endless
// winding road that starts straight. The road's bend changes smoothly along it; the car has a speed, a heading
// relative to the road and an offset from its centre line, integrated with a bicycle model.
// Pure code: the live car steps it from its camera thread and reads it for its telemetry.
#pragma once

#include <cstdint>
#include <optional>

namespace kva::sim {

struct TRoad {
  static constexpr double HalfWidth = 0.6;  // metres from the centre line to either edge
  // The road's curvature (1/metres, positive bends right) at ADistance metres along it.
  static double Curvature(double ADistance);
};

// The controls as the last command set them.
struct TCarControls {
  int Gear = 0;  // 1 drive, -1 reverse, 0 neutral
  double Steering = 0, Throttle = 0, Braking = 0;  // -1 (left) to 1 (right); 0 to 1; 0 to 1
};

struct TCarPose {
  double Distance = 0;  // metres along the road
  double Offset = 0;    // metres right of the centre line
  double Heading = 0;   // radians, right of the road's direction
  double Speed = 0;     // metres per second, negative backwards
  bool OnRoad() const;
};

// Where a car starts: at the road's start on its centre line, stopped; with a seed, up to
// StartOffsetSpread to either side and turned up to StartHeadingSpread (one seed, one start).
constexpr double StartOffsetSpread = 0.25, StartHeadingSpread = 0.15;  // metres, radians
TCarPose StartPose(std::optional<uint32_t> ASeed = std::nullopt);

class TCarModel {
public:
  static constexpr double TopSpeed = 4.0, TopSpeedReverse = 1.5;  // metres per second
  static constexpr double OffRoadTopSpeed = 1.0;                  // on the grass

  explicit TCarModel(TCarPose AStart = {}) : FPose(AStart) {}
  void SetControls(const TCarControls& AControls) { FControls = AControls; }
  const TCarControls& Controls() const { return FControls; }
  // Moves the car on by ASeconds.
  void Step(double ASeconds);
  const TCarPose& Pose() const { return FPose; }

private:
  TCarControls FControls;
  TCarPose FPose;
};

}  // namespace kva::sim
