/*
 * Turns profile JSON into controller settings, and an SDL joystick's raw values into steering,
 * throttle and braking with gear and button events. Profiles given by the driver sit ahead of the
 * built-in ones in FSettings. FindJoystick opens the first device that a profile matches by name
 * or GUID and keeps a pointer to that profile in FSetting. Each ProcessEvents pass handles
 * keyboard presses and the ramped arrow keys first, and these take over while in use; after that
 * it polls the open joystick's axes and button edges. ProcessEvent applies SDL's joystick events
 * between passes. Rumble and SetCentring drive the device's rumble motors or its force feedback.
 */
#include "ginput.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "infra/LoggingThread.h"
#include "input/Rumble.h"
#include "platform/AnsiText.h"

namespace kva {

// Returns the first member whose key SameLetters finds equal to AKey, in the object's own order,
// or null when none does. Every profile field is looked up this way.
const nlohmann::json* ProfileMember(const nlohmann::json& AJson, std::string_view AKey) {
  for (const auto& [Key, Value] : AJson.items()) {
    if (SameLetters(Key, AKey)) return &Value;
  }
  return nullptr;
}

namespace {

// Each Read leaves AField as it was when the key is missing or holds the wrong JSON type, so the
// setting's defaults survive a partial profile.
void Read(const nlohmann::json& AJson, const char* AKey, std::string& AField) {
  if (const auto* Value = ProfileMember(AJson, AKey); Value && Value->is_string()) AField = Value->get<std::string>();
}

// Only integers are taken: 1.5 is ignored, and 5000000000 is clamped to 2147483647.
void Read(const nlohmann::json& AJson, const char* AKey, int32_t& AField) {
  if (const auto* Value = ProfileMember(AJson, AKey); Value && Value->is_number_integer()) {
    AField = static_cast<int32_t>(std::clamp<int64_t>(Value->get<int64_t>(), INT32_MIN, INT32_MAX));
  }
}

// Appends to AField rather than replacing it and skips items that are not integers, so [1, "x", 3]
// adds 1 and 3 after any entries already present.
void Read(const nlohmann::json& AJson, const char* AKey, std::vector<int32_t>& AField) {
  const auto* Value = ProfileMember(AJson, AKey);
  if (!Value || !Value->is_array()) return;
  for (const auto& Item : *Value) {
    if (Item.is_number_integer()) AField.push_back(static_cast<int32_t>(std::clamp<int64_t>(Item.get<int64_t>(), INT32_MIN, INT32_MAX)));
  }
}

// The built-in wheels share steering on axis 0 and the same buttons, and differ only in which axes
// carry brake and throttle. Their pedals run from 30000 when released to -30000 when pressed, so
// NormalisePedal reads them inverted.
nlohmann::json WheelProfile(const char* AName, int32_t ABrakingAxis, int32_t AThrottleAxis) {
  return nlohmann::ordered_json{{"controllerGUID", "4f046eb6000000000000504944564944"},
                                {"controllerName", AName},
                                {"steeringAxis", 0},
                                {"steeringMin", -32768},
                                {"steeringMax", 32767},
                                {"brakingAxis", ABrakingAxis},
                                {"brakingMin", 30000},
                                {"brakingMax", -30000},
                                {"ThrottleAxis", AThrottleAxis},
                                {"ThrottleMin", 30000},
                                {"ThrottleMax", -30000},
                                {"gearUpButton", 1},
                                {"gearDownButton", 0},
                                {"kersButton", 9},
                                {"redButtons", {9, 8, 3}},
                                {"blueButtons", {2, 4, 5}}};
}

}  // namespace

// A value that is not an object gives the default setting.
TGameControllerSetting TGameControllerSetting::FromJson(const nlohmann::json& AJson) {
  TGameControllerSetting Setting;
  if (!AJson.is_object()) return Setting;
  Read(AJson, "controllerGUID", Setting.FControllerGUID);
  Read(AJson, "controllerName", Setting.FControllerName);
  Read(AJson, "steeringAxis", Setting.FSteeringAxis);
  Read(AJson, "steeringMin", Setting.FSteeringMin);
  Read(AJson, "steeringMax", Setting.FSteeringMax);
  Read(AJson, "brakingAxis", Setting.FBrakingAxis);
  Read(AJson, "brakingMin", Setting.FBrakingMin);
  Read(AJson, "brakingMax", Setting.FBrakingMax);
  Read(AJson, "ThrottleAxis", Setting.FThrottleAxis);
  Read(AJson, "ThrottleMin", Setting.FThrottleMin);
  Read(AJson, "ThrottleMax", Setting.FThrottleMax);
  Read(AJson, "gearUpButton", Setting.FGearUpButton);
  Read(AJson, "gearDownButton", Setting.FGearDownButton);
  Read(AJson, "kersButton", Setting.FKersButton);
  Read(AJson, "redButtons", Setting.FRedButtons);
  Read(AJson, "blueButtons", Setting.FBlueButtons);
  // Unlike the other fields, any number is accepted here, fractions included, clamped to 0..50. A
  // file therefore never yields the negative value that makes SteeringOf fall back to the stick
  // dead zone.
  if (const auto* DeadZone = ProfileMember(AJson, "deadZonePercent"); DeadZone && DeadZone->is_number()) {
    Setting.FDeadZonePercent = std::clamp(DeadZone->get<double>(), 0.0, 50.0);
  }
  return Setting;
}

// Uses the same key spellings that FromJson reads, so written profiles load back through it.
nlohmann::ordered_json TGameControllerSetting::ToJson() const {
  nlohmann::ordered_json Json = {{"controllerGUID", FControllerGUID},  {"controllerName", FControllerName},
                                 {"steeringAxis", FSteeringAxis},      {"steeringMin", FSteeringMin},
                                 {"steeringMax", FSteeringMax},        {"brakingAxis", FBrakingAxis},
                                 {"brakingMin", FBrakingMin},          {"brakingMax", FBrakingMax},
                                 {"ThrottleAxis", FThrottleAxis},      {"ThrottleMin", FThrottleMin},
                                 {"ThrottleMax", FThrottleMax},        {"gearUpButton", FGearUpButton},
                                 {"gearDownButton", FGearDownButton},  {"kersButton", FKersButton},
                                 {"redButtons", FRedButtons},          {"blueButtons", FBlueButtons}};
  // An empty GUID is left out of the written profile, rather than written as an empty string.
  if (FControllerGUID.empty()) Json.erase("controllerGUID");
  // A negative dead zone is left out, so a profile without one is written without one.
  if (FDeadZonePercent >= 0) Json["deadZonePercent"] = FDeadZonePercent;
  return Json;
}

// Built on the first call and kept for the program's life; C++ makes this initialisation
// thread-safe. Name matching is by substring, so the longer of the two similar wheel names comes
// first; otherwise the shorter name would also match the longer one's device.
const std::vector<nlohmann::json>& BuiltInControllerProfiles() {
  static const std::vector<nlohmann::json> Profiles = {
      nlohmann::ordered_json{{"controllerGUID", "78696e70757401000000000000000000"},
                             {"controllerName", "XInput Controller"},
                             {"steeringAxis", 0},
                             {"steeringMin", -32768},
                             {"steeringMax", 32767},
                             {"brakingAxis", 2},
                             {"brakingMin", -30000},
                             {"brakingMax", 30000},
                             {"ThrottleAxis", 5},
                             {"ThrottleMin", -30000},
                             {"ThrottleMax", 30000},
                             {"gearUpButton", 0},
                             {"gearDownButton", 2},
                             {"kersButton", 0}},
      WheelProfile("Thrustmaster T300", 1, 2),
      WheelProfile("Logitech MOMO Racing USB", 2, 1),
      WheelProfile("Logitech MOMO Racing", 2, 1),
  };
  return Profiles;
}

// Maps AMin..AMax onto -1..1, and a min above the max inverts the axis. With -32768..32767, a raw
// -32768 gives -1 and 32767 gives 1. A raw 0 gives 65536/65535 - 1, about 0.00002. An empty range
// gives 0 rather than dividing by zero.
float NormaliseSteering(int32_t AValue, int32_t AMin, int32_t AMax) {
  if (AMax == AMin) return 0;
  // The product is formed in integers, as the profile's raw values are.
  const int64_t Twice = 2 * (static_cast<int64_t>(AValue) - AMin);
  // 64 bits are needed because 2 * (value - min) can exceed int32, for example with INT32_MAX less
  // INT32_MIN.
  return static_cast<float>(std::clamp(static_cast<double>(Twice) / (static_cast<double>(AMax) - AMin) - 1, -1.0, 1.0));
}

// 0 at AMin and 1 at AMax, clamped. For a pedal running from 30000 to -30000, a raw 0 gives
// -30000/-60000 = 0.5, and a raw 32767 clamps to 0.
float NormalisePedal(int32_t AValue, int32_t AMin, int32_t AMax) {
  if (AMax == AMin) return 0;
  return static_cast<float>(
      std::clamp((static_cast<double>(AValue) - AMin) / (static_cast<double>(AMax) - AMin), 0.0, 1.0));
}

// Zeroes the band |AValue| <= ADeadZone and stretches the rest so the output still reaches 1,
// keeping the sign. With a dead zone of 0.03, 0.515 becomes 0.485/0.97 = 0.5, and -0.02 becomes 0.
double ApplyDeadZone(double AValue, double ADeadZone) {
  const double Magnitude = std::abs(AValue);
  if (!(Magnitude > ADeadZone)) return 0;  // also NaN
  if (ADeadZone <= 0) return AValue;
  return std::copysign(std::min(1.0, (Magnitude - ADeadZone) / (1.0 - ADeadZone)), AValue);
}

// The one-sided form used for pedals: values at or below the dead zone, negatives included, give
// 0. With a dead zone of 0.1, 0.55 becomes 0.45/0.9 = 0.5.
double ApplyPedalDeadZone(double AValue, double ADeadZone) {
  if (!(AValue > ADeadZone)) return 0;  // also NaN
  if (ADeadZone <= 0) return AValue;
  return std::min(1.0, (AValue - ADeadZone) / (1.0 - ADeadZone));
}

// Moves away from 0 at 1/ARiseTime per second and back toward 0 at twice that rate, stopping at 0
// before crossing it. With ARiseTime 0.5, going from 1 toward -1 over 0.75 s takes 0.25 s to reach
// 0 at 4/s, then 0.5 s at 2/s to reach -1. A rise time of 0 or less jumps straight to the target.
float RampToward(float AValue, float ATarget, double ASeconds, double ARiseTime) {
  if (ARiseTime <= 0) return ATarget;
  double Value = AValue, Left = std::max(0.0, ASeconds);
  // At most two legs: back to 0 at the return rate, then out at the rise rate.
  while (Left > 0 && Value != ATarget) {
    const bool Returning = (Value > 0 && ATarget < Value) || (Value < 0 && ATarget > Value);
    const double Rate = (Returning ? 2.0 : 1.0) / ARiseTime;
    const double Stop = Returning && ATarget * Value < 0 ? 0.0 : ATarget;
    const double Need = std::abs(Stop - Value) / Rate;
    if (Need >= Left) {
      Value += (Stop > Value ? Rate : -Rate) * Left;
      break;
    }
    Value = Stop;
    Left -= Need;
  }
  return static_cast<float>(Value);
}

// Only the built-in profiles are loaded here; the driver's profiles come later through
// SetDriverProfiles.
TGameController::TGameController(TKeyboard& AKeyboard) : FKeyboard(AKeyboard) {
  for (const nlohmann::json& Profile : BuiltInControllerProfiles()) {
    FSettings.push_back(TGameControllerSetting::FromJson(Profile));
  }
}

// FSetting points into FSettings, which is about to be replaced, so the device is closed and the
// pointer dropped first. The next ProcessEvents then searches again with the driver's profiles
// placed ahead of the built-in ones.
void TGameController::SetDriverProfiles(std::vector<TGameControllerSetting> AProfiles) {
  Quit();
  FSetting = nullptr;
  for (const nlohmann::json& Profile : BuiltInControllerProfiles()) {
    AProfiles.push_back(TGameControllerSetting::FromJson(Profile));
  }
  FSettings = std::move(AProfiles);
}

void TGameController::Init() {
  SDL_Init(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER | SDL_INIT_HAPTIC);
  // A wheel's move wakes the UI loop as an event, which sends it on at once.
  SDL_JoystickEventState(SDL_ENABLE);
  // The selected index is forgotten before the search, which sets it again only on a match.
  FSelectedJoysticID = -1;
  FindJoystick();
}

// Pads that SDL types as Xbox 360 or Xbox One get the built-in pad profile's name appended, so
// that profile matches them by substring whatever the device calls itself.
std::string TGameController::MatchName(int ADeviceIndex, const char* AName) {
  std::string Name = AName ? AName : "";
  const SDL_GameControllerType Type = SDL_GameControllerTypeForIndex(ADeviceIndex);
  if (Type == SDL_CONTROLLER_TYPE_XBOX360 || Type == SDL_CONTROLLER_TYPE_XBOXONE) Name += " / XInput Controller";
  return Name;
}

// A profile without a name is shown by its GUID.
std::string TGameController::ProfileName(const TGameControllerSetting& ASetting) {
  return ASetting.FControllerName.empty() ? ASetting.FControllerGUID : ASetting.FControllerName;
}

// Devices are tried in SDL's index order and profiles in FSettings order; the first pair that
// opens wins. When the open fails, the remaining profiles are tried against the same device.
// Returns true only when a device was opened.
bool TGameController::FindJoystick() {
  bool Seen = false;
  const int Count = SDL_NumJoysticks();
  for (int Index = 0; Index < Count; ++Index) {
    Seen = true;
    const char* DeviceName = SDL_JoystickNameForIndex(Index);
    const std::string Name = DeviceName ? DeviceName : "";
    if (FReportJoysticks) Log("Joystick", "Found " + Name);
    const std::string Matched = MatchName(Index, DeviceName);
    // 32 hex digits plus the terminating zero.
    char Guid[33] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(Index), Guid, sizeof Guid);
    bool Profiled = false;
    for (const TGameControllerSetting& Setting : FSettings) {
      // The name is matched as a substring, letter case included; an empty profile name is skipped
      // because it would match every device.
      const bool NameMatches = !Setting.FControllerName.empty() && Matched.find(Setting.FControllerName) != std::string::npos;
      if (!NameMatches && !SameLetters(Setting.FControllerGUID, Guid)) continue;
      Profiled = true;
      Quit();  // a device open before, attached or not
      FJoystick.reset(SDL_JoystickOpen(Index));
      if (!FJoystick) continue;
      OpenHaptic();
      Log("Joystick", "Using joystick " + Name);
      FSelectedJoysticID = Index;
      // Stays valid until SetDriverProfiles replaces FSettings, and that call clears the pointer
      // first.
      FSetting = &Setting;
      // Devices known to SDL as game controllers get FStickDeadZone in SteeringOf when their
      // profile has no dead zone of its own.
      FStick = SDL_IsGameController(Index);
      // Button states restart at released, so a button held while the device opens counts as a
      // press on the first poll.
      FButtonStates.clear();
      FOnDeviceChanged(this, Name, ProfileName(Setting));
      return true;
    }
    // Pads are also read as game controllers (TXInputPads); any other device is told once.
    const bool Noticed = std::find(FUnmatchedNoticed.begin(), FUnmatchedNoticed.end(), Name) != FUnmatchedNoticed.end();
    // The notice list is bounded, so a stream of differently named devices cannot grow it past
    // MaxUnmatchedNoticed.
    if (!Profiled && !SDL_IsGameController(Index) && !Noticed && FUnmatchedNoticed.size() < MaxUnmatchedNoticed) {
      FUnmatchedNoticed.push_back(Name);
      FOnDeviceChanged(this, Name, "");
    }
  }
  // Unmatched devices are reported by the first search that sees any, not on every poll.
  if (Seen) FReportJoysticks = false;
  return false;
}

