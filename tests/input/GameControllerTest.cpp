/*
 * Tests for reading a game controller through SDL, with the driver's profiles and a mapping
 * recorder that writes them. Each device test starts SDL with TSdlJoysticks, plugs in
 * TVirtualDevice objects that the test moves, then makes a TReader and calls Init followed by one
 * ProcessEvents per poll. Steering, throttle and braking are read back after each poll, and the
 * gear and button events are counted. The locals are declared in that order so that they are
 * destroyed in reverse: the reader goes first, then the devices, and SDL's subsystems last.
 */
#include "input/ginput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "TestUtil.h"
#include "input/ControllerProfiles.h"
#include "input/MappingRecorder.h"
#include "input/XInputPads.h"
#include "VirtualDevices.h"

using namespace kva;
using namespace kva::test;

namespace {

// A reader with its events counted.
struct TReader {
  // Declared before Controller, which is built with a reference to it; tests set keys here and the
  // controller reads them on its next poll.
  TKeyboardState Keys;
  TGameController Controller{Keys};
  int GearUp = 0, GearDown = 0, Red = 0, Blue = 0, CtrlR = 0;
  TReader() {
    // Builds a handler that adds one to the given counter each time the event fires; the counter
    // is a member of this TReader, so the handler is only valid while the reader lives.
    const auto Count = [this](int& ACounter) {
      return TGameController::TNotifyEvent([&ACounter](TGameController*) { ++ACounter; });
    };
    Controller.SetOnGearUp(Count(GearUp));
    Controller.SetOnGearDown(Count(GearDown));
    Controller.SetOnRedButton(Count(Red));
    Controller.SetOnBlueButton(Count(Blue));
    Controller.SetOnCtrlRButton(Count(CtrlR));
  }
  // An empty name means no profile is in use; the table test below uses it to mean "none opened".
  std::string ProfileName() const { return Controller.Setting() ? Controller.Setting()->FControllerName : ""; }
};

TEST(GameControllerTest, TheNormalisationFormulas) {
  struct TCase {
    const char* Name;
    float Value, Expected;
  };
  // The steering maps min..max linearly onto -1..1, so 0 on -32768..32767 gives (32768 / 65535) *
  // 2 - 1 = 1 / 65535, just off centre. A pedal maps its released value to 0 and its pressed value
  // to 1, in either direction: 0 on 30000..-30000 is 30000 / 60000 = 0.5. Values past either end
  // clamp, and a range with equal ends gives 0.
  const TCase Cases[] = {
      {"steering 0 is not quite straight", NormaliseSteering(0, -32768, 32767), 1.0f / 65535},
      {"steering full left", NormaliseSteering(-32768, -32768, 32767), -1},
      {"steering full right", NormaliseSteering(32767, -32768, 32767), 1},
      {"wheel pedal released", NormalisePedal(30000, 30000, -30000), 0},
      {"wheel pedal half way", NormalisePedal(0, 30000, -30000), 0.5f},
      {"wheel pedal pressed", NormalisePedal(-30000, 30000, -30000), 1},
      {"wheel pedal above its min clamps", NormalisePedal(32767, 30000, -30000), 0},
      {"wheel pedal below its max clamps", NormalisePedal(-32768, 30000, -30000), 1},
      {"trigger released clamps", NormalisePedal(-32768, -30000, 30000), 0},
      {"trigger pressed clamps", NormalisePedal(32767, -30000, 30000), 1},
      {"a profile without a range", NormalisePedal(5, 7, 7), 0},
  };
  for (const TCase& Case : Cases) EXPECT_FLOAT_EQ(Case.Value, Case.Expected) << Case.Name;
}

TEST(GameControllerTest, ProfilesAreReadFromJsonWithoutRegardToLetterCase) {
  // Keys match whatever their letter case, and steeringMax given as text is left at 0 rather than
  // failing the whole profile.
  const auto Setting = TGameControllerSetting::FromJson(
      {{"CONTROLLERNAME", "Pad"}, {"throttleaxis", 4}, {"ThrottleMin", -5}, {"redButtons", {1, 2}}, {"steeringMax", "x"}});
  EXPECT_EQ(Setting.FControllerName, "Pad");
  EXPECT_EQ(Setting.FThrottleAxis, 4);
  EXPECT_EQ(Setting.FThrottleMin, -5);
  EXPECT_EQ(Setting.FRedButtons, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(Setting.FSteeringMax, 0) << "a key of the wrong type is left at 0";
  EXPECT_TRUE(Setting.FBlueButtons.empty());

  TKeyboardState Keys;
  TGameController Controller(Keys);
  // The built-in profiles in the order the controller holds them: the XInput pad first and the
  // MOMO USB wheel third.
  ASSERT_EQ(Controller.Settings().size(), 4u);
  const auto& Xbox = Controller.Settings()[0];
  EXPECT_EQ(Xbox.FControllerName, "XInput Controller");
  EXPECT_EQ(Xbox.FBrakingAxis, 2);
  EXPECT_EQ(Xbox.FThrottleAxis, 5);
  EXPECT_EQ(Xbox.FGearDownButton, 2);
  EXPECT_TRUE(Xbox.FRedButtons.empty());
  const auto& Momo = Controller.Settings()[2];
  EXPECT_EQ(Momo.FControllerName, "Logitech MOMO Racing USB");
  EXPECT_EQ(Momo.FBrakingMin, 30000);
  EXPECT_EQ(Momo.FBrakingMax, -30000);
  EXPECT_EQ(Momo.FRedButtons, (std::vector<int32_t>{9, 8, 3}));
}

TEST(GameControllerTest, TheFirstDeviceWithAProfileIsUsedWithTheFirstProfileThatMatches) {
  struct TCase {
    std::vector<TVirtualDevice::TDesc> Devices;
    std::string Profile;  // empty: none opened
    int Index;
  };
  // The device name is matched case-sensitively, so the lower-case T300 name finds no profile. A
  // PlayStation pad gets no profile here, since TXInputPads reads such pads. With three devices,
  // the first one that has a profile is chosen (index 1), even though the third would match too.
  const TCase Cases[] = {
      {{{.Name = "Thrustmaster T300RS Racing wheel"}}, "Thrustmaster T300", 0},
      {{{.Name = "Logitech MOMO Racing USB"}}, "Logitech MOMO Racing USB", 0},
      {{{.Name = "Logitech MOMO Racing"}}, "Logitech MOMO Racing", 0},
      {{{.Name = "Generic X-Box pad", .Kind = TVirtualDevice::TDesc::TKind::XboxPad}}, "XInput Controller", 0},
      {{{.Name = "Wireless Controller", .Kind = TVirtualDevice::TDesc::TKind::PlayStationPad}}, "", -1},
      {{{.Name = "Some Stick"}, {.Name = "Thrustmaster T300RS"}, {.Name = "Logitech MOMO Racing"}}, "Thrustmaster T300", 1},
      {{{.Name = "thrustmaster t300"}}, "", -1},
  };
  // Each case gets its own SDL subsystems and devices, so joystick indices start again from 0.
  for (const TCase& Case : Cases) {
    TSdlJoysticks Sdl;
    std::vector<std::unique_ptr<TVirtualDevice>> Devices;
    for (const auto& Desc : Case.Devices) Devices.push_back(std::make_unique<TVirtualDevice>(Desc));
    TReader Reader;
    Reader.Controller.Init();
    EXPECT_EQ(Reader.ProfileName(), Case.Profile) << Case.Devices.front().Name;
    EXPECT_EQ(Reader.Controller.IsConnected(), !Case.Profile.empty());
    EXPECT_EQ(Reader.Controller.SelectedJoystickId(), Case.Index);
    Reader.Controller.Quit();
  }
}

TEST(GameControllerTest, AnUnmatchedDeviceIsLoggedOnce) {
  TSdlJoysticks Sdl;
  TLogCapture Log;
  TVirtualDevice Stick({.Name = "Stick Of No Profile"});
  TReader Reader;
  Reader.Controller.Init();
  // Five polls with the same unmatched device must log it once, not once per poll.
  for (int Poll = 0; Poll < 5; ++Poll) Reader.Controller.ProcessEvents();
  EXPECT_EQ(Count(Log.Text(), "Joystick: Found Stick Of No Profile\r\n"), 1u);
  EXPECT_FALSE(Reader.Controller.IsConnected());
}

// T300 mapping: axis 0 steering, 1 braking, 2 throttle. Steering 32767 gives 1, braking at its
// released 30000 gives 0, and throttle at 0 is half way between 30000 and -30000, giving 0.5.
TEST(GameControllerTest, AWheelsAxesAndButtons) {
  TSdlJoysticks Sdl;
  TLogCapture Log;
  TVirtualDevice Wheel({.Name = "Thrustmaster T300RS", .Axes = 3, .Buttons = 12});
  TReader Reader;
  Reader.Controller.Init();
  EXPECT_TRUE(Log.Contains("Joystick: Using joystick Thrustmaster T300RS"));
  // T300: steering 0, braking 1, throttle 2, both pedals from 30000 (released) to -30000.
  Wheel.SetAxis(0, 32767);
  Wheel.SetAxis(1, 30000);
  Wheel.SetAxis(2, 0);
  Reader.Controller.ProcessEvents();
  EXPECT_FLOAT_EQ(Reader.Controller.Steering(), 1);
  EXPECT_FLOAT_EQ(Reader.Controller.Braking(), 0);
  EXPECT_FLOAT_EQ(Reader.Controller.Throttle(), 0.5f);

  // A button held over many polls is one press; buttons 9 (also the boost button) count red,
  // 2 blue, 1 shifts up and 0 down.
  Wheel.SetButton(1, true);
  // An event fires on the poll that sees the button go down, not on every poll it stays down.
  for (int Poll = 0; Poll < 10; ++Poll) Reader.Controller.ProcessEvents();
  EXPECT_EQ(Reader.GearUp, 1);
  Wheel.SetButton(1, false);
  // This poll sees the release, so the next press counts as a second gear-up.
  Reader.Controller.ProcessEvents();
  Wheel.SetButton(1, true);
  Wheel.SetButton(0, true);
  Wheel.SetButton(9, true);
  Wheel.SetButton(2, true);
  for (int Poll = 0; Poll < 3; ++Poll) Reader.Controller.ProcessEvents();
  EXPECT_EQ(Reader.GearUp, 2);
  EXPECT_EQ(Reader.GearDown, 1);
  EXPECT_EQ(Reader.Red, 1);
  EXPECT_EQ(Reader.Blue, 1);
}

TEST(GameControllerTest, DevicesComeAndGoWithoutAnyCallFromOutside) {
  TSdlJoysticks Sdl;
  TReader Reader;
  Reader.Controller.Init();
  EXPECT_FALSE(Reader.Controller.IsConnected());
  {
    // Plugged in after start: found by a later poll.
    TVirtualDevice Wheel({.Name = "Logitech MOMO Racing", .Axes = 3});
    Wheel.SetAxis(0, -32768);
    Reader.Controller.ProcessEvents();
    EXPECT_TRUE(Reader.Controller.IsConnected());
    EXPECT_FLOAT_EQ(Reader.Controller.Steering(), -1) << "read in the poll that found it";
    // Unplugged: noticed by the first poll that sees it gone; the values stay as they were.
    Wheel.Unplug();
    Reader.Controller.ProcessEvents();
    EXPECT_FALSE(Reader.Controller.IsConnected());
    EXPECT_FLOAT_EQ(Reader.Controller.Steering(), -1);
    // Plugged back in.
    Wheel.Plug();
    Wheel.SetAxis(0, 32767);
    Reader.Controller.ProcessEvents();
    EXPECT_TRUE(Reader.Controller.IsConnected());
    EXPECT_FLOAT_EQ(Reader.Controller.Steering(), 1);
  }
  // The Wheel's destructor unplugged it at the end of the block, and this poll notices.
  Reader.Controller.ProcessEvents();
  EXPECT_FALSE(Reader.Controller.IsConnected());
}

TEST(GameControllerTest, TheKeyboard) {
  TSdlJoysticks Sdl;
  TVirtualDevice Wheel({.Name = "Thrustmaster T300RS", .Axes = 3});
  TReader Reader;
  // Ramp times of zero make each held key move its control to the end at once.
  Reader.Controller.SetKeyRampTimes({0, 0, 0});  // at once
  Reader.Controller.Init();
  Wheel.SetAxis(0, 32767);  // the wheel turned fully right
  struct TCase {
    const char* Name;
    std::vector<TKey> Down;
    float Steering, Throttle, Braking;
  };
  // Any arrow key held takes over all three controls, so "Up" gives steering 0 although the wheel
  // is full right. When Left and Right are both down they cancel, and the wheel is read: throttle
  // axis 2 at 0 gives 0.5, braking axis 1 at 30000 gives 0.
  const TCase Cases[] = {
      {"Up overrides the wheel", {TKey::Up}, 0, 1, 0},
      {"Left", {TKey::Left}, -1, 0, 0},
      {"Down and Right", {TKey::Down, TKey::Right}, 1, 0, 1},
      {"Left and Right cancel: the wheel is read", {TKey::Left, TKey::Right}, 1, 0.5f, 0},
  };
  Wheel.SetAxis(2, 0);
  Wheel.SetAxis(1, 30000);
  for (const TCase& Case : Cases) {
    // Every arrow key is released first, so each case sees only its own keys.
    for (const TKey Key : {TKey::Left, TKey::Right, TKey::Up, TKey::Down}) Reader.Keys.Set(Key, false);
    for (const TKey Key : Case.Down) Reader.Keys.Set(Key, true);
    Reader.Controller.ProcessEvents();
    EXPECT_FLOAT_EQ(Reader.Controller.Steering(), Case.Steering) << Case.Name;
    EXPECT_FLOAT_EQ(Reader.Controller.Throttle(), Case.Throttle) << Case.Name;
    EXPECT_FLOAT_EQ(Reader.Controller.Braking(), Case.Braking) << Case.Name;
  }

  // W held is one press; S shifts down; R with Ctrl is Ctrl+R, not red; B is blue.
  Reader.Keys.Set(TKey::W, true);
  for (int Poll = 0; Poll < 5; ++Poll) Reader.Controller.ProcessEvents();
  Reader.Keys.Set(TKey::W, false);
  Reader.Keys.Set(TKey::S, true);
  Reader.Keys.Set(TKey::Ctrl, true);
  Reader.Keys.Set(TKey::R, true);
  Reader.Keys.Set(TKey::B, true);
  Reader.Controller.ProcessEvents();
  EXPECT_EQ(Reader.GearUp, 1);
  EXPECT_EQ(Reader.GearDown, 1);
  EXPECT_EQ(Reader.CtrlR, 1);
  EXPECT_EQ(Reader.Red, 0);
  EXPECT_EQ(Reader.Blue, 1);

  // Pressed and released between two polls, twice: two shifts.
  for (int Press = 0; Press < 2; ++Press) {
    Reader.Keys.Set(TKey::W, true);
    Reader.Keys.Set(TKey::W, false);
  }
  Reader.Controller.ProcessEvents();
  EXPECT_EQ(Reader.GearUp, 3);
}

TEST(GameControllerTest, HeldKeysMoveTheControlsAtTheirRates) {
  TSdlJoysticks Sdl;
  TReader Reader;
  // Rise times in seconds from rest to full. Releasing returns at twice the rise rate: steering
  // rises at 2.5 per second and returns at 5 per second.
  Reader.Controller.SetKeyRampTimes({.Steering = 0.4, .Throttle = 0.5, .Braking = 0.2});
  Reader.Controller.Init();
  const auto Start = std::chrono::steady_clock::now();
  // Polls pass an explicit time, so the ramps depend only on these milliseconds and not on the
  // real clock.
  const auto Poll = [&](int AMilliseconds) { Reader.Controller.ProcessEvents(Start + std::chrono::milliseconds(AMilliseconds)); };
  struct TStep {
    int At;  // ms
    std::vector<TKey> Down;
    float Steering, Throttle, Braking;
  };
  // Traced: at 100 ms steering is 0.1 / 0.4 = 0.25 and throttle 0.1 / 0.5 = 0.2. At 650 ms
  // steering has fallen from 1 by 0.05 * 5 = 0.25 to 0.75, and braking has risen 0.05 / 0.2 to
  // 0.25. From 700 to 800 ms, Left moves steering 0.5 toward -1 at the return rate, reaching
  // exactly 0. From 800 to 900 ms it carries on past the centre at the rise rate, to -0.25.
  const TStep Steps[] = {
      {0, {}, 0, 0, 0},
      {0, {TKey::Right, TKey::Up}, 0, 0, 0},  // pressed now: nothing yet
      {100, {TKey::Right, TKey::Up}, 0.25f, 0.2f, 0},
      {400, {TKey::Right, TKey::Up}, 1, 0.8f, 0},
      {600, {TKey::Right, TKey::Up}, 1, 1, 0},  // at the ends, and no further
      {650, {TKey::Down}, 0.75f, 0.8f, 0.25f},  // released: back twice as fast
      {700, {TKey::Down}, 0.5f, 0.6f, 0.5f},
      {800, {TKey::Left, TKey::Down}, 0, 0.2f, 1},  // through the centre at the return rate
      {900, {TKey::Left}, -0.25f, 0, 0},
      {950, {}, 0, 0, 0},
  };
  for (const TStep& Step : Steps) {
    for (const TKey Key : {TKey::Left, TKey::Right, TKey::Up, TKey::Down}) Reader.Keys.Set(Key, false);
    for (const TKey Key : Step.Down) Reader.Keys.Set(Key, true);
    Poll(Step.At);
    EXPECT_NEAR(Reader.Controller.Steering(), Step.Steering, 1e-5) << Step.At << " ms";
    EXPECT_NEAR(Reader.Controller.Throttle(), Step.Throttle, 1e-5) << Step.At << " ms";
    EXPECT_NEAR(Reader.Controller.Braking(), Step.Braking, 1e-5) << Step.At << " ms";
  }
  // KeysDrive turns false once every key-driven control is back at rest.
  EXPECT_FALSE(Reader.Controller.KeysDrive()) << "all back at 0";
}

TEST(GameControllerTest, RampsAndDeadZones) {
  struct TRampCase {
    float Value, Target;
    double Seconds, RiseTime;
    float Expected;
  };
  // RampToward(value, target, seconds, riseTime). Going from 1 toward -1 for 0.3 s, it spends 0.2
  // s returning to the centre at 5 per second, then 0.1 s beyond at 2.5 per second, ending at
  // -0.25. A rise time of 0 jumps to the target. A time of 0 or less leaves the value as it was.
  const TRampCase Ramps[] = {
      {0, 1, 0.1, 0.4, 0.25f},   {0, -1, 0.1, 0.4, -0.25f}, {0.9f, 1, 1, 0.4, 1},     {1, 0, 0.1, 0.4, 0.5f},
      {1, -1, 0.3, 0.4, -0.25f},  // 0.2 s back to the centre, 0.1 s beyond
      {0.5f, 0.5f, 1, 0.4, 0.5f}, {0, 1, 0.1, 0, 1},        {0.3f, 0, 0, 0.4, 0.3f}, {0.3f, 1, -1, 0.4, 0.3f},
  };
  for (const TRampCase& Case : Ramps) {
    EXPECT_NEAR(RampToward(Case.Value, Case.Target, Case.Seconds, Case.RiseTime), Case.Expected, 1e-6)
        << Case.Value << " to " << Case.Target << " in " << Case.Seconds << " s";
  }
  // Inside the dead zone the value is 0, and outside it the rest is rescaled: (0.54 - 0.08) / (1 -
  // 0.08) = 0.5. Values past 1 clamp, so 1.5 gives 1.
  const std::pair<double, double> DeadZone[] = {{0, 0}, {0.08, 0}, {-0.0799, 0}, {0.54, 0.5}, {-1, -1}, {1.5, 1}};
  for (const auto& [Value, Expected] : DeadZone) EXPECT_NEAR(ApplyDeadZone(Value, 0.08), Expected, 1e-12) << Value;
  EXPECT_EQ(ApplyDeadZone(0.01, 0), 0.01) << "no dead zone";

  // A game pad read through its profile rests at 0; a wheel's small turn counts.
  TSdlJoysticks Sdl;
  TVirtualDevice Pad({.Name = "Generic X-Box pad", .Kind = TVirtualDevice::TDesc::TKind::XboxPad});
  TReader Reader;
  Reader.Controller.Init();
  ASSERT_EQ(Reader.ProfileName(), "XInput Controller");
  // 1500 out of 32767 falls inside the pad profile's dead zone, so the steering reads exactly 0.
  Pad.SetAxis(0, 1500);
  Reader.Controller.ProcessEvents();
  EXPECT_EQ(Reader.Controller.Steering(), 0);
  Pad.SetAxis(0, 32767);
  Reader.Controller.ProcessEvents();
  EXPECT_EQ(Reader.Controller.Steering(), 1);
}

TEST(GameControllerTest, DevicesThatComeAndGoAreReported) {
  TSdlJoysticks Sdl;
  TReader Reader;
  std::vector<std::string> Seen;
  // A device with a profile is reported with its profile name. An unplug is reported with an empty
  // name, which shows up in Seen as an empty string.
  Reader.Controller.SetOnDeviceChanged([&](TGameController*, const std::string& AName, const std::string& AProfile) {
    Seen.push_back(AName + (AProfile.empty() ? "" : " (" + AProfile + ")"));
  });
  TXInputPads Pads;
  // The PlayStation pad is not taken by TGameController; TXInputPads reports it through its own
  // event on Update.
  Pads.SetOnPadChanged([&](TXInputPads*, const std::string& AName) { Seen.push_back("pad " + AName); });
  Reader.Controller.Init();
  {
    TVirtualDevice Wheel({.Name = "Logitech MOMO Racing", .Axes = 3});
    TVirtualDevice Pad({.Name = "Wireless Controller", .Kind = TVirtualDevice::TDesc::TKind::PlayStationPad});
    Reader.Controller.ProcessEvents();
    Pads.Update();
    EXPECT_EQ(Seen, (std::vector<std::string>{"Logitech MOMO Racing (Logitech MOMO Racing)", "pad Wireless Controller"}));
  }
  Reader.Controller.ProcessEvents();
  Pads.Update();
  EXPECT_EQ(Seen, (std::vector<std::string>{"Logitech MOMO Racing (Logitech MOMO Racing)", "pad Wireless Controller", "",
                                            "pad "}));
  // A device no profile matches is told once, with no profile; pads are read as game pads.
  Seen.clear();
  TVirtualDevice Stick({.Name = "Stick Of No Profile"});
  // Three polls, one report: an unmatched device is told once, with an empty profile.
  for (int Poll = 0; Poll < 3; ++Poll) Reader.Controller.ProcessEvents();
  EXPECT_EQ(Seen, (std::vector<std::string>{"Stick Of No Profile"}));
}

// A profile of the driver's file, with AChange made to it.
std::string ProfileFile(const std::function<void(nlohmann::json&)>& AChange) {
  // Steering on axis 2 runs from 32767 down to -32768, so that axis is inverted. Throttle and
  // braking rise from -32768. Gears are on buttons 5 and 4, and the dead zone is 10 %.
  nlohmann::json Profile = {{"controllerName", "Kart Wheel"}, {"steeringAxis", 2},  {"steeringMin", 32767},
                            {"steeringMax", -32768},          {"ThrottleAxis", 0},  {"ThrottleMin", -32768},
                            {"ThrottleMax", 32767},           {"brakingAxis", 1},   {"brakingMin", -32768},
                            {"brakingMax", 32767},            {"gearUpButton", 5},  {"gearDownButton", 4},
                            {"deadZonePercent", 10}};
  AChange(Profile);
  // Written as a file holding a "profiles" list with this one profile.
  return nlohmann::json{{"profiles", {Profile}}}.dump();
}

TEST(ControllerProfilesTest, TheDriversFileIsTakenWholeOrNotAtAll) {
  const auto Keep = [](nlohmann::json&) {};
  // Without and With build the AChange functions that ProfileFile applies to its standard profile.
  const auto Without = [](const char* AKey) { return [AKey](nlohmann::json& A) { A.erase(AKey); }; };
  const auto With = [](const char* AKey, nlohmann::json AValue) {
    return [AKey, AValue](nlohmann::json& A) { A[AKey] = AValue; };
  };
  struct TCase {
    const char* Name;
    std::string Text;
    const char* Problem;  // empty: taken
  };
  // Each Problem is a piece of the expected message, matched with find; a case with an empty
  // Problem must be taken, with exactly one profile.
  const TCase Cases[] = {
      {"a whole profile", ProfileFile(Keep), ""},
      {"named by GUID alone", ProfileFile([](nlohmann::json& A) {
         A.erase("controllerName");
         A["controllerGUID"] = "0300000034120000cdab000000000000";
       }),
       ""},
      {"keys in other letter cases", ProfileFile([](nlohmann::json& A) {
         A["STEERINGAXIS"] = A["steeringAxis"];
         A.erase("steeringAxis");
       }),
       ""},
      {"without the optional keys", ProfileFile([](nlohmann::json& A) {
         for (const char* Key : {"gearUpButton", "gearDownButton", "deadZonePercent"}) A.erase(Key);
       }),
       ""},
      {"not JSON", "{\"profiles\": [", "controllers.json: not JSON; the built-in profiles are used"},
      {"an empty file", "", "not JSON"},
      {"no list", R"({"profile": []})", "no \"profiles\" list"},
      {"no device named", ProfileFile(Without("controllerName")), "profile 1 names no device"},
      {"a GUID that is none", ProfileFile(With("controllerGUID", "xbox")), "profile 1 controllerGUID must be 32 hex digits"},
      {"an axis missing", ProfileFile(Without("brakingAxis")), "profile 1 brakingAxis is missing"},
      {"an axis out of range", ProfileFile(With("ThrottleAxis", 300)), "ThrottleAxis must be a whole number from 0 to 255"},
      {"an axis that is text", ProfileFile(With("steeringAxis", "2")), "steeringAxis must be a whole number"},
      {"a range of nothing", ProfileFile(With("steeringMax", 32767)), "steeringMin and steeringMax are equal"},
      {"a raw value no device reports", ProfileFile(With("brakingMin", 40000)), "brakingMin must be a whole number"},
      {"a button out of range", ProfileFile(With("gearUpButton", -1)), "gearUpButton must be a whole number"},
      {"a button list with text", ProfileFile(With("redButtons", {1, "2"})), "redButtons must be a list"},
      {"a dead zone too wide", ProfileFile(With("deadZonePercent", 80)), "deadZonePercent must be a number from 0 to 50"},
      {"a profile that is no object", R"({"profiles": [3]})", "profile 1 is not an object"},
  };
  for (const TCase& Case : Cases) {
    const TControllerProfiles Profiles = ParseControllerProfiles(Case.Text);
    if (*Case.Problem == 0) {
      EXPECT_EQ(Profiles.Problem, "") << Case.Name;
      EXPECT_EQ(Profiles.Profiles.size(), 1u) << Case.Name;
    } else {
      EXPECT_NE(Profiles.Problem.find(Case.Problem), std::string::npos) << Case.Name << ": " << Profiles.Problem;
      // Any problem leaves no profiles at all, so the built-in ones are used instead.
      EXPECT_TRUE(Profiles.Profiles.empty()) << Case.Name;
    }
  }
  // A second, broken profile refuses the first too: the driver fixes the file, not half of it.
  const nlohmann::json Two = {{"profiles", {nlohmann::json::parse(ProfileFile(Keep))["profiles"][0], {{"x", 1}}}}};
  EXPECT_NE(ParseControllerProfiles(Two.dump()).Problem.find("profile 2 names no device"), std::string::npos);

  TTempDir Dir;
  // A file that does not exist is no problem, and its Problem text is empty.
  EXPECT_EQ(LoadControllerProfiles(Dir.File("controllers.json")).Problem, "") << "no file: nothing to say";
  // One byte over the size limit is refused whatever the content, even all spaces.
  WriteFileBytes(Dir.File("controllers.json"), std::string(MaxControllerProfilesBytes + 1, ' '));
  EXPECT_EQ(LoadControllerProfiles(Dir.File("controllers.json")).Problem,
            "controllers.json: larger than 1 MiB; the built-in profiles are used");
}

TEST(ControllerProfilesTest, ASavedProfileGoesFirstAndABrokenFileIsNeverOverwritten) {
  TTempDir Dir;
  const std::string File = Dir.File("config/controllers.json");
  const auto Profile = [](const char* AName, int32_t ASteeringAxis) {
    // Starts from the standard profile parsed from ProfileFile, then sets the name and steering
    // axis that Names checks.
    TGameControllerSetting Setting =
        ParseControllerProfiles(ProfileFile([](nlohmann::json&) {})).Profiles.front();
    Setting.FControllerName = AName;
    Setting.FSteeringAxis = ASteeringAxis;
    return Setting;
  };
  const auto Names = [&] {
    std::vector<std::string> Result;
    const TControllerProfiles Loaded = LoadControllerProfiles(File);
    EXPECT_EQ(Loaded.Problem, "");
    for (const auto& Setting : Loaded.Profiles) Result.push_back(Setting.FControllerName + ":" + std::to_string(Setting.FSteeringAxis));
    return Result;
  };
  SaveControllerProfile(File, Profile("Kart Wheel", 1));
  SaveControllerProfile(File, Profile("Pedal Box", 2));
  // The profile saved last is listed first.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Pedal Box:2", "Kart Wheel:1"}));
  // A name matching an existing one in any letter case replaces it. The replacement is saved at
  // the front, and the other profile stays.
  SaveControllerProfile(File, Profile("kart wheel", 3));
  EXPECT_EQ(Names(), (std::vector<std::string>{"kart wheel:3", "Pedal Box:2"})) << "recorded again: replaced";

  WriteFileBytes(File, "{\"profiles\": [ oops");
  // Saving over a file that does not parse throws, rather than writing over the driver's text.
  EXPECT_THROW(SaveControllerProfile(File, Profile("Kart Wheel", 1)), std::runtime_error);
  EXPECT_EQ(ReadFileBytes(File), "{\"profiles\": [ oops") << "the driver's text is left for the driver to mend";
}

TEST(ControllerProfilesTest, TheDriversProfileMapsTheDeviceBeforeTheBuiltInOnes) {
  TSdlJoysticks Sdl;
  struct TCase {
    const char* Name;
    TVirtualDevice::TDesc Device;
    std::function<void(nlohmann::json&)> Change;
    std::string Profile;  // the one the device gets
  };
  // With Profile set to "guid", the test writes the device's own GUID into the profile and renames
  // it so the name cannot match; it then checks the GUID of the setting in use rather than its
  // name. A driver's profile is tried before the built-in ones, so "Thrustmaster" wins over the
  // built-in T300 profile.
  const TCase Cases[] = {
      {"by name", {.Name = "Kart Wheel Pro"}, [](nlohmann::json&) {}, "Kart Wheel"},
      {"by GUID", {.Name = "Unnamed Device"}, [](nlohmann::json& A) { A["controllerName"] = "Not This One"; }, "guid"},
      {"before a built-in profile that matches too",
       {.Name = "Thrustmaster T300RS"},
       [](nlohmann::json& A) { A["controllerName"] = "Thrustmaster"; },
       "Thrustmaster"},
      {"the built-in profile where the driver's does not match",
       {.Name = "Thrustmaster T300RS"},
       [](nlohmann::json&) {},
       "Thrustmaster T300"},
  };
  for (const TCase& Case : Cases) {
    TVirtualDevice Device(Case.Device);
    const std::string Guid = Device.Guid();
    TReader Reader;
    TControllerProfiles Profiles = ParseControllerProfiles(ProfileFile([&](nlohmann::json& A) {
      Case.Change(A);
      if (Case.Profile == "guid") A["controllerGUID"] = Guid;
    }));
    ASSERT_EQ(Profiles.Problem, "") << Case.Name;
    // Driver profiles must be set before Init, which is when the device is matched.
    Reader.Controller.SetDriverProfiles(std::move(Profiles.Profiles));
    Reader.Controller.Init();
    ASSERT_TRUE(Reader.Controller.IsConnected()) << Case.Name;
    EXPECT_EQ(Case.Profile == "guid" ? Reader.Controller.Setting()->FControllerGUID : Reader.ProfileName(),
              Case.Profile == "guid" ? Guid : Case.Profile)
        << Case.Name;
    Reader.Controller.Quit();
  }

  // The mapping: steering on axis 2 inverted, throttle on 0 and braking on 1 from their low
  // ends, a dead zone of 10 % around each rest, gears on buttons 5 and 4.
  TVirtualDevice Wheel({.Name = "Kart Wheel", .Axes = 3, .Buttons = 8});
  TReader Reader;
  Reader.Controller.SetDriverProfiles(ParseControllerProfiles(ProfileFile([](nlohmann::json&) {})).Profiles);
  Reader.Controller.Init();
  struct TPose {
    int16_t Steering, Throttle, Braking;
    float ExpectedSteering, ExpectedThrottle, ExpectedBraking;
  };
  // Steering -32768 on the inverted axis gives +1. In the third pose, steering 1000 is about -0.03
  // and throttle 6000 above its low end is about 0.09, both inside 0.1, so both read 0. In the
  // fourth pose steering -16384 is about 0.5, which the dead zone rescales to (0.5 - 0.1) / 0.9 ≈
  // 0.444; throttle and braking at 0 are half way, giving the same value.
  const TPose Poses[] = {
      {-32768, -32768, -32768, 1, 0, 0},           // full left on an inverted axis: right
      {32767, 32767, -32768, -1, 1, 0},            // the other end; throttle pressed
      {1000, -32768 + 6000, 32767, 0, 0, 1},       // inside the dead zones
      {-16384, 0, 0, 0.5f / 0.9f - 0.1f / 0.9f, (0.5f - 0.1f) / 0.9f, (0.5f - 0.1f) / 0.9f},
  };
  for (const TPose& Pose : Poses) {
    Wheel.SetAxis(2, Pose.Steering);
    Wheel.SetAxis(0, Pose.Throttle);
    Wheel.SetAxis(1, Pose.Braking);
    Reader.Controller.ProcessEvents();
    EXPECT_NEAR(Reader.Controller.Steering(), Pose.ExpectedSteering, 1e-3) << Pose.Steering;
    EXPECT_NEAR(Reader.Controller.Throttle(), Pose.ExpectedThrottle, 1e-3) << Pose.Throttle;
    EXPECT_NEAR(Reader.Controller.Braking(), Pose.ExpectedBraking, 1e-3) << Pose.Braking;
  }
  Wheel.SetButton(5, true);
  Reader.Controller.ProcessEvents();
  Wheel.SetButton(4, true);
  Reader.Controller.ProcessEvents();
  EXPECT_EQ(Reader.GearUp, 1);
  EXPECT_EQ(Reader.GearDown, 1);
}

TEST(GameControllerTest, RumbleReachesTheDeviceAndStops) {
  TSdlJoysticks Sdl;
  TVirtualDevice Wheel({.Name = "Thrustmaster T300RS"});
  TReader Reader;
  // Before Init no device is open, so Rumble returns false.
  EXPECT_FALSE(Reader.Controller.Rumble(1, std::chrono::milliseconds(100))) << "no device yet";
  Reader.Controller.Init();
  // A strength of 0.5 is sent to both motors as 32767, and a strength of 0 stops them.
  EXPECT_TRUE(Reader.Controller.Rumble(0.5, std::chrono::seconds(5)));
  EXPECT_EQ(Wheel.Rumble(), (std::pair<Uint16, Uint16>{32767, 32767}));
  EXPECT_TRUE(Reader.Controller.Rumble(0, std::chrono::seconds(5)));
  EXPECT_EQ(Wheel.Rumble(), (std::pair<Uint16, Uint16>{0, 0}));
  EXPECT_FALSE(Reader.Controller.SetCentring(0.5)) << "a device without force feedback has no spring";

  // A pad read as a game controller shakes too, and stops by itself when its time is up.
  TVirtualDevice Pad({.Name = "Wireless Controller", .Kind = TVirtualDevice::TDesc::TKind::PlayStationPad});
  TXInputPads Pads;
  Pads.Update();
  // TXInputPads scales a strength of 1 to 65535. The stop comes from SDL once the 50 ms run out,
  // which is why the wait calls SDL_JoystickUpdate on each try, for up to 2 s.
  Pads.Rumble(1, std::chrono::milliseconds(50));
  EXPECT_EQ(Pad.Rumble(), (std::pair<Uint16, Uint16>{65535, 65535}));
  EXPECT_TRUE(WaitUntil([&] {
    SDL_JoystickUpdate();
    return Pad.Rumble() == std::pair<Uint16, Uint16>{0, 0};
  }, std::chrono::seconds(2)));
}

// The set-up's recording, a step at a time, from a wheel's axes (steering 0, a throttle on 2
// and a brake on 3 that rest high, and an axis 1 that drifts) and buttons.
TEST(MappingRecorderTest, EachStepTakesTheAxisMovedFurthest) {
  using TStep = TMappingRecorder::TStep;
  // Start takes these as rest values: steering at 0 and the two pedals at 32767.
  std::vector<int16_t> Axes = {0, 0, 32767, 32767};
  std::vector<bool> Buttons(8, false);
  TMappingRecorder Recorder;
  Recorder.Start(Axes, Buttons);
  const auto Move = [&](size_t AAxis, int16_t AValue) {
    Axes[AAxis] = AValue;
    Recorder.Sample(Axes, Buttons);
  };
  const auto Press = [&](size_t AButton, bool ADown) {
    Buttons[AButton] = ADown;
    Recorder.Sample(Axes, Buttons);
  };
  // Next moves on only when the step's axis or button has been recorded. When it does not, Problem
  // says why.
  EXPECT_FALSE(Recorder.Next()) << "nothing moved";
  EXPECT_EQ(Recorder.Problem(), "nothing moved far enough yet: move it all the way");
  // Axis 1 moves 9000 and axis 0 moves 20000; neither is enough for a step.
  Move(1, 9000);  // a drift is no turn
  Move(0, -20000);
  EXPECT_FALSE(Recorder.Next()) << "not far enough";
  Move(0, -32000);
  // The recorder keeps the furthest value reached, so the steering minimum is recorded as -32000,
  // not -31000.
  Move(0, -31000);  // eased back a little before Next: the furthest counts
  EXPECT_EQ(Recorder.Leading(), 0);
  ASSERT_TRUE(Recorder.Next());
  // Step is now the one that follows the first (left) turn.
  EXPECT_EQ(Recorder.Step(), TStep::SteerRight);
  // Axis 1 moves further, but the right turn is looked for on the steering axis already chosen,
  // and 31500 becomes the steering maximum.
  Move(1, -20000);  // another axis moving further does not count for the right
  Move(0, 31500);
  EXPECT_EQ(Recorder.Leading(), 0);
  ASSERT_TRUE(Recorder.Next());
  // The wheel let go as the throttle goes down: the steering axis moves most but is taken.
  Move(0, 0);
  Move(2, -32768);
  // Axis 0 moves 31500 back to 0, further than any other, but it is already the steering axis, so
  // axis 2 leads.
  EXPECT_EQ(Recorder.Leading(), 2);
  ASSERT_TRUE(Recorder.Next());
  // Axis 2 going back to 32767 does not count for the brake: axis 3 is recorded, from its rest at
  // 32767 to -30000.
  Move(2, 32767);
  Move(3, -30000);
  ASSERT_TRUE(Recorder.Next());
  EXPECT_FALSE(Recorder.Next()) << "no button yet";
  EXPECT_EQ(Recorder.Problem(), "no button pressed yet");
  Press(5, true);
  // Button 6 pressed after button 5 does not replace it; 5 becomes gear up.
  Press(6, true);  // the first press counts
  ASSERT_TRUE(Recorder.Next());
  Press(6, false);
  Press(5, false);
  Press(5, true);
  // A button already given to gear up is refused for gear down until another is pressed.
  EXPECT_FALSE(Recorder.Next()) << "the gear-up button again";
  EXPECT_EQ(Recorder.Problem(), "that button shifts up: press another");
  Press(5, false);
  Press(4, true);
  ASSERT_TRUE(Recorder.Next());
  EXPECT_EQ(Recorder.Step(), TStep::Done);

  const TGameControllerSetting Setting = Recorder.Result("Kart Wheel", "0300000034120000cdab000000000000");
  EXPECT_EQ(Setting.FControllerName, "Kart Wheel");
  EXPECT_EQ(Setting.FSteeringAxis, 0);
  EXPECT_EQ(Setting.FSteeringMin, -32000);
  EXPECT_EQ(Setting.FSteeringMax, 31500);
  EXPECT_EQ(Setting.FThrottleAxis, 2);
  EXPECT_EQ(Setting.FThrottleMin, 32767) << "where it rested";
  EXPECT_EQ(Setting.FThrottleMax, -32768);
  EXPECT_EQ(Setting.FBrakingAxis, 3);
  EXPECT_EQ(Setting.FBrakingMin, 32767);
  EXPECT_EQ(Setting.FBrakingMax, -30000);
  EXPECT_EQ(Setting.FGearUpButton, 5);
  EXPECT_EQ(Setting.FGearDownButton, 4);
  // What it recorded is a profile the driver's file takes.
  const TControllerProfiles Saved =
      ParseControllerProfiles(nlohmann::json{{"profiles", {Setting.ToJson()}}}.dump());
  ASSERT_EQ(Saved.Problem, "");
  EXPECT_EQ(Saved.Profiles.front().FBrakingMax, -30000);
}

}  // namespace
