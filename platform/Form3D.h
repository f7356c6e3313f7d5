// A window whose client area is a 3D scene with an overlay of controls: SDL2 window, OpenGL
// 3.3 core context, Dear ImGui for the controls. The form raises its create, show, render and
// destroy handlers; each redraw raises the render handler with the GL context, then draws the
// overlay and presents the frame. No vsync wait. A redraw happens when asked for (Invalidate):
// the form asks on its own for the user's keys, mouse and text and for a window shown, resized
// or uncovered, and draws two more frames after input for the controls to settle.
// Key events reach the key handler as they come; the controls see each key down for at least
// one redraw (a key pressed and released between two redraws is held back a redraw), and
// move their keyboard focus with Tab and the arrows only while navigation is switched on.
// UI thread only, except Invalidate's queued form (InvalidateFromAnyThread).
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Context3D.h"
#include "platform/Controls.h"
#include "platform/Event.h"

struct ImGuiContext;

namespace kva {

// Something drawn over the form's controls, such as a modal dialog.
class IOverlay {
public:
  virtual ~IOverlay() = default;
  virtual void DrawOverlay(const TDrawContext& AContext) = 0;
};

class TForm3D {
public:
  // Creates the window (hidden) and its GL context. Raises std::runtime_error when there is no
  // display or no OpenGL 3.3 core context.
  TForm3D(std::string ACaption, int AClientWidth, int AClientHeight);
  virtual ~TForm3D();
  TForm3D(const TForm3D&) = delete;
  TForm3D& operator=(const TForm3D&) = delete;

  void SetOnCreate(TEvent<void(TForm3D* Sender)> AHandler) { FOnCreate = std::move(AHandler); }
  void SetOnShow(TEvent<void(TForm3D* Sender)> AHandler) { FOnShow = std::move(AHandler); }
  void SetOnDestroy(TEvent<void(TForm3D* Sender)> AHandler) { FOnDestroy = std::move(AHandler); }
  void SetOnRender(TEvent<void(TForm3D* Sender, TContext3D& Context)> AHandler) { FOnRender = std::move(AHandler); }
  // A redraw was presented (right after the swap).
  void SetOnPresented(TEvent<void(TForm3D* Sender)> AHandler) { FOnPresented = std::move(AHandler); }
  // Every key going down (repeats too, marked) or up in the window, in the order they came.
  void SetOnKey(TEvent<void(TForm3D* Sender, const SDL_KeyboardEvent& AEvent)> AHandler) { FOnKey = std::move(AHandler); }
  // Raised once a burst of input has been handled: keys (each also raised by OnKey first), a
  // wheel's or a pad's events (joystick and game controller), WakeForInput's. Also while a
  // redraw waits for the renderer: input never waits for a picture to be drawn.
  void SetOnInput(TEvent<void(TForm3D* Sender)> AHandler) { FOnInput = std::move(AHandler); }

  // Raises the create handler; called once, after the handlers are bound.
  void Create();
  // Shows the window; the first showing raises the show handler.
  void Show();
  // Raises the destroy handler once; called before the form is freed, while GL still works.
  void Destroy();

  // Asks for a redraw; UI thread.
  void Invalidate() { FInvalidated = true; }
  bool Invalidated() const { return FInvalidated; }
  // Queues Invalidate to the UI thread from any thread (addressed to this form).
  void InvalidateFromAnyThread();
  // One redraw: render handler, overlay, present; then the actions the user posted.
  void Redraw();
  uint64_t RedrawCount() const { return FRedrawCount; }

  // The user asked to close the window (or code did).
  void Close() { FClosing = true; }
  bool Closing() const { return FClosing; }
  void HandleEvent(const SDL_Event& AEvent);

  // Where the window lies on the desktop and whether it fills its display (as a desktop's
  // full screen: the display's mode stays).
  struct TPlace {
    int Left = 0, Top = 0, Width = 0, Height = 0;
    bool Fullscreen = false;
  };
  // The window's place; while it fills the screen, the place it had and will have again.
  TPlace Place() const;
  // Puts the window at APlace, if that place lies on a display (a place on a display that is
  // gone is not taken; its size is, within the display).
  void SetPlace(const TPlace& APlace);
  bool Fullscreen() const;
  // Fills the display the window is on, or comes back from it to where it was.
  void SetFullscreen(bool AFullscreen);

