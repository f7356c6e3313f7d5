#include "agent/CommandLoop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../input/VirtualDevices.h"
#include "platform/Controls.h"

using namespace kva;
using namespace kva::test;

namespace {

TEST(CommandPacketTest, NumbersAreWrittenInGeneralFormWithAPoint) {
  const std::pair<double, const char*> Cases[] = {
      {0, "0"},           {-0.0, "0"},       {1, "1"},        {-1, "-1"},
      {2, "2"},           {0.5, "0.5"},      {-0.25, "-0.25"}, {1.0 / 65535, "1.52590218966964e-05"},
      {1.0 / 3, "0.333333333333333"},        {1e-20, "1e-20"}, {0.1 + 0.2, "0.3"},
  };
  for (const auto& [Value, Text] : Cases) EXPECT_EQ(FormatCommandNumber(Value), Text) << Value;
  EXPECT_EQ(BuildCommandPacket(7, 1700000000123, 1, -0.25, 0.5, 0), R"({"p":7,"c":1700000000123,"g":1,"s":-0.25,"t":0.5,"b":0})");
}

class CommandLoopTest : public ::testing::Test {
protected:
  CommandLoopTest() {
    Controller.SetOnGearUp({&Loop, &TDrivingCommandLoop::DoOnGearUp});
    Controller.SetOnGearDown({&Loop, &TDrivingCommandLoop::DoOnGearDown});
  }

  nlohmann::json Expert() const { return nlohmann::json::parse(Loop.ExpertDriveCommand()); }
  // A pass with a session whose channel takes what it is given (or not).
  void PassWithSession(bool AAiDrives = false) {
    Loop.ProcessInput([this](const std::string& ACommand) {
      if (!ChannelOpen) return false;
      Sent.push_back(ACommand);
      return true;
    }, AAiDrives);
  }

  TSdlJoysticks Sdl;
  TKeyboardState Keys;
  TGameController Controller{Keys};
  TXInputPads Pads;
  TDrivingCommandLoop Loop{Pads, Controller};
  std::vector<std::string> Sent;
  bool ChannelOpen = true;
};

// A pad the wheel reader has no profile for: it drives through the pad pass alone.
const TVirtualDevice::TDesc PlayStationPad{.Name = "Wireless Controller", .Kind = TVirtualDevice::TDesc::TKind::PlayStationPad};

TEST_F(CommandLoopTest, PadsSteerBeyondOneAndShiftOncePerPress) {
  TVirtualDevice Pad(PlayStationPad);
  Loop.ProcessInput({}, false);  // the pad takes slot 0
  // A virtual pad's axes: 0 left X, 2 right X, 4 and 5 the triggers.
  Pad.SetAxis(0, 32767);
  Pad.SetAxis(2, 32767);
  Pad.SetAxis(5, 32767);
  Pad.SetAxis(4, -32768);
  Loop.ProcessInput({}, false);
  EXPECT_EQ(Expert()["s"], 2) << Loop.ExpertDriveCommand();
  EXPECT_EQ(Expert()["t"], 1);
  EXPECT_EQ(Expert()["b"], 0);
  TRangeBar TrackBar("TrackBarSteering", TRangeBar::TKind::TrackBar, 0, 96, 225, 19, -1, 1);
  TrackBar.SetValue(Loop.Steering());
  EXPECT_EQ(TrackBar.Value(), 1) << "the track bar shows its end";

  // The right shoulder held over many passes: one gear up. Three presses from neutral: drive.
  EXPECT_STREQ(Loop.GearLetter(), "N");
  for (int Press = 0; Press < 3; ++Press) {
    Pad.SetButton(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    for (int Pass = 0; Pass < 5; ++Pass) Loop.ProcessInput({}, false);
    EXPECT_EQ(Loop.Gear(), 1) << "press " << Press;
    Pad.SetButton(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, false);
    Loop.ProcessInput({}, false);
  }
  EXPECT_STREQ(Loop.GearLetter(), "D");
  for (int Press = 0; Press < 3; ++Press) {
    Pad.SetButton(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
    Loop.ProcessInput({}, false);
    Pad.SetButton(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, false);
    Loop.ProcessInput({}, false);
  }
  EXPECT_STREQ(Loop.GearLetter(), "R");
  EXPECT_EQ(Expert()["g"], -1);
}

TEST_F(CommandLoopTest, AConnectedWheelOverridesThePadsValuesButNotItsGearPresses) {
  TVirtualDevice Wheel({.Name = "Thrustmaster T300RS", .Axes = 3});  // first: the reader takes it
  TVirtualDevice Pad(PlayStationPad);
  Controller.Init();
  ASSERT_TRUE(Controller.IsConnected());
  Wheel.SetAxis(0, -32768);
  Wheel.SetAxis(1, 30000);
  Wheel.SetAxis(2, 30000);
  Loop.ProcessInput({}, false);  // the pad takes slot 0
  Pad.SetAxis(0, 20000);
  Pad.SetAxis(5, 32767);
  Pad.SetButton(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
  Loop.ProcessInput({}, false);
  EXPECT_EQ(Expert()["s"], -1);
  EXPECT_EQ(Expert()["t"], 0);
  EXPECT_EQ(Loop.Gear(), 1) << "the pad's press counts";
}

TEST_F(CommandLoopTest, PacketsAreNumberedInASessionAndSentWhenTheyChange) {
  // No session: the packet is rebuilt, its number stays, nothing is sent.
  Loop.ProcessInput({}, false);
  Loop.ProcessInput({}, false);
  EXPECT_EQ(Expert()["p"], 1);
  EXPECT_EQ(Loop.ControlPacketNo(), 0);

  // A session: the counter advances every pass and the packet goes out every pass.
  for (int Pass = 0; Pass < 3; ++Pass) PassWithSession();
  EXPECT_EQ(Loop.ControlPacketNo(), 3);
  ASSERT_EQ(Sent.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(Sent.back())["p"], 3);
  EXPECT_EQ(Loop.LastCommand(), Sent.back());

  // A channel not yet open takes nothing: the command is not taken as sent.
  ChannelOpen = false;
  PassWithSession();
  EXPECT_EQ(Sent.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(Loop.LastCommand())["p"], 3);
  ChannelOpen = true;

  // The AI drives: nothing until it has said something, though the counter advances; the same
  // text twice goes once.
  PassWithSession(true);
  EXPECT_EQ(Sent.size(), 3u);
  EXPECT_EQ(Loop.ControlPacketNo(), 5);
  std::string Ai = R"({"p":100,"c":1,"g":1,"s":0.1,"t":0.2,"b":0})";
  Loop.SetBridgeDrain([&](std::string& AAiCommand) {
    if (!Ai.empty()) AAiCommand = std::exchange(Ai, std::string());
  });
  PassWithSession(true);
  PassWithSession(true);
  Ai = R"({"p":100,"c":1,"g":1,"s":0.1,"t":0.2,"b":0})";
  PassWithSession(true);
  ASSERT_EQ(Sent.size(), 4u);
  EXPECT_EQ(Sent.back(), R"({"p":100,"c":1,"g":1,"s":0.1,"t":0.2,"b":0})");

  // A later session goes on counting.
  PassWithSession();
  EXPECT_EQ(nlohmann::json::parse(Sent.back())["p"], 9);
}

}  // namespace
