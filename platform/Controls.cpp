/*
 * Draws the toolkit's controls with Dear ImGui: each Draw places its control at the context's
 * origin plus its own offset, and a layer passes its own origin and size on to its children.
 * Clicks and check changes are handed to the context's Post instead of being applied inside the
 * ImGui calls. Labels, range bars and layers paint straight into the window's draw list, clipped
 * to their own rectangle.
 */
#include "Controls.h"

#include <algorithm>

#include "imgui.h"
#include "imgui_stdlib.h"

namespace kva {

namespace {

constexpr ImU32 StripBackground = IM_COL32(28, 32, 40, 235);
constexpr ImU32 TrackColor = IM_COL32(90, 96, 110, 255);
constexpr ImU32 ThumbColor = IM_COL32(120, 170, 255, 255);
constexpr ImU32 BarFrameColor = IM_COL32(52, 58, 70, 255);
constexpr ImU32 BarFillColor = IM_COL32(80, 200, 120, 255);
constexpr ImU32 TextColor = IM_COL32(230, 232, 236, 255);

ImVec2 TopLeft(const TDrawContext& AContext, const TControl& AControl) {
  return ImVec2(AContext.OriginX + AControl.X(), AContext.OriginY + AControl.Y());
}

// Vertical padding that makes a framed widget exactly AHeight high.
ImVec2 FramePaddingFor(float AHeight) {
  // With a 16-pixel font and a 24-pixel control the padding is 4 above and below; a control lower
  // than the font gets none.
  const float Vertical = std::max(0.0f, (AHeight - ImGui::GetFontSize()) / 2);
  return ImVec2(ImGui::GetStyle().FramePadding.x, Vertical);
}

}  // namespace

void TControl::ShowHintWhenHovered() const {
  if (!FHint.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", FHint.c_str());
  }
}

void TButton::Click() {
  if (Enabled()) FOnClick(this);
}

void TButton::Draw(const TDrawContext& AContext) {
  ImGui::SetCursorScreenPos(TopLeft(AContext, *this));
  ImGui::BeginDisabled(!Enabled());
  // A text wider than the button is written smaller, not cut off.
  const float Room = Width() - 2 * ImGui::GetStyle().FramePadding.x;
  const float TextWidth = ImGui::CalcTextSize(FText.c_str()).x;
  const bool Smaller = TextWidth > Room && Room > 0;
  // The scale never goes below 0.6, so a very long text can still overflow; it is reset right
  // after so later widgets keep the normal size.
  if (Smaller) ImGui::SetWindowFontScale(std::max(0.6f, Room / TextWidth));
  if (ImGui::Button((FText + Id()).c_str(), ImVec2(Width(), Height()))) {
    // Click checks Enabled again when the posted call runs, so a button disabled in the meantime
    // does nothing.
    AContext.Post([this] { Click(); });
  }
  if (Smaller) ImGui::SetWindowFontScale(1.0f);
  ImGui::EndDisabled();
  ShowHintWhenHovered();
}

void TEdit::Draw(const TDrawContext& AContext) {
  ImGui::SetCursorScreenPos(TopLeft(AContext, *this));
  ImGui::SetNextItemWidth(Width());
  if (FFocusRequested) {
    ImGui::SetKeyboardFocusHere();
    // The focus request is honoured once and cleared, so the edit does not take focus again every
    // frame.
    FFocusRequested = false;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, FramePaddingFor(Height()));
  ImGui::BeginDisabled(!Enabled());
  ImGui::InputTextWithHint(Id().c_str(), FTextPrompt.c_str(), &FText, FPassword ? ImGuiInputTextFlags_Password : 0);
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ShowHintWhenHovered();
}

void TCheckBox::SetIsChecked(bool AChecked) {
  if (FChecked == AChecked) return;
  FChecked = AChecked;
  FOnChange(this);
}

void TCheckBox::Draw(const TDrawContext& AContext) {
  ImGui::SetCursorScreenPos(TopLeft(AContext, *this));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, FramePaddingFor(Height() - 4));
  // ImGui edits a local copy; the stored state changes only through the posted SetIsChecked, which
  // raises OnChange only when the value differs.
  bool Checked = FChecked;
  ImGui::BeginDisabled(!Enabled());
  if (ImGui::Checkbox((FText + Id()).c_str(), &Checked)) {
    AContext.Post([this, Checked] { SetIsChecked(Checked); });
  }
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ShowHintWhenHovered();
}

