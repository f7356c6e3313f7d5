/*
 * Presents SDL game controllers as up to four XInput-style pads. Update runs first in each pass:
 * it refreshes SDL's controller state, empties the slots whose controller was detached and opens
 * newly found controllers into the first free slot, reporting each change through the pad-changed
 * event. GetState then converts one slot's buttons, triggers and sticks into the XInput layout and
 * keeps the last state, with its packet number, in the slot. Rumble sends the same levels to every
 * open slot.
 */
#include "XInputPads.h"

#include <algorithm>

#include "input/Rumble.h"

namespace kva {

namespace {

// SDL's triggers run 0 to 32767; XInput's bytes 0 to 255.
uint8_t TriggerByte(Sint16 AValue) { return static_cast<uint8_t>(std::max<int>(AValue, 0) * 255 / 32767); }

// SDL's vertical axes grow downwards, XInput's upwards.
int16_t Upwards(Sint16 AValue) { return static_cast<int16_t>(std::min(32767, -static_cast<int>(AValue))); }

}  // namespace

void TXInputPads::Update() {
  // Without this refresh, the attachment checks below and the buttons and axes read by GetState
  // would not reflect the devices as they are now.
  SDL_GameControllerUpdate();
  for (TSlot& Slot : FSlots) {
    if (Slot.Controller && !SDL_GameControllerGetAttached(Slot.Controller.get())) {
      // Emptying the slot also zeroes its last state and packet number, so a pad opened into it
      // later starts counting from 0.
      Slot = {};
      FOnPadChanged(this, "");
    }
  }
  const int Count = SDL_NumJoysticks();
  for (int Index = 0; Index < Count; ++Index) {
    if (!SDL_IsGameController(Index)) continue;
    const SDL_JoystickID Id = SDL_JoystickGetDeviceInstanceID(Index);
    // A device already in a slot is recognised by its joystick instance ID, which SDL keeps
    // unchanged for as long as the device stays attached.
    const bool Open = std::any_of(FSlots.begin(), FSlots.end(), [Id](const TSlot& ASlot) {
      return ASlot.Controller && SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(ASlot.Controller.get())) == Id;
    });
    if (Open) continue;
    const auto Free = std::find_if(FSlots.begin(), FSlots.end(), [](const TSlot& ASlot) { return !ASlot.Controller; });
    // When all four slots are full, no later device can be placed either, so the scan ends here.
    if (Free == FSlots.end()) return;
    Free->Controller.reset(SDL_GameControllerOpen(Index));
    // A failed open leaves the slot free for the next device in the scan, and no event is raised
    // for it.
    if (!Free->Controller) continue;
    const char* Name = SDL_GameControllerName(Free->Controller.get());
    // An empty name would tell the handler that the slot was freed, so a fixed name is sent
    // instead.
    FOnPadChanged(this, Name && *Name ? Name : "game pad");
  }
}

uint32_t TXInputPads::GetState(int ASlot, TXInputState& AState) {
  if (ASlot < 0 || ASlot >= SlotCount || !FSlots[ASlot].Controller) return ERROR_DEVICE_NOT_CONNECTED;
  TSlot& Slot = FSlots[ASlot];
  SDL_GameController* Pad = Slot.Controller.get();
  const auto Button = [Pad](SDL_GameControllerButton AButton, uint16_t ABit) {
    return SDL_GameControllerGetButton(Pad, AButton) ? ABit : uint16_t{0};
  };
  TXInputGamepad Now;
  Now.wButtons = Button(SDL_CONTROLLER_BUTTON_DPAD_UP, XINPUT_GAMEPAD_DPAD_UP) |
                 Button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, XINPUT_GAMEPAD_DPAD_DOWN) |
                 Button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, XINPUT_GAMEPAD_DPAD_LEFT) |
                 Button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, XINPUT_GAMEPAD_DPAD_RIGHT) |
                 Button(SDL_CONTROLLER_BUTTON_START, XINPUT_GAMEPAD_START) |
                 Button(SDL_CONTROLLER_BUTTON_BACK, XINPUT_GAMEPAD_BACK) |
                 Button(SDL_CONTROLLER_BUTTON_LEFTSTICK, XINPUT_GAMEPAD_LEFT_THUMB) |
                 Button(SDL_CONTROLLER_BUTTON_RIGHTSTICK, XINPUT_GAMEPAD_RIGHT_THUMB) |
                 Button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, XINPUT_GAMEPAD_LEFT_SHOULDER) |
                 Button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, XINPUT_GAMEPAD_RIGHT_SHOULDER) |
                 Button(SDL_CONTROLLER_BUTTON_A, XINPUT_GAMEPAD_A) | Button(SDL_CONTROLLER_BUTTON_B, XINPUT_GAMEPAD_B) |
                 Button(SDL_CONTROLLER_BUTTON_X, XINPUT_GAMEPAD_X) | Button(SDL_CONTROLLER_BUTTON_Y, XINPUT_GAMEPAD_Y);
  Now.bLeftTrigger = TriggerByte(SDL_GameControllerGetAxis(Pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
  Now.bRightTrigger = TriggerByte(SDL_GameControllerGetAxis(Pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
  Now.sThumbLX = SDL_GameControllerGetAxis(Pad, SDL_CONTROLLER_AXIS_LEFTX);
  Now.sThumbLY = Upwards(SDL_GameControllerGetAxis(Pad, SDL_CONTROLLER_AXIS_LEFTY));
  Now.sThumbRX = SDL_GameControllerGetAxis(Pad, SDL_CONTROLLER_AXIS_RIGHTX);
  Now.sThumbRY = Upwards(SDL_GameControllerGetAxis(Pad, SDL_CONTROLLER_AXIS_RIGHTY));
  // The packet number moves only when some field differs, so a caller can compare packet numbers
  // to see whether anything changed; being 32-bit and unsigned, it wraps to 0.
  if (!(Now == Slot.Last.Gamepad)) {
    Slot.Last.Gamepad = Now;
    ++Slot.Last.dwPacketNumber;
  }
  AState = Slot.Last;
  return ERROR_SUCCESS;
}

void TXInputPads::Rumble(double AStrength, std::chrono::milliseconds ADuration) {
  // The levels are computed once for all slots; a strength of 0 gives all-zero levels.
  const TRumbleLevels Levels = RumbleLevels(AStrength, ADuration);
  for (TSlot& Slot : FSlots) {
    if (Slot.Controller) SDL_GameControllerRumble(Slot.Controller.get(), Levels.Low, Levels.High, Levels.Milliseconds);
  }
}

}  // namespace kva
