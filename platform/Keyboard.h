// The keyboard as the driving controls read it: whether a key is down now, and how often it
// was pressed since it was last asked, so that a key pressed and released between two passes
// still counts once. The window feeds it the key events of its queue; keys typed into a text
// box (or a dialog's) are typing, not driving. Tests and the scripted drive set the keys
// themselves. UI thread.
#pragma once

#include <SDL2/SDL_events.h>

#include <array>
#include <cstddef>

namespace kva {

enum class TKey { Left, Right, Up, Down, W, S, R, B, Ctrl, Count };

class TKeyboard {
public:
  virtual ~TKeyboard() = default;
  virtual bool IsDown(TKey AKey) const = 0;
  // The presses of AKey since the last call.
  virtual int TakePresses(TKey AKey) = 0;
};

// Keys set by hand: a key set down while it was up is a press.
class TKeyboardState : public TKeyboard {
public:
  bool IsDown(TKey AKey) const override { return FDown[Index(AKey)]; }
  int TakePresses(TKey AKey) override;
  void Set(TKey AKey, bool ADown);

private:
  static size_t Index(TKey AKey) { return static_cast<size_t>(AKey); }
  std::array<bool, static_cast<size_t>(TKey::Count)> FDown{};
  std::array<int, static_cast<size_t>(TKey::Count)> FPresses{};
};

// The window's keys, from its key events in the order they came.
class TWindowKeyboard : public TKeyboardState {
public:
  // A key going down while the user types into a box (ATyping) is the box's; a key going up
  // always counts, so that no key stays down. Repeats are not presses.
  void HandleKeyEvent(const SDL_KeyboardEvent& AEvent, bool ATyping);
};

}  // namespace kva