  const std::string& Caption() const { return FCaption; }
  // SDL's id of the window, as its events carry it.
  uint32_t WindowId() const { return SDL_GetWindowID(FWindow); }
  void SetCaption(std::string ACaption);
  int ClientWidth() const { return DrawableSize().x; }
  int ClientHeight() const { return DrawableSize().y; }

  TGLContext3D& Context() { return *FContext; }
  // How much larger than at its design size the controls, texts and overlays are drawn: the
  // window's size over the design size (the smaller of the two ratios), from 1 to MaxUiScale,
  // in steps of UiScaleStep. The controls' coordinates stay the design's; the pixels are these
  // times the coordinates. The window opens at its design size times the display's scale (its
  // DPI over 96).
  float UiScale() const { return FUiScale; }
  static constexpr float MaxUiScale = 4, UiScaleStep = 0.25f;
  // The scale of a window AWidth x AHeight designed at ADesignWidth x ADesignHeight (what a
  // measurement outside the window needs to find where it draws).
  static float UiScaleFor(int AWidth, int AHeight, int ADesignWidth, int ADesignHeight);
  // Tab and the arrow keys move the controls' keyboard focus (a dialog's); off by default.
  void SetKeyboardNavigation(bool AOn);
  // The user types into a text box: keys are text, not commands.
  bool TypingInAControl() const;

  // The controls' strip.
  TLayer3D& AddLayer(std::string AName, float AHeight);
  void AddOverlay(IOverlay* AOverlay);
  void RemoveOverlay(IOverlay* AOverlay);

  // Redraws and returns the client area's pixels as RGBA, top row first.
  std::vector<uint8_t> ReadPixels();
  // Redraws and saves the client area as PNG; false when the file cannot be written.
  bool SaveScreenshot(const std::string& AFileName);

private:
  SDL_Point DrawableSize() const;
  void DrawOverlay();
  void CaptureBackBuffer();
  // Until the renderer has finished the drawing queued, handles the input that comes meanwhile.
  void HandleInputWhileRendering();
  // An event, without the OnInput that ends a burst of input.
  void HandleOneEvent(const SDL_Event& AEvent);
  // The input events waiting, taken out of turn (the others stay), and OnInput when any came.
  void HandleWaitingInput();
  // Hands an event to the controls, or holds it back until after the next redraw.
  void FeedControls(const SDL_Event& AEvent);
  // Takes the scale for the window's size now; the font is made anew for a new scale, so that
  // its text is as sharp as at the design size.
  void ScaleForWindowSize();

  std::string FCaption;
  const int FDesignWidth, FDesignHeight;
  float FUiScale = 1;
  SDL_Window* FWindow = nullptr;
  TPlace FWindowedPlace;  // the place before the window filled the screen
  SDL_GLContext FGLContext = nullptr;
  ImGuiContext* FImGui = nullptr;
  std::unique_ptr<TGLContext3D> FContext;
  std::vector<std::unique_ptr<TLayer3D>> FLayers;
  std::vector<IOverlay*> FOverlays;
  std::vector<std::function<void()>> FPostedActions;

  TEvent<void(TForm3D* Sender)> FOnCreate, FOnShow, FOnDestroy;
  TEvent<void(TForm3D* Sender, TContext3D& Context)> FOnRender;
  TEvent<void(TForm3D* Sender, const SDL_KeyboardEvent& AEvent)> FOnKey;
  TEvent<void(TForm3D* Sender)> FOnInput;
  TEvent<void(TForm3D* Sender)> FOnPresented;
  bool FCreated = false, FShown = false, FDestroyed = false;
  bool FInvalidated = false, FClosing = false;
  uint64_t FRedrawCount = 0;
  int FSettlingRedraws = 0;  // still to come after the last input
  bool FCaptureRequested = false;
  std::vector<uint8_t> FCapture;
  // The keys the controls saw go down since the last redraw, and the events held back.
  std::vector<SDL_Scancode> FKeysDownThisFrame;
  std::vector<SDL_Event> FHeldBack;
};

}  // namespace kva
