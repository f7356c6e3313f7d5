#include "DriverOverlay.h"

#include <imgui.h>

namespace kva {

void TDriverOverlay::SetVisible(bool AVisible) {
  FVisible = AVisible;
  if (!AVisible) FPanel.reset();
}

std::vector<std::pair<TVideoFit, float>> TDriverOverlay::VideoParts(const TVideoFit& AFit) const {
  if (!FPanel) return {{AFit, 1.0f}};
  std::vector<std::pair<TVideoFit, float>> Parts;
  for (const TVideoFit& Part : SplitVideoAround(AFit, *FPanel)) {
    Parts.emplace_back(Part, Parts.empty() ? BrightnessUnderPanel : 1.0f);
  }
  return Parts;
}

void TDriverOverlay::DrawOverlay(const TDrawContext& AContext) {
  if (!FDriver.empty()) {
    // Halfway down the video's left edge, on a dark band of its own size: clear of the panel
    // and of the rows at a picture's top and bottom that cars may code it in.
    ImDrawList* DrawList = ImGui::GetForegroundDrawList();
    const ImVec2 Size = ImGui::CalcTextSize(FDriver.c_str());
    const ImVec2 At(8, (FTop + AContext.ParentHeight - Size.y) / 2);
    DrawList->AddRectFilled(ImVec2(At.x - 4, At.y - 2), ImVec2(At.x + Size.x + 4, At.y + Size.y + 2), IM_COL32(0, 0, 0, 160), 3);
    DrawList->AddText(At, IM_COL32(255, 255, 255, 255), FDriver.c_str());
  }
  if (!FVisible) return;
  ImGui::SetNextWindowPos(ImVec2(6, FTop + 6));
  ImGui::Begin("##figures", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoBackground);
  for (const std::string& Line : FFigures.Lines()) ImGui::TextUnformatted(Line.c_str());
  // The graphs lie on the dimmed video too: no frames of their own to fill.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  const auto Plot = [](const char* ALabel, const std::vector<float>& AValues) {
    ImGui::PlotLines(ALabel, AValues.data(), static_cast<int>(AValues.size()), 0, nullptr, 0.0f, FLT_MAX,
                     ImVec2(220, 36));
  };
  Plot("frame interval, ms", FFigures.FrameIntervalsMs());
  Plot("decode, ms", FFigures.DecodeTimesMs());
  ImGui::PopStyleColor();
  // In the pixels the video is drawn in.
  const ImVec2 Position = ImGui::GetWindowPos(), Size = ImGui::GetWindowSize();
  const float Scale = AContext.Scale;
  FPanel = TRectF{Position.x * Scale, Position.y * Scale, (Position.x + Size.x) * Scale, (Position.y + Size.y) * Scale};
  ImGui::End();
}

}  // namespace kva
