/*
 * FitVideo works out the video quad in pixels and its texture coordinates; SplitVideoAround cuts
 * that quad around an area and gives each piece its own texture coordinates by linear
 * interpolation.
 */
#include "VideoFit.h"

#include <algorithm>

namespace kva {

bool FitVideo(float ATextureWidth, float ATextureHeight, float AContextWidth, float AContextHeight, float AOffsetY,
              TVideoFit& AFit) {
  // The destination runs from AOffsetY down to AContextHeight, so its height is AContextHeight -
  // AOffsetY.
  TRectF Destination{0, AOffsetY, AContextWidth, AContextHeight};
  TRectF Source{0, 0, ATextureWidth, ATextureHeight};
  // Nothing to draw: false, and AFit is left untouched.
  if (Destination.Width() <= 0 || Destination.Height() <= 0 || Source.Width() <= 0 || Source.Height() <= 0) {
    return false;
  }
  // Compares height/width. E.g. texture 1280x720 (0.5625) into 1000x500 (0.5): taller, so Height =
  // 1280/1000*500 = 640 texels, from 40 to 680.
  if (static_cast<double>(Source.Height()) / Source.Width() >
      static_cast<double>(Destination.Height()) / Destination.Width()) {
    // Relatively taller than the area: show the middle band of the picture.
    const float Height = static_cast<float>(static_cast<double>(Source.Width()) / Destination.Width() * Destination.Height());
    Source.Top = (ATextureHeight - Height) / 2;
    Source.Bottom = Source.Top + Height;
  } else {
    // Relatively wider, or equal: full width, centred vertically.
    const float Height = static_cast<float>(static_cast<double>(Destination.Width()) / Source.Width() * Source.Height());
    // E.g. 1280x720 into 1000x800 below an offset of 100: Height = 562.5, Top = 100 + (800 -
    // 562.5)/2 = 218.75.
    Destination.Top = AOffsetY + (AContextHeight - AOffsetY - Height) / 2;
    Destination.Bottom = Destination.Top + Height;
  }
  // Texel rectangle normalised to 0..1, e.g. 40/720 ≈ 0.056 and 680/720 ≈ 0.944.
  AFit.Source = {Source.Left / ATextureWidth, Source.Top / ATextureHeight, Source.Right / ATextureWidth,
                 Source.Bottom / ATextureHeight};
  AFit.Destination = Destination;
  return true;
}

std::vector<TVideoFit> SplitVideoAround(const TVideoFit& AFit, const TRectF& AArea) {
  const TRectF& To = AFit.Destination;
  // The part of the destination ADestination covers, with its texture coordinates.
  const auto Part = [&](const TRectF& ADestination) {
    // Pixel to texture coordinate by linear interpolation across the destination; this divides by
    // its width and height.
    const auto U = [&](float AX) { return AFit.Source.Left + (AX - To.Left) / To.Width() * AFit.Source.Width(); };
    const auto V = [&](float AY) { return AFit.Source.Top + (AY - To.Top) / To.Height() * AFit.Source.Height(); };
    return TVideoFit{{U(ADestination.Left), V(ADestination.Top), U(ADestination.Right), V(ADestination.Bottom)},
                     ADestination};
  };
  const TRectF Inside{std::max(To.Left, AArea.Left), std::max(To.Top, AArea.Top), std::min(To.Right, AArea.Right),
                      std::min(To.Bottom, AArea.Bottom)};
  // No overlap: an empty first entry, then the whole quad unchanged.
  if (Inside.Width() <= 0 || Inside.Height() <= 0) return {TVideoFit{}, AFit};
  std::vector<TVideoFit> Parts{Part(Inside)};
  const auto Add = [&](const TRectF& ARect) {
    if (ARect.Width() > 0 && ARect.Height() > 0) Parts.push_back(Part(ARect));
  };
  // Above and below span the full width; left and right only Inside's rows, so no pixel is covered
  // twice. Empty strips are skipped.
  Add({To.Left, To.Top, To.Right, Inside.Top});                       // above
  Add({To.Left, Inside.Bottom, To.Right, To.Bottom});                 // below
  Add({To.Left, Inside.Top, Inside.Left, Inside.Bottom});             // left
  Add({Inside.Right, Inside.Top, To.Right, Inside.Bottom});           // right
  return Parts;
}

}  // namespace kva
