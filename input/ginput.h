// The wheel or gamepad reader: one SDL joystick, chosen by the first profile (the driver's,
// then the built-in ones) whose controller name occurs in the device's name or whose GUID is the
// device's, turned into steering (-1 to 1), throttle and
// braking (0 to 1) and button events (gear up and down, red, blue, Ctrl+R). A game pad's stick
// has a dead zone. Held arrow keys override the device, moving steering, throttle and braking
// toward their ends at a rate (no driver holds a line at full lock) and back twice as fast;
// each press of W, S, R and B is one button press. The reader polls: the command loop calls
// ProcessEvents once per pass, which also finds a device plugged in later or again.
//
// Threads: UI thread only; events are raised within ProcessEvents.
#pragma once

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Event.h"
#include "platform/Keyboard.h"
#include "platform/libSdl.h"

namespace kva {

// What the axes and buttons of one device model mean. Min may be greater than max (pedals
// that report high values when released).
class TGameControllerSetting {
public:
  // Keys matched without regard to letter case; a missing key leaves its field 0 or empty.
  static TGameControllerSetting FromJson(const nlohmann::json& AJson);
  // The profile as a profile file holds it (FromJson reads it back).
  nlohmann::ordered_json ToJson() const;

  std::string FControllerGUID;
  std::string FControllerName;
  int32_t FSteeringAxis = 0, FSteeringMin = 0, FSteeringMax = 0;
  int32_t FBrakingAxis = 0, FBrakingMin = 0, FBrakingMax = 0;
  int32_t FThrottleAxis = 0, FThrottleMin = 0, FThrottleMax = 0;
  int32_t FGearUpButton = 0, FGearDownButton = 0, FKersButton = 0;
  std::vector<int32_t> FRedButtons, FBlueButtons;
  // "deadZonePercent": read as 0 around each axis's rest; none (-1): a game pad's stick gets
  // the configured dead zone, anything else none.
  double FDeadZonePercent = -1;
};

// The member of a profile's AJson whose key equals AKey in any letter case.
const nlohmann::json* ProfileMember(const nlohmann::json& AJson, std::string_view AKey);

// The built-in profiles, in table order (the order decides between matching profiles).
const std::vector<nlohmann::json>& BuiltInControllerProfiles();

// The normalisation of a raw axis value: steering to -1..1, a pedal to 0..1.
float NormaliseSteering(int32_t AValue, int32_t AMin, int32_t AMax);
float NormalisePedal(int32_t AValue, int32_t AMin, int32_t AMax);

// A stick's value (-1..1) with its dead zone (a share of the axis) read as 0, and the rest of
// the axis stretched over 0..1, so that the value does not jump at the zone's edge.
double ApplyDeadZone(double AValue, double ADeadZone);
// A pedal's value (0..1) with the first ADeadZone of its travel read as 0, the rest stretched.
double ApplyPedalDeadZone(double AValue, double ADeadZone);

// How fast held keys move a control: seconds from 0 to its end (1 or -1); back toward 0 it
// moves twice as fast. 0: at once.
struct TKeyRampTimes {
  double Steering = 0.35, Throttle = 0.5, Braking = 0.25;
};
// AValue moved toward ATarget over ASeconds, at the rate ARiseTime gives (twice that rate
// while it moves toward 0).
float RampToward(float AValue, float ATarget, double ASeconds, double ARiseTime);

class TGameController {
public:
  using TNotifyEvent = TEvent<void(TGameController* Sender)>;
  // A device was opened (AName, with the profile it got: AProfile), went (AName empty), or
  // was found with no profile that matches it (AProfile empty).
  using TDeviceEvent =
      TEvent<void(TGameController* Sender, const std::string& AName, const std::string& AProfile)>;
  using TClock = std::chrono::steady_clock;

  // The keys come from AKeyboard, which must outlive the reader. SDL is not touched here.
  explicit TGameController(TKeyboard& AKeyboard);
  // Leaves SDL alone: neither the joystick nor the subsystem is closed.
  ~TGameController() = default;

  // The driver's profiles, tried before the built-in ones; before Init.
  void SetDriverProfiles(std::vector<TGameControllerSetting> AProfiles);
  // Starts SDL's joystick subsystem (events on: a move wakes the loop) and looks for a device.
  void Init();
  // Opens the first device that a profile matches; true when one is open afterwards.
  bool FindJoystick();
  // One poll at ANow: keys, device upkeep, axes, buttons.
  void ProcessEvents(TClock::time_point ANow = TClock::now());
  bool IsConnected() const { return FJoystick != nullptr; }
  // The last poll took the values from the arrow keys (held, or on their way back to 0).
  bool KeysDrive() const { return FKeysDrive; }
  void SetKeyRampTimes(const TKeyRampTimes& ATimes) { FKeyRampTimes = ATimes; }
  // The dead zone of a game pad's steering stick, a share of the axis.
  void SetStickDeadZone(double ADeadZone) { FStickDeadZone = ADeadZone; }
  // Shakes the open device at AStrength (0..1) for ADuration: its rumble motors, or where it
  // has none (most wheels) a vibration of its force feedback; 0 stops it. False when the
  // device can do neither.
  bool Rumble(double AStrength, std::chrono::milliseconds ADuration);
  // A wheel's centring spring at AStrength (0..1; 0 releases it), where its force feedback has
  // one. False when it has none.
  bool SetCentring(double AStrength);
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
  void SetOnDeviceChanged(TDeviceEvent AHandler) { FOnDeviceChanged = std::move(AHandler); }

private:
  // The name a profile is matched against: the device's, and for an Xbox-type game
  // controller also "XInput Controller", which is how such a pad is named where XInput exists.
  static std::string MatchName(int ADeviceIndex, const char* AName);
  // A name or GUID naming the profile in the notice.
  static std::string ProfileName(const TGameControllerSetting& ASetting);
  // The axes' values as the profile reads them.
  float SteeringOf(int32_t ARaw) const;
  float PedalOf(int32_t ARaw, int32_t AMin, int32_t AMax) const;
  void KeyPresses(TKey AKey);
  // The arrow keys' values at ANow; true when they drive.
  bool RampKeys(TClock::time_point ANow);
  void CloseJoystick();
  // The open device's force feedback, when it has one; effects made on first use.
  void OpenHaptic();
  void CloseHaptic();

  TKeyboard& FKeyboard;
  float FThrottle = 0, FBraking = 0, FSteering = 0;
  TNotifyEvent FOnGearDown, FOnGearUp;
  TSdlJoystickPtr FJoystick;
  TSdlHapticPtr FHaptic;   // the open device's force feedback, if it has any (closed first)
  int FSpringEffect = -1, FShakeEffect = -1;
  double FCentring = 0;
  int32_t FSelectedJoysticID = -1;
  std::vector<TGameControllerSetting> FSettings;
  const TGameControllerSetting* FSetting = nullptr;
  bool FStick = false;  // the device is a game pad: its steering is a stick
  std::vector<uint8_t> FButtonStates;
  TNotifyEvent FOnRedButton, FOnBlueButton, FOnCtrlRButton;
  TDeviceEvent FOnDeviceChanged;
  bool FReportJoysticks = true;
  static constexpr size_t MaxUnmatchedNoticed = 16;
  std::vector<std::string> FUnmatchedNoticed;  // devices without a profile, told once each
  bool FKeysDrive = false;
  TKeyRampTimes FKeyRampTimes;
  double FStickDeadZone = 0.08;
  float FKeySteering = 0, FKeyThrottle = 0, FKeyBraking = 0;
  std::optional<TClock::time_point> FKeysAt;  // when the key values were last moved
};

}  // namespace kva