void TGameController::KeyPresses(TKey AKey) {
  // Each press counted since the last poll fires its handler once, so quick taps between polls are
  // not lost.
  for (int Presses = FKeyboard.TakePresses(AKey); Presses > 0; --Presses) {
    switch (AKey) {
      case TKey::W: FOnGearUp(this); break;
      case TKey::S: FOnGearDown(this); break;
      case TKey::R: (FKeyboard.IsDown(TKey::Ctrl) ? FOnCtrlRButton : FOnRedButton)(this); break;
      case TKey::B: FOnBlueButton(this); break;
      default: break;
    }
  }
}

// Seconds is the time since the previous call, and 0 on the first call, so the first call leaves
// the ramped values where they are. The result is true while any driving key is held or any ramped
// value has not yet returned to 0.
bool TGameController::RampKeys(TClock::time_point ANow) {
  const auto Held = [this](TKey AKey) { return FKeyboard.IsDown(AKey) ? 1.0f : 0.0f; };
  const float Steering = Held(TKey::Right) - Held(TKey::Left);
  const float Throttle = Held(TKey::Up), Braking = Held(TKey::Down);
  const double Seconds = FKeysAt ? std::chrono::duration<double>(ANow - *FKeysAt).count() : 0.0;
  FKeysAt = ANow;
  FKeySteering = RampToward(FKeySteering, Steering, Seconds, FKeyRampTimes.Steering);
  FKeyThrottle = RampToward(FKeyThrottle, Throttle, Seconds, FKeyRampTimes.Throttle);
  FKeyBraking = RampToward(FKeyBraking, Braking, Seconds, FKeyRampTimes.Braking);
  return Steering != 0 || Throttle != 0 || Braking != 0 || FKeySteering != 0 || FKeyThrottle != 0 ||
         FKeyBraking != 0;
}

