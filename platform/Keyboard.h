// The keyboard as the driving controls read it: whether a key is down now. Keys count while
// the window has the keyboard focus, and not while a text box (or a dialog's) has it: the
// driving keys are then typing. Tests set the keys themselves. UI thread.
#pragma once

#include <array>
#include <cstddef>

namespace kva {

enum class TKey { Left, Right, Up, Down, W, S, R, B, Ctrl, Count };

class TKeyboard {
public:
  virtual ~TKeyboard() = default;
  virtual bool IsDown(TKey AKey) const = 0;
};

// SDL's keyboard state of the window that has the focus.
class TWindowKeyboard : public TKeyboard {
public:
  bool IsDown(TKey AKey) const override;
};

// Keys set by hand.
class TKeyboardState : public TKeyboard {
public:
  bool IsDown(TKey AKey) const override { return FDown[static_cast<size_t>(AKey)]; }
  void Set(TKey AKey, bool ADown) { FDown[static_cast<size_t>(AKey)] = ADown; }

private:
  std::array<bool, static_cast<size_t>(TKey::Count)> FDown{};
};

}  // namespace kva
