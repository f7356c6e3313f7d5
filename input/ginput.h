// The wheel or gamepad reader: one SDL joystick, chosen by the first built-in profile whose
// controller name occurs in the device's name, turned into steering (-1 to 1), throttle and
// braking (0 to 1) and button events (gear up and down, red, blue, Ctrl+R). Held arrow keys
// override the device; W, S, R and B act as buttons. The reader polls: the command loop calls
// ProcessEvents once per pass, which also finds a device plugged in later or again.
//
// Threads: UI thread only; events are raised within ProcessEvents.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Event.h"
#include "platform/Keyboard.h"

namespace kva {

// What the axes and buttons of one device model mean. Min may be greater than max (pedals
// that report high values when released).
class TGameControllerSetting {
public:
  // Keys matched without regard to letter case; a missing key leaves its field 0 or empty.
  static TGameControllerSetting FromJson(const nlohmann::json& AJson);

  std::string FControllerGUID;
  std::string FControllerName;
  int32_t FSteeringAxis = 0, FSteeringMin = 0, FSteeringMax = 0;
  int32_t FBrakingAxis = 0, FBrakingMin = 0, FBrakingMax = 0;
  int32_t FThrottleAxis = 0, FThrottleMin = 0, FThrottleMax = 0;
  int32_t FGearUpButton = 0, FGearDownButton = 0, FKersButton = 0;
  std::vector<int32_t> FRedButtons, FBlueButtons;
};

// The built-in profiles, in table order (the order decides between matching profiles).
const std::vector<nlohmann::json>& BuiltInControllerProfiles();

// The normalisation of a raw axis value: steering to -1..1, a pedal to 0..1.
float NormaliseSteering(int32_t AValue, int32_t AMin, int32_t AMax);
float NormalisePedal(int32_t AValue, int32_t AMin, int32_t AMax);

class TGameController {
public:
  using TNotifyEvent = TEvent<void(TGameController* Sender)>;

  // The keys come from AKeyboard, which must outlive the reader. SDL is not touched here.
  explicit TGameController(const TKeyboard& AKeyboard);
  // Leaves SDL alone: neither the joystick nor the subsystem is closed.
  ~TGameController() = default;

  // Starts SDL's joystick subsystem (events off: the reader polls) and looks for a device.
  void Init();
  // Opens the first device that a profile matches; true when one is open afterwards.
  bool FindJoystick();
  // One poll: keys, device upkeep, axes, buttons.
  void ProcessEvents();
  bool IsConnected() const { return FJoystick != nullptr; }
  // The last poll took the values from held arrow keys.
  bool KeysDrive() const { return FKeysDrive; }
  // Closes the open device and forgets it.
  void Quit();
  // Applies one SDL joystick event (for event-driven use; the agent polls).
  void ProcessEvent(const SDL_Event& AEvent);

  float Steering() const { return FSteering; }
  float Throttle() const { return FThrottle; }
  float Braking() const { return FBraking; }
  const TGameControllerSetting* Setting() const { return FSetting; }
  const std::vector<TGameControllerSetting>& Settings() const { return FSettings; }
  int32_t SelectedJoystickId() const { return FSelectedJoysticID; }

  void SetOnGearUp(TNotifyEvent AHandler) { FOnGearUp = std::move(AHandler); }
  void SetOnGearDown(TNotifyEvent AHandler) { FOnGearDown = std::move(AHandler); }
  void SetOnRedButton(TNotifyEvent AHandler) { FOnRedButton = std::move(AHandler); }
  void SetOnBlueButton(TNotifyEvent AHandler) { FOnBlueButton = std::move(AHandler); }
  void SetOnCtrlRButton(TNotifyEvent AHandler) { FOnCtrlRButton = std::move(AHandler); }

private:
  // The name a profile is matched against: the device's, and for an Xbox-type game
  // controller also "XInput Controller", which is how such a pad is named where XInput exists.
  static std::string MatchName(int ADeviceIndex, const char* AName);
  void KeyEdge(TKey AKey, bool& ARemembered);

  const TKeyboard& FKeyboard;
  float FThrottle = 0, FBraking = 0, FSteering = 0;
  TNotifyEvent FOnGearDown, FOnGearUp;
  SDL_Joystick* FJoystick = nullptr;
  int32_t FSelectedJoysticID = -1;
  std::vector<TGameControllerSetting> FSettings;
  const TGameControllerSetting* FSetting = nullptr;
  std::vector<uint8_t> FButtonStates;
  bool FGearUpKeyState = false, FGearDownKeyState = false, FRedKeyState = false, FBlueKeyState = false;
  TNotifyEvent FOnRedButton, FOnBlueButton, FOnCtrlRButton;
  bool FReportJoysticks = true;
  bool FKeysDrive = false;
};

}  // namespace kva