void TGameController::CloseJoystick() {
  Quit();
  FOnDeviceChanged(this, "", "");
}

void TGameController::OpenHaptic() {
  if (SDL_JoystickIsHaptic(FJoystick.get()) == 1) FHaptic.reset(SDL_HapticOpenFromJoystick(FJoystick.get()));
}

void TGameController::CloseHaptic() {
  // Closing the device's force feedback ends its effects.
  FHaptic.reset();
  FSpringEffect = FShakeEffect = -1;
  FCentring = 0;
}

void TGameController::ProcessEvents(TClock::time_point ANow) {
  // The devices' state as of now, also where no event loop pumps SDL's events (the tests'); a
  // wheel plugged in (or back in) after start is found here.
  SDL_JoystickUpdate();

  KeyPresses(TKey::W);
  KeyPresses(TKey::S);
  KeyPresses(TKey::R);
  KeyPresses(TKey::B);
  // KeysDrove holds the previous poll's flag, and FKeysDrive takes this poll's.
  const bool KeysDrove = std::exchange(FKeysDrive, RampKeys(ANow));
  if (FKeysDrive || KeysDrove) {  // the last poll of the keys leaves the values at 0
    FThrottle = FKeyThrottle;
    FBraking = FKeyBraking;
    FSteering = FKeySteering;
  }
  // While the keys drive, the joystick is not read, so its axes cannot override them.
  if (FKeysDrive) return;

  // Searches only while no device is open. A detached device is closed and reported with empty
  // names, and the next pass searches again.
  if (!FJoystick) {
    FindJoystick();
  } else if (!SDL_JoystickGetAttached(FJoystick.get())) {
    CloseJoystick();
  }
  if (!FJoystick) return;

  // FSetting is set together with FJoystick in FindJoystick and cleared with it in
  // SetDriverProfiles, so it is non-null here.
  FSteering = SteeringOf(SDL_JoystickGetAxis(FJoystick.get(), FSetting->FSteeringAxis));
  FThrottle = PedalOf(SDL_JoystickGetAxis(FJoystick.get(), FSetting->FThrottleAxis), FSetting->FThrottleMin,
                      FSetting->FThrottleMax);
  FBraking =
      PedalOf(SDL_JoystickGetAxis(FJoystick.get(), FSetting->FBrakingAxis), FSetting->FBrakingMin, FSetting->FBrakingMax);

  // Only transitions from released to pressed fire handlers. Gear down is checked before gear up,
  // so a button set as both only shifts down; a button listed as both red and blue fires both, and
  // one listed twice fires twice.
  const int Buttons = std::max(0, SDL_JoystickNumButtons(FJoystick.get()));
  FButtonStates.resize(static_cast<size_t>(Buttons), 0);
  for (int Button = 0; Button < Buttons; ++Button) {
    const uint8_t Pressed = SDL_JoystickGetButton(FJoystick.get(), Button) ? 1 : 0;
    if (Pressed == FButtonStates[Button]) continue;
    FButtonStates[Button] = Pressed;
    if (!Pressed) continue;
    if (Button == FSetting->FGearDownButton) {
      FOnGearDown(this);
    } else if (Button == FSetting->FGearUpButton) {
      FOnGearUp(this);
    } else {
      for (const int32_t Red : FSetting->FRedButtons) {
        if (Red == Button) FOnRedButton(this);
      }
      for (const int32_t Blue : FSetting->FBlueButtons) {
        if (Blue == Button) FOnBlueButton(this);
      }
    }
  }
}

