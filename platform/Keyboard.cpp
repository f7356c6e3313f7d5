/*
 * Turns SDL key events into the state of the driving keys: KeyOf maps a scancode to a TKey, Set
 * keeps whether the key is down and counts each change from up to down as a press, and TakePresses
 * hands that count over and clears it.
 */
#include "Keyboard.h"

#include <optional>

namespace kva {

namespace {

// Both Ctrl keys are one key; any other scancode is ignored.
std::optional<TKey> KeyOf(SDL_Scancode ACode) {
  switch (ACode) {
    case SDL_SCANCODE_LEFT: return TKey::Left;
    case SDL_SCANCODE_RIGHT: return TKey::Right;
    case SDL_SCANCODE_UP: return TKey::Up;
    case SDL_SCANCODE_DOWN: return TKey::Down;
    case SDL_SCANCODE_W: return TKey::W;
    case SDL_SCANCODE_S: return TKey::S;
    case SDL_SCANCODE_R: return TKey::R;
    case SDL_SCANCODE_B: return TKey::B;
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL: return TKey::Ctrl;
    default: return std::nullopt;
  }
}

}  // namespace

int TKeyboardState::TakePresses(TKey AKey) {
  const int Presses = FPresses[Index(AKey)];
  FPresses[Index(AKey)] = 0;
  return Presses;
}

void TKeyboardState::Set(TKey AKey, bool ADown) {
  // Down, up, down between two reads counts 2; down twice without an up counts 1.
  if (ADown && !FDown[Index(AKey)]) ++FPresses[Index(AKey)];
  FDown[Index(AKey)] = ADown;
}

void TWindowKeyboard::HandleKeyEvent(const SDL_KeyboardEvent& AEvent, bool ATyping) {
  const auto Key = KeyOf(AEvent.keysym.scancode);
  if (!Key) return;
  if (AEvent.type == SDL_KEYUP) {
    Set(*Key, false);
  } else if (AEvent.type == SDL_KEYDOWN && !AEvent.repeat && !ATyping) {
    Set(*Key, true);
  }
}

}  // namespace kva
