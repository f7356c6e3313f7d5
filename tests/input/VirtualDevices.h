// SDL's virtual joysticks for the controller tests: a device of a given name, axes and buttons
// that the test moves, plugged in and out at will. SDL's joystick subsystem must be running.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace kva::test {

class TVirtualDevice {
public:
  struct TDesc {
    std::string Name;
    int Axes = 6, Buttons = 16;
    enum class TKind { Joystick, XboxPad, PlayStationPad };  // pads are game controllers, told by their ids
    TKind Kind = TKind::Joystick;
  };

  explicit TVirtualDevice(TDesc ADesc) : FDesc(std::move(ADesc)) { Plug(); }
  ~TVirtualDevice() { Unplug(); }
  TVirtualDevice(const TVirtualDevice&) = delete;
  TVirtualDevice& operator=(const TVirtualDevice&) = delete;

  void Plug() {
    if (FHandle) return;
    SDL_VirtualJoystickDesc Desc;
    SDL_zero(Desc);
    Desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    Desc.type = FDesc.Kind == TDesc::TKind::Joystick ? SDL_JOYSTICK_TYPE_WHEEL : SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    Desc.naxes = static_cast<Uint16>(FDesc.Axes);
    Desc.nbuttons = static_cast<Uint16>(FDesc.Buttons);
    if (FDesc.Kind == TDesc::TKind::XboxPad) {
      Desc.vendor_id = 0x045e;
      Desc.product_id = 0x028e;
    } else if (FDesc.Kind == TDesc::TKind::PlayStationPad) {
      Desc.vendor_id = 0x054c;
      Desc.product_id = 0x05c4;
    }
    Desc.name = FDesc.Name.c_str();
    // The motors' last setting, as a device's driver would take it.
    Desc.userdata = this;
    Desc.Rumble = [](void* AThis, Uint16 ALow, Uint16 AHigh) {
      static_cast<TVirtualDevice*>(AThis)->FRumble = {ALow, AHigh};
      return 0;
    };
    const int Index = SDL_JoystickAttachVirtualEx(&Desc);
    if (Index < 0) throw std::runtime_error(std::string("virtual joystick: ") + SDL_GetError());
    FHandle = SDL_JoystickOpen(Index);
    // Pedals and triggers rest at their low end.
    for (int Axis = 0; Axis < FDesc.Axes; ++Axis) SetAxis(Axis, 0);
  }
  void Unplug() {
    if (!FHandle) return;
    const SDL_JoystickID Id = SDL_JoystickInstanceID(FHandle);
    SDL_JoystickClose(FHandle);
    FHandle = nullptr;
    for (int Index = 0; Index < SDL_NumJoysticks(); ++Index) {
      if (SDL_JoystickGetDeviceInstanceID(Index) == Id) SDL_JoystickDetachVirtual(Index);
    }
  }
  void SetAxis(int AAxis, int16_t AValue) { SDL_JoystickSetVirtualAxis(FHandle, AAxis, AValue); }
  void SetButton(int AButton, bool ADown) { SDL_JoystickSetVirtualButton(FHandle, AButton, ADown ? 1 : 0); }
  // The motors' strength (low and high frequency) as the device was last told.
  std::pair<Uint16, Uint16> Rumble() const { return FRumble; }
  // SDL's GUID of the device, as a profile names it.
  std::string Guid() const {
    char Text[33] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(FHandle), Text, sizeof Text);
    return Text;
  }

private:
  TDesc FDesc;
  SDL_Joystick* FHandle = nullptr;
  std::pair<Uint16, Uint16> FRumble;
};

// SDL's joystick and game controller subsystems for one test.
struct TSdlJoysticks {
  TSdlJoysticks() {
    if (SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) throw std::runtime_error(SDL_GetError());
  }
  ~TSdlJoysticks() { SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER); }
};

}  // namespace kva::test