float TGameController::SteeringOf(int32_t ARaw) const {
  const float Steering = NormaliseSteering(ARaw, FSetting->FSteeringMin, FSetting->FSteeringMax);
  // The profile's percent becomes a fraction, for example 3 to 0.03.
  if (FSetting->FDeadZonePercent >= 0) return static_cast<float>(ApplyDeadZone(Steering, FSetting->FDeadZonePercent / 100));
  // Without a profile dead zone, game-controller sticks get FStickDeadZone and other devices none.
  return FStick ? static_cast<float>(ApplyDeadZone(Steering, FStickDeadZone)) : Steering;
}

float TGameController::PedalOf(int32_t ARaw, int32_t AMin, int32_t AMax) const {
  const float Pedal = NormalisePedal(ARaw, AMin, AMax);
  // Only a positive dead zone is applied; with 0 the pedal value passes through unchanged.
  return FSetting->FDeadZonePercent > 0 ? static_cast<float>(ApplyPedalDeadZone(Pedal, FSetting->FDeadZonePercent / 100))
                                        : Pedal;
}

bool TGameController::Rumble(double AStrength, std::chrono::milliseconds ADuration) {
  if (!FJoystick) return false;
  const TRumbleLevels Levels = RumbleLevels(AStrength, ADuration);
  // Rumble motors are tried first; force feedback is used only when SDL reports that the rumble
  // failed.
  if (SDL_JoystickRumble(FJoystick.get(), Levels.Low, Levels.High, Levels.Milliseconds) == 0) return true;
  // A wheel without rumble motors shakes by a quick sine of its force feedback.
  if (!FHaptic || (SDL_HapticQuery(FHaptic.get()) & SDL_HAPTIC_SINE) == 0) return false;
  // A strength of 0 stops the shake effect, and succeeds at once when none was ever created.
  if (Levels.Low == 0) return FShakeEffect < 0 || SDL_HapticStopEffect(FHaptic.get(), FShakeEffect) == 0;
  SDL_HapticEffect Effect;
  SDL_zero(Effect);
  Effect.type = SDL_HAPTIC_SINE;
  Effect.periodic.direction.type = SDL_HAPTIC_CARTESIAN;
  Effect.periodic.direction.dir[0] = 1;
  Effect.periodic.period = 40;  // ms: a buzz, not a pull
  // Halving keeps the magnitude within Sint16: full strength, 65535, gives 32767.
  Effect.periodic.magnitude = static_cast<Sint16>(Levels.Low / 2);
  Effect.periodic.length = Levels.Milliseconds;
  // The one effect is reused through updates. A failed update sets it to -1, so the next call
  // creates a new one.
  FShakeEffect = FShakeEffect < 0 ? SDL_HapticNewEffect(FHaptic.get(), &Effect)
                                  : (SDL_HapticUpdateEffect(FHaptic.get(), FShakeEffect, &Effect) == 0 ? FShakeEffect : -1);
  return FShakeEffect >= 0 && SDL_HapticRunEffect(FHaptic.get(), FShakeEffect, 1) == 0;
}

