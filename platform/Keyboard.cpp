#include "Keyboard.h"

#include <SDL2/SDL.h>

#include "imgui.h"

namespace kva {

bool TWindowKeyboard::IsDown(TKey AKey) const {
  // SDL clears its key states when the window loses the focus; a text box that has the
  // keyboard takes the keys for typing.
  if (ImGui::GetCurrentContext() && ImGui::GetIO().WantTextInput) return false;
  const Uint8* Keys = SDL_GetKeyboardState(nullptr);
  switch (AKey) {
    case TKey::Left: return Keys[SDL_SCANCODE_LEFT];
    case TKey::Right: return Keys[SDL_SCANCODE_RIGHT];
    case TKey::Up: return Keys[SDL_SCANCODE_UP];
    case TKey::Down: return Keys[SDL_SCANCODE_DOWN];
    case TKey::W: return Keys[SDL_SCANCODE_W];
    case TKey::S: return Keys[SDL_SCANCODE_S];
    case TKey::R: return Keys[SDL_SCANCODE_R];
    case TKey::B: return Keys[SDL_SCANCODE_B];
    case TKey::Ctrl: return (SDL_GetModState() & KMOD_CTRL) != 0;
    case TKey::Count: break;
  }
  return false;
}

}  // namespace kva
