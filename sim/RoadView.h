// The simulated car's camera picture: the road ahead as the car sees it from its pose (grey
// road with white edges and a dashed centre line on striped grass, hills on the horizon), so
// that the picture turns with the steering and moves with the speed, and the picture code in
// the top bands. Drawn in software into an I420 picture, a few hundred microseconds at 720p.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/CarModel.h"
#include "sim/PictureCode.h"

namespace kva::sim {

// A picture in planar 4:2:0 (I420): the luma plane, then the two chroma planes at half size.
class TI420Picture {
public:
  // Even sizes only (odd ones are rounded down).
  TI420Picture(int AWidth, int AHeight);
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  uint8_t* Luma() { return FBytes.data(); }
  uint8_t* Cb() { return Luma() + static_cast<size_t>(FWidth) * FHeight; }
  uint8_t* Cr() { return Cb() + static_cast<size_t>(FWidth / 2) * (FHeight / 2); }
  const std::vector<uint8_t>& Bytes() const { return FBytes; }
  // The bytes, handed over; the picture is empty afterwards.
  std::vector<uint8_t> Release() { return std::move(FBytes); }

private:
  int FWidth, FHeight;
  std::vector<uint8_t> FBytes;
};

// The road ahead of a car at APose, with the picture's code at its top (and at its bottom too
// with ACodeAtBottom).
void DrawRoadView(TI420Picture& APicture, const TCarPose& APose, TPictureCode ACode, bool ACodeAtBottom = false);

}  // namespace kva::sim