void TLabel::Draw(const TDrawContext& AContext) {
  const ImVec2 Min = TopLeft(AContext, *this);
  const ImVec4 Clip(Min.x, Min.y, Min.x + Width(), Min.y + Height());
  ImFont* Font = ImGui::GetFont();
  const float Size = ImGui::GetFontSize();
  const char* End = FText.data() + FText.size();
  if (FOneLine && ImGui::CalcTextSize(FText.data(), End).x > Width()) {
    // As much as fits before the "...": the font's measure stops at the first character that
    // does not fit.
    const float Room = Width() - ImGui::CalcTextSize("...").x;
    // End is moved to the first character that does not fit, so the text drawn below stops there
    // and the "..." starts right after the fitted width.
    const float Fitted = Font->CalcTextSizeA(Size, Room, 0.0f, FText.data(), End, &End).x;
    ImGui::GetWindowDrawList()->AddText(Font, Size, ImVec2(Min.x + Fitted, Min.y), TextColor, "...", nullptr, 0.0f, &Clip);
    ImGui::SetCursorScreenPos(Min);
    // The invisible button makes the label's area an ImGui item, so hovering a shortened label
    // shows its whole text.
    ImGui::InvisibleButton(Id().c_str(), ImVec2(Width(), Height()));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", FText.c_str());
  }
  ImGui::GetWindowDrawList()->AddText(Font, Size, Min, TextColor, FText.data(), End, 0.0f, &Clip);
}

void TRangeBar::SetValue(float AValue) { FValue = std::clamp(AValue, FMin, FMax); }

void TRangeBar::Draw(const TDrawContext& AContext) {
  ImDrawList* DrawList = ImGui::GetWindowDrawList();
  const ImVec2 Min = TopLeft(AContext, *this);
  const ImVec2 Max(Min.x + Width(), Min.y + Height());
  // An empty or inverted range draws as 0 instead of dividing by zero.
  const float Fraction = FMax > FMin ? (FValue - FMin) / (FMax - FMin) : 0.0f;
  if (FKind == TKind::ProgressBar) {
    DrawList->AddRectFilled(Min, Max, BarFrameColor, 2.0f);
    if (Fraction > 0) DrawList->AddRectFilled(Min, ImVec2(Min.x + Width() * Fraction, Max.y), BarFillColor, 2.0f);
  } else {
    const float Middle = (Min.y + Max.y) / 2;
    const float ThumbHalfWidth = 4.0f;
    DrawList->AddRectFilled(ImVec2(Min.x + ThumbHalfWidth, Middle - 2), ImVec2(Max.x - ThumbHalfWidth, Middle + 2),
                            TrackColor, 2.0f);
    // The thumb's centre stays half a thumb inside each end: on a 100-pixel bar at half its range
    // it sits at 4 + 92 × 0.5 = 50 pixels from the left.
    const float ThumbX = Min.x + ThumbHalfWidth + (Width() - 2 * ThumbHalfWidth) * Fraction;
    DrawList->AddRectFilled(ImVec2(ThumbX - ThumbHalfWidth, Min.y + 1), ImVec2(ThumbX + ThumbHalfWidth, Max.y - 1),
                            ThumbColor, 2.0f);
  }
  if (FCaption.empty()) return;
  const ImVec2 Size = ImGui::CalcTextSize(FCaption.c_str());
  const ImVec2 At(Min.x + (Width() - Size.x) / 2, Min.y + (Height() - Size.y) / 2);
  const ImVec4 Clip(Min.x, Min.y, Max.x, Max.y);
  DrawList->AddText(ImGui::GetFont(), ImGui::GetFontSize(), At, TextColor, FCaption.data(),
                    FCaption.data() + FCaption.size(), 0.0f, &Clip);
}

void TLayer3D::Draw(const TDrawContext& AContext) {
  // The layer always takes its parent's full width and keeps its own height.
  SetSize(AContext.ParentWidth, Height());
  const ImVec2 Min = TopLeft(AContext, *this);
  ImGui::GetWindowDrawList()->AddRectFilled(Min, ImVec2(Min.x + Width(), Min.y + Height()), StripBackground);
  TDrawContext Inner = AContext;
  Inner.OriginX = Min.x;
  Inner.OriginY = Min.y;
  Inner.ParentWidth = Width();
  Inner.ParentHeight = Height();
  for (const auto& Control : FControls) {
    if (Control->Visible()) Control->Draw(Inner);
  }
}

}  // namespace kva