bool TGameController::SetCentring(double AStrength) {
  if (!FHaptic || (SDL_HapticQuery(FHaptic.get()) & SDL_HAPTIC_SPRING) == 0) return false;
  const double Strength = std::clamp(AStrength, 0.0, 1.0);
  // A wheel's motor is asked again only for a change a driver can feel.
  if (std::abs(Strength - FCentring) < 0.02 && FSpringEffect >= 0) return true;
  FCentring = Strength;
  if (Strength == 0) {
    if (FSpringEffect >= 0) SDL_HapticDestroyEffect(FHaptic.get(), FSpringEffect);  // stops it
    FSpringEffect = -1;
    return true;
  }
  SDL_HapticEffect Effect;
  SDL_zero(Effect);
  Effect.type = SDL_HAPTIC_SPRING;
  Effect.condition.length = SDL_HAPTIC_INFINITY;
  // A strength of 0.5 gives a coefficient of 16383, the same for both sides.
  const auto Coefficient = static_cast<Sint16>(Strength * 0x7FFF);
  Effect.condition.right_sat[0] = Effect.condition.left_sat[0] = 0xFFFF;
  Effect.condition.right_coeff[0] = Effect.condition.left_coeff[0] = Coefficient;
  const bool New = FSpringEffect < 0;
  if (New) {
    FSpringEffect = SDL_HapticNewEffect(FHaptic.get(), &Effect);
  } else if (SDL_HapticUpdateEffect(FHaptic.get(), FSpringEffect, &Effect) != 0) {
    return false;
  }
  // Only a newly created effect is started; updating one that is already running changes it in
  // place.
  return FSpringEffect >= 0 && (!New || SDL_HapticRunEffect(FHaptic.get(), FSpringEffect, 1) == 0);
}

