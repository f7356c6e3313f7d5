#include "DriverOverlay.h"

#include <imgui.h>

namespace kva {

void TDriverOverlay::DrawOverlay(const TDrawContext&) {
  if (!FVisible) return;
  ImGui::SetNextWindowPos(ImVec2(6, FTop + 6));
  ImGui::SetNextWindowBgAlpha(0.6f);
  ImGui::Begin("##figures", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoInputs);
  for (const std::string& Line : FFigures.Lines()) ImGui::TextUnformatted(Line.c_str());
  const auto Plot = [](const char* ALabel, const std::vector<float>& AValues) {
    ImGui::PlotLines(ALabel, AValues.data(), static_cast<int>(AValues.size()), 0, nullptr, 0.0f, FLT_MAX,
                     ImVec2(220, 36));
  };
  Plot("frame interval, ms", FFigures.FrameIntervalsMs());
  Plot("decode, ms", FFigures.DecodeTimesMs());
  ImGui::End();
}

}  // namespace kva
