#include "input/ginput.h"

#include <gtest/gtest.h>

#include <optional>

#include "TestUtil.h"
#include "VirtualDevices.h"

using namespace kva;
using namespace kva::test;

namespace {

// A reader with its events counted.
struct TReader {
  TKeyboardState Keys;
  TGameController Controller{Keys};
  int GearUp = 0, GearDown = 0, Red = 0, Blue = 0, CtrlR = 0;
  TReader() {
    const auto Count = [this](int& ACounter) {
      return TGameController::TNotifyEvent([&ACounter](TGameController*) { ++ACounter; });
    };
    Controller.SetOnGearUp(Count(GearUp));
    Controller.SetOnGearDown(Count(GearDown));
    Controller.SetOnRedButton(Count(Red));
    Controller.SetOnBlueButton(Count(Blue));
    Controller.SetOnCtrlRButton(Count(CtrlR));
  }
  std::string ProfileName() const { return Controller.Setting() ? Controller.Setting()->FControllerName : ""; }
};

TEST(GameControllerTest, TheNormalisationFormulas) {
  struct TCase {
    const char* Name;
    float Value, Expected;
  };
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
  const TCase Cases[] = {
      {{{.Name = "Thrustmaster T300RS Racing wheel"}}, "Thrustmaster T300", 0},
      {{{.Name = "Logitech MOMO Racing USB"}}, "Logitech MOMO Racing USB", 0},
      {{{.Name = "Logitech MOMO Racing"}}, "Logitech MOMO Racing", 0},
      {{{.Name = "Generic X-Box pad", .Kind = TVirtualDevice::TDesc::TKind::XboxPad}}, "XInput Controller", 0},
      {{{.Name = "Wireless Controller", .Kind = TVirtualDevice::TDesc::TKind::PlayStationPad}}, "", -1},
      {{{.Name = "Some Stick"}, {.Name = "Thrustmaster T300RS"}, {.Name = "Logitech MOMO Racing"}}, "Thrustmaster T300", 1},
      {{{.Name = "thrustmaster t300"}}, "", -1},
  };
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
  for (int Poll = 0; Poll < 5; ++Poll) Reader.Controller.ProcessEvents();
  EXPECT_EQ(Count(Log.Text(), "Joystick: Found Stick Of No Profile\r\n"), 1u);
  EXPECT_FALSE(Reader.Controller.IsConnected());
}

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
  for (int Poll = 0; Poll < 10; ++Poll) Reader.Controller.ProcessEvents();
  EXPECT_EQ(Reader.GearUp, 1);
  Wheel.SetButton(1, false);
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
  Reader.Controller.ProcessEvents();
  EXPECT_FALSE(Reader.Controller.IsConnected());
}

TEST(GameControllerTest, TheKeyboard) {
  TSdlJoysticks Sdl;
  TVirtualDevice Wheel({.Name = "Thrustmaster T300RS", .Axes = 3});
  TReader Reader;
  Reader.Controller.Init();
  Wheel.SetAxis(0, 32767);  // the wheel turned fully right
  struct TCase {
    const char* Name;
    std::vector<TKey> Down;
    float Steering, Throttle, Braking;
  };
  const TCase Cases[] = {
      {"Up overrides the wheel", {TKey::Up}, 0, 1, 0},
      {"Left", {TKey::Left}, -1, 0, 0},
      {"Down and Right", {TKey::Down, TKey::Right}, 1, 0, 1},
      {"Left and Right cancel: the wheel is read", {TKey::Left, TKey::Right}, 1, 0.5f, 0},
  };
  Wheel.SetAxis(2, 0);
  Wheel.SetAxis(1, 30000);
  for (const TCase& Case : Cases) {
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
}

}  // namespace
