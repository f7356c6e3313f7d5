// The driver's overlay: a translucent panel over the top left of the video with the drive's
// figures (video, link, controls) and graphs of the last 10 seconds of frame interval and
// decode time, drawn with ImGui in the same redraw. F3 toggles it.
//
// The panel's translucent background is the video itself drawn darker where the panel lies
// (VideoParts), not a second layer blended over it: on a software rasterizer every pixel drawn
// twice costs, and the video is drawn there anyway.
//
// Threads: UI thread only.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/DriveFigures.h"
#include "agent/VideoFit.h"
#include "platform/Form3D.h"

namespace kva {

class TDriverOverlay : public IOverlay {
public:
  // AFigures must outlive the overlay; ATop: where the video area begins.
  TDriverOverlay(const TFiguresSampler& AFigures, float ATop) : FFigures(AFigures), FTop(ATop) {}

  // What the video keeps of its brightness under the panel.
  static constexpr float BrightnessUnderPanel = 0.4f;

  bool Visible() const { return FVisible; }
  void SetVisible(bool AVisible);
  // Who drives ("AI driving", "driver driving"), written on the video whether the figures show
  // or not; empty: nothing.
  void SetDriver(std::string ADriver) { FDriver = std::move(ADriver); }
  const std::string& Driver() const { return FDriver; }
  void DrawOverlay(const TDrawContext& AContext) override;
  // The video quad AFit in parts to draw, each with its brightness: darker under the panel
  // (where it was drawn the redraw before) while the panel is shown.
  std::vector<std::pair<TVideoFit, float>> VideoParts(const TVideoFit& AFit) const;

private:
  const TFiguresSampler& FFigures;
  const float FTop;
  bool FVisible = false;
  std::string FDriver;
  std::optional<TRectF> FPanel;  // where the panel was drawn last
};

}  // namespace kva
