// The driver's overlay: a translucent panel over the top left of the video with the drive's
// figures (video, link, controls) and graphs of the last 10 seconds of frame interval and
// decode time, drawn with ImGui in the same redraw. F3 toggles it.
//
// Threads: UI thread only.
#pragma once

#include "agent/DriveFigures.h"
#include "platform/Form3D.h"

namespace kva {

class TDriverOverlay : public IOverlay {
public:
  // AFigures must outlive the overlay; ATop: where the video area begins.
  TDriverOverlay(const TFiguresSampler& AFigures, float ATop) : FFigures(AFigures), FTop(ATop) {}

  bool Visible() const { return FVisible; }
  void SetVisible(bool AVisible) { FVisible = AVisible; }
  void DrawOverlay(const TDrawContext& AContext) override;

private:
  const TFiguresSampler& FFigures;
  const float FTop;
  bool FVisible = false;
};

}  // namespace kva