void TGameController::Quit() {
  // Force feedback is opened from the joystick, so it is closed first.
  CloseHaptic();
  FJoystick.reset();
}

void TGameController::ProcessEvent(const SDL_Event& AEvent) {
  // SDL's axis and button events both begin with type, timestamp and which, so jaxis.which names
  // the device for either kind of event.
  const bool Ours = FSetting && FJoystick && AEvent.jaxis.which == SDL_JoystickInstanceID(FJoystick.get());
  switch (AEvent.type) {
    case SDL_JOYAXISMOTION:
      if (!Ours) return;
      if (AEvent.jaxis.axis == FSetting->FSteeringAxis) {
        FSteering = SteeringOf(AEvent.jaxis.value);
      } else if (AEvent.jaxis.axis == FSetting->FThrottleAxis) {
        FThrottle = PedalOf(AEvent.jaxis.value, FSetting->FThrottleMin, FSetting->FThrottleMax);
      } else if (AEvent.jaxis.axis == FSetting->FBrakingAxis) {
        FBraking = PedalOf(AEvent.jaxis.value, FSetting->FBrakingMin, FSetting->FBrakingMax);
      }
      break;
    case SDL_JOYBUTTONDOWN:
      if (!Ours) return;
      // SDL's button numbers are never negative, so a negative button in the profile never matches
      // here.
      if (AEvent.jbutton.button == FSetting->FGearUpButton) {
        FOnGearUp(this);
      } else if (AEvent.jbutton.button == FSetting->FGearDownButton) {
        FOnGearDown(this);
      }
      break;
    case SDL_JOYDEVICEADDED:
    case SDL_JOYDEVICEREMOVED:
      // Any device added or removed reruns the search, which can reopen the first device that a
      // profile matches. A removal that leaves the open device unmatched is handled by the detach
      // check in ProcessEvents.
      Init();
      break;
    default:
      break;
  }
}

}  // namespace kva
