// Keys and text as a user types them into a window, pushed into the program's own event queue
// as the display would deliver them, one step at a time by the window's frames: each step once
// the window has drawn a few frames since the one before. The UI takes a key in one frame and
// its effect (the focus moving to the next box) in the next ones; counting frames rather than
// time keeps the keys apart on a machine too loaded to draw more than a frame or two a second.
#pragma once

#include <SDL2/SDL.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Form3D.h"
#include "platform/MainThread.h"

namespace kva::test {

using TStep = std::function<void()>;

inline TStep Typed(const char* AText) {
  return [AText] {
    SDL_Event Event{};
    Event.type = SDL_TEXTINPUT;
    std::strncpy(Event.text.text, AText, sizeof Event.text.text - 1);
    SDL_PushEvent(&Event);
  };
}

inline void PushKey(Uint32 AType, SDL_Scancode AScancode, Uint32 AWindowId) {
  SDL_Event Event{};
  Event.type = AType;
  Event.key.windowID = AWindowId;
  Event.key.state = AType == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  Event.key.keysym.scancode = AScancode;
  Event.key.keysym.sym = SDL_GetKeyFromScancode(AScancode);
  SDL_PushEvent(&Event);
}

// A key going down or up.
inline TStep Key(Uint32 AType, SDL_Scancode AScancode, Uint32 AWindowId = 0) {
  return [=] { PushKey(AType, AScancode, AWindowId); };
}

// A key pressed and released between two frames, as remote desktops and typing tools send it.
inline TStep Tap(SDL_Scancode AScancode, Uint32 AWindowId = 0) {
  return [=] {
    PushKey(SDL_KEYDOWN, AScancode, AWindowId);
    PushKey(SDL_KEYUP, AScancode, AWindowId);
  };
}

class TTypingBetweenFrames : public std::enable_shared_from_this<TTypingBetweenFrames> {
public:
  TTypingBetweenFrames(TForm3D& AForm, std::vector<TStep> ASteps)
      : FForm(AForm), FSteps(std::move(ASteps)), FDueAtRedraw(AForm.RedrawCount() + FramesBetweenSteps) {}

  void Poll() {
    // The window redraws on its own only for a reason (a picture, input): here it is asked to,
    // as pictures coming in would.
    FForm.Invalidate();
    if (FForm.RedrawCount() >= FDueAtRedraw) {
      FSteps[FNext++]();
      FDueAtRedraw = FForm.RedrawCount() + FramesBetweenSteps;
    }
    if (FNext < FSteps.size()) {
      MainThread().QueueDelayed(&FForm, 10, [Self = shared_from_this()] { Self->Poll(); });
    } else {
      *FDone = true;
    }
  }
  std::shared_ptr<bool> Done() const { return FDone; }

private:
  static constexpr uint64_t FramesBetweenSteps = 4;
  TForm3D& FForm;
  std::vector<TStep> FSteps;
  size_t FNext = 0;
  uint64_t FDueAtRedraw;
  std::shared_ptr<bool> FDone = std::make_shared<bool>(false);
};

// Starts typing ASteps into AForm as its frames go by; the flag turns true after the last step.
inline std::shared_ptr<bool> TypeBetweenFrames(TForm3D& AForm, std::vector<TStep> ASteps) {
  auto Typing = std::make_shared<TTypingBetweenFrames>(AForm, std::move(ASteps));
  Typing->Poll();
  return Typing->Done();
}

// Keeps the display's focus changes from the program while it lives. The tests type by pushing
// events into the program's own queue, and other test programs share the virtual display and
// take its focus now and then: the UI would forget the keys held down when it loses the focus.
class TFocusChangesDropped {
public:
  TFocusChangesDropped() { SDL_SetEventFilter(Drop, nullptr); }
  ~TFocusChangesDropped() { SDL_SetEventFilter(nullptr, nullptr); }

private:
  static int SDLCALL Drop(void*, SDL_Event* AEvent) {
    return !(AEvent->type == SDL_WINDOWEVENT && (AEvent->window.event == SDL_WINDOWEVENT_FOCUS_GAINED ||
                                                 AEvent->window.event == SDL_WINDOWEVENT_FOCUS_LOST));
  }
};

}  // namespace kva::test
