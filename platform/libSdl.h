// Owners of SDL's input devices: a joystick, a game controller and a force-feedback device are
// closed when their owner lets them go (SDL counts the openings of a device).
#pragma once

#include <memory>

#include <SDL2/SDL.h>

namespace kva {

struct TSdlClose {
  void operator()(SDL_Joystick* AJoystick) const { SDL_JoystickClose(AJoystick); }
  void operator()(SDL_GameController* AController) const { SDL_GameControllerClose(AController); }
  void operator()(SDL_Haptic* AHaptic) const { SDL_HapticClose(AHaptic); }
};

using TSdlJoystickPtr = std::unique_ptr<SDL_Joystick, TSdlClose>;
using TSdlGameControllerPtr = std::unique_ptr<SDL_GameController, TSdlClose>;
using TSdlHapticPtr = std::unique_ptr<SDL_Haptic, TSdlClose>;

}  // namespace kva
