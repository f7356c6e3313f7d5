/*
 * Shows a modal sign-in popup as an overlay that the owner form draws each frame. ShowModal
 * registers the dialog, turns on keyboard navigation and runs the application loop until a result
 * is set and the popup has closed on screen, or was never opened. The buttons, Enter, Esc and the
 * close box all set the result, and the first one set wins. DrawOverlay opens the popup on its
 * first frame, asks for further frames while the popup opens or closes, and sets FShown and
 * FClosed, which end the loop.
 */
#include "frmKvaSignin.h"

#include "imgui.h"

namespace kva {

namespace {
constexpr const char* Caption = "Kelvara Sign in";
}

TFrmKvaSignin::TFrmKvaSignin(TForm3D& AOwner, TApplication& AApplication) : FOwner(AOwner), FApplication(AApplication) {
  EditPassword.SetPassword(true);
  Button1.SetOnClick(TEvent<void(TControl*)>([this](TControl*) { Close(TModalResult::mrOk); }));
  Button2.SetOnClick(TEvent<void(TControl*)>([this](TControl*) { Close(TModalResult::mrCancel); }));
}

TFrmKvaSignin::~TFrmKvaSignin() { FOwner.RemoveOverlay(this); }

TModalResult TFrmKvaSignin::ShowModal() {
  // Resetting these lets the same dialog be shown again; with FShown false, the next DrawOverlay
  // opens the popup afresh.
  FModalResult = TModalResult::mrNone;
  FShown = FClosed = false;
  EditPassword.SetFocus();
  FOwner.AddOverlay(this);
  FOwner.SetKeyboardNavigation(true);  // Tab and the arrows move through the dialog's controls
  FOwner.Invalidate();
  // The loop runs until the dialog has closed on screen, so that no popup stays open behind it.
  FApplication.RunUntil([this] { return FModalResult != TModalResult::mrNone && (FClosed || !FShown); });
  FOwner.SetKeyboardNavigation(false);
  FOwner.RemoveOverlay(this);
  if (FModalResult == TModalResult::mrNone) FModalResult = TModalResult::mrCancel;  // the window closed
  return FModalResult;
}

void TFrmKvaSignin::Close(TModalResult AResult) {
  // The first result wins: if Enter and Esc are pressed in the same frame, Enter sets mrOk and Esc
  // leaves it.
  if (FModalResult == TModalResult::mrNone) FModalResult = AResult;
  // The redraw lets DrawOverlay see the result and close the popup.
  FOwner.Invalidate();
}

void TFrmKvaSignin::DrawOverlay(const TDrawContext& AContext) {
  // Opening and closing take the popup a frame more each.
  if (!FShown || FModalResult != TModalResult::mrNone) FOwner.Invalidate();
  if (!FShown) {
    ImGui::OpenPopup(Caption);
    FShown = true;
  }
  const float TitleHeight = ImGui::GetFrameHeight();
  // The title bar's height is added so that the area under it is exactly 502 x 171.
  ImGui::SetNextWindowSize(ImVec2(ClientWidth, ClientHeight + TitleHeight));
  // A pivot of 0.5, 0.5 puts the popup's centre on the parent's centre, and does so again every
  // frame.
  ImGui::SetNextWindowPos(ImVec2(AContext.ParentWidth / 2, AContext.ParentHeight / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  bool Open = true;
  const bool Visible = ImGui::BeginPopupModal(Caption, &Open, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                                                  ImGuiWindowFlags_NoSavedSettings |
                                                                  ImGuiWindowFlags_NoScrollbar);
  // The padding is popped here because it only has to hold while the popup window begins.
  ImGui::PopStyleVar();
  if (!Visible) {
    // The popup is not visible once it has been opened and then closed.
    FClosed = FShown;
    if (FModalResult == TModalResult::mrNone) FModalResult = TModalResult::mrCancel;  // the close box
    return;
  }
  const ImVec2 Origin = ImGui::GetCursorScreenPos();
  TDrawContext Inner = AContext;
  Inner.OriginX = Origin.x;
  Inner.OriginY = Origin.y;
  Inner.ParentWidth = ClientWidth;
  Inner.ParentHeight = ClientHeight;
  Label1.Draw(Inner);
  Label2.Draw(Inner);
  // Drawn in the order the focus moves.
  EditPassword.Draw(Inner);
  EditEmail.Draw(Inner);
  Button2.Draw(Inner);
  Button1.Draw(Inner);
  const auto Pressed = [](ImGuiKey AKey) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(AKey)); };
  if (Pressed(ImGuiKey_Enter) || Pressed(ImGuiKey_KeyPadEnter)) Close(TModalResult::mrOk);
  if (Pressed(ImGuiKey_Escape)) Close(TModalResult::mrCancel);
  if (FModalResult != TModalResult::mrNone) {
    // The popup is closed and FClosed is set in the same frame, which ends ShowModal's loop.
    ImGui::CloseCurrentPopup();
    FClosed = true;
  }
  ImGui::EndPopup();
}

}  // namespace kva
