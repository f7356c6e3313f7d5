/*
 * Runs the UI loop over SDL: the application owns SDL's lifetime, registers two user event types
 * (one wakes the loop for queued main-thread calls, one for input from other threads), and handles
 * one message per pass in this order: SDL events, due main-thread calls, timers, redraws. Timers
 * add themselves to the application in their constructor and remove themselves in their
 * destructor, so the application holds only pointers to them. When nothing is due the loop sleeps
 * in SDL until the earliest timer or queued call, or at most a second.
 */
#include "Application.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "platform/Form3D.h"
#include "platform/MainThread.h"

namespace kva {

using Clock = std::chrono::steady_clock;

namespace {

// Zero until an application registers its events and again once it is destroyed; while it is zero
// WakeForInput pushes no event.
std::atomic<uint32_t> GInputWakeUpEvent{0};

}  // namespace

void WakeForInput() {
  SDL_Event Event{};
  Event.type = GInputWakeUpEvent;
  if (Event.type != 0) SDL_PushEvent(&Event);
}

uint32_t TApplication::InputWakeUpEvent() { return GInputWakeUpEvent; }

TTimer::TTimer(TApplication& AApplication, std::chrono::milliseconds AInterval)
    : FApplication(AApplication), FInterval(AInterval), FDue(Clock::now() + AInterval) {
  FApplication.FTimers.push_back(this);
}

TTimer::~TTimer() { std::erase(FApplication.FTimers, this); }

void TTimer::SetEnabled(bool AEnabled) {
  if (AEnabled && !FEnabled) FDue = Clock::now() + FInterval;
  FEnabled = AEnabled;
}

void TTimer::Restart() { FDue = Clock::now() + FInterval; }

TApplication::TApplication() {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) {
    throw std::runtime_error(std::string("Cannot initialise SDL: ") + SDL_GetError());
  }
  // Without a display SDL falls back to drivers that show nothing (offscreen, the console's
  // frame buffer): a window nobody sees, a program that never ends. Only when asked for by
  // SDL_VIDEODRIVER is another driver taken.
  const std::string Driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  const char* Asked = std::getenv("SDL_VIDEODRIVER");
  if (Driver != "x11" && Driver != "wayland" && !(Asked && *Asked)) {
    SDL_Quit();
    throw std::runtime_error("no display: neither DISPLAY (X11) nor WAYLAND_DISPLAY names one that can be opened");
  }
  FWakeUpEvent = SDL_RegisterEvents(2);
  // The first registered type wakes the loop for queued main-thread calls and is swallowed by
  // ProcessMessage; the second is the input wake-up, which reaches the main form like any other
  // event.
  GInputWakeUpEvent = FWakeUpEvent + 1;
  MainThread().BindToCurrentThread();
  // A call queued from another thread wakes the loop from its sleep.
  MainThread().SetWakeUp([Type = FWakeUpEvent] {
    SDL_Event Event{};
    Event.type = Type;
    SDL_PushEvent(&Event);
  });
}

TApplication::~TApplication() {
  GInputWakeUpEvent = 0;
  MainThread().SetWakeUp(nullptr);
  MainThread().Shutdown();
  SDL_Quit();
}

void TApplication::Run(TForm3D& AMainForm) {
  FMainForm = &AMainForm;
  AMainForm.Show();
  while (!FTerminated && !AMainForm.Closing()) HandleMessage();
}

void TApplication::RunUntil(const std::function<bool()>& ADone) {
  while (!FTerminated && !ADone() && !(FMainForm && FMainForm->Closing())) HandleMessage();
}

void TApplication::HandleMessage() {
  if (!ProcessMessage()) WaitMessage();
}

bool TApplication::ProcessMessage() {
  SDL_Event Event;
  if (SDL_PollEvent(&Event)) {
    if (Event.type == SDL_QUIT) {
      if (FMainForm) FMainForm->Close();
      FTerminated = true;
    } else if (FMainForm && Event.type != FWakeUpEvent) {
      FMainForm->HandleEvent(Event);
    }
    return true;
  }
  if (MainThread().ProcessDue() > 0) return true;
  if (FireDueTimer()) return true;
  if (FMainForm && FMainForm->Invalidated()) {
    FMainForm->Redraw();
    return true;
  }
  return false;
}

bool TApplication::FireDueTimer() {
  const auto Now = Clock::now();
  for (TTimer* Timer : FTimers) {
    if (Timer->FEnabled && Timer->FDue <= Now) {
      // The next due time counts from now, not from the old due time, so a late timer fires once
      // rather than catching up; only one timer fires per message.
      Timer->FDue = Now + Timer->FInterval;
      Timer->FOnTimer(Timer);
      return true;
    }
  }
  return false;
}

void TApplication::WaitMessage() {
  if (FMainForm && FMainForm->Invalidated()) return;  // a paint is waiting
  auto Timeout = std::chrono::milliseconds(1000);
  const auto Now = Clock::now();
  for (TTimer* Timer : FTimers) {
    if (Timer->FEnabled) {
      // An overdue timer gives a zero timeout; rounding up keeps the sleep from ending just before
      // the timer is due.
      Timeout = std::min(Timeout, std::chrono::ceil<std::chrono::milliseconds>(std::max(Timer->FDue - Now, Clock::duration{})));
    }
  }
  if (const auto NextCall = MainThread().TimeToNextDue()) {
    Timeout = std::min(Timeout, std::chrono::ceil<std::chrono::milliseconds>(*NextCall));
  }
  SDL_WaitEventTimeout(nullptr, static_cast<int>(Timeout.count()));
}

}  // namespace kva
