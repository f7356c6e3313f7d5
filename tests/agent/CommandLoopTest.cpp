#include "agent/CommandLoop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TestUtil.h"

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
    // The passes' clock moves only when a test moves it.
    Loop.SetClock([this] { return Now; });
    Loop.SetBridgeDrain([this](std::string& AAiCommand) {
      if (AiText.empty()) return false;
      AAiCommand = std::exchange(AiText, std::string());
      return true;
    });
  }

  nlohmann::json Expert() const { return nlohmann::json::parse(Loop.ExpertDriveCommand()); }
  // A pass with a session whose channel takes what it is given (or not).
  void PassWithSession(bool AAiDrives = false, bool AVideoStalled = false) {
    Loop.ProcessInput([this](const std::string& ACommand, bool AFromAi) {
      if (!ChannelOpen) return false;
      Sent.push_back(ACommand);
      FromAi.push_back(AFromAi);
      return true;
    }, AAiDrives, AVideoStalled);
  }
  nlohmann::json LastSent() const { return nlohmann::json::parse(Sent.back()); }
  // The AI program says ACommand before the next pass.
  void AiSays(std::string ACommand) { AiText = std::move(ACommand); }

  TSdlJoysticks Sdl;
  TKeyboardState Keys;
  TGameController Controller{Keys};
  TXInputPads Pads;
  TDrivingCommandLoop Loop{Pads, Controller};
  std::vector<std::string> Sent;
  std::vector<bool> FromAi;
  bool ChannelOpen = true;
  std::string AiText;
  std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::now();
};

// A pad the wheel reader has no profile for: it drives through the pad pass alone.
const TVirtualDevice::TDesc PlayStationPad{.Name = "Wireless Controller", .Kind = TVirtualDevice::TDesc::TKind::PlayStationPad};

TEST_F(CommandLoopTest, PadsSteerWithinRangeAndShiftOncePerPress) {
  TVirtualDevice Pad(PlayStationPad);
  Loop.ProcessInput({}, false);  // the pad takes slot 0
  // A virtual pad's axes: 0 left X, 2 right X, 4 and 5 the triggers.
  Pad.SetAxis(0, 32767);
  Pad.SetAxis(2, 32767);
  Pad.SetAxis(5, 32767);
  Pad.SetAxis(4, -32768);
  Loop.ProcessInput({}, false);
  EXPECT_EQ(Expert()["s"], 1) << "two sticks fully right are full lock, not beyond: " << Loop.ExpertDriveCommand();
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
  AiSays(R"({"p":100,"c":1,"g":1,"s":0.1,"t":0.2,"b":0})");
  PassWithSession(true);
  PassWithSession(true);
  AiSays(R"({"p":100,"c":1,"g":1,"s":0.1,"t":0.2,"b":0})");
  PassWithSession(true);
  ASSERT_EQ(Sent.size(), 4u);
  EXPECT_EQ(Sent.back(), R"({"p":100,"c":1,"g":1,"s":0.1,"t":0.2,"b":0})");

  // A later session goes on counting, from the AI program's number (two passes since).
  PassWithSession();
  EXPECT_EQ(nlohmann::json::parse(Sent.back())["p"], 103);
}

TEST_F(CommandLoopTest, EverySourceSendsWithinTheRanges) {
  // Each source pushed beyond its ends, and at rest: what the packet says.
  TVirtualDevice Pad(PlayStationPad);
  Loop.ProcessInput({}, false);  // the pad takes slot 0
  struct TCase {
    const char* Name;
    int16_t LeftX, RightX;
    double Steering;
  };
  const TCase Cases[] = {
      {"both sticks fully right", 32767, 32767, 1},
      {"both sticks fully left", -32768, -32768, -1},
      {"a stick resting off its centre", 1500, 0, 0},
      {"both sticks resting off their centres", -2600, 2600, 0},
      {"a stick at the dead zone's edge", 2621, 0, 0},
      {"half way: the rest of the axis stretched over 0..1", 16384, 0, (16384 / 32767.0 - 0.08) / 0.92},
  };
  for (const TCase& Case : Cases) {
    Pad.SetAxis(0, Case.LeftX);
    Pad.SetAxis(2, Case.RightX);
    Loop.ProcessInput({}, false);
    EXPECT_NEAR(Expert()["s"].get<double>(), Case.Steering, 1e-12) << Case.Name;
    EXPECT_NEAR(Loop.Steering(), Case.Steering, 1e-6) << Case.Name;
  }

  // A wheel has no dead zone: a small turn is a small turn.
  TVirtualDevice Wheel({.Name = "Thrustmaster T300RS", .Axes = 3});
  Controller.Init();
  Wheel.SetAxis(0, 1500);
  Wheel.SetAxis(1, 30000);
  Wheel.SetAxis(2, 30000);
  Loop.ProcessInput({}, false);
  EXPECT_NEAR(Expert()["s"].get<double>(), NormaliseSteering(1500, -32768, 32767), 1e-6);
  Controller.Quit();

  // The AI program's numbers are clamped into the same ranges.
  AiSays(R"({"p":5,"c":6,"g":-1,"s":-7.5,"t":1e300,"b":-0.5})");
  PassWithSession(true);
  EXPECT_EQ(Sent.back(), R"({"p":5,"c":6,"g":-1,"s":-1,"t":1,"b":0})");
  EXPECT_TRUE(FromAi.back());
}

TEST(AiCommandTest, WhatAnAiProgramMaySend) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Sent;  // empty: refused
    std::string Why;
  };
  const std::string Deep = std::string(100000, '[') + std::string(100000, ']');
  const TCase Cases[] = {
      {"a packet like the agent's", R"({"p":7,"c":1700000000123,"g":1,"s":-0.25,"t":0.5,"b":0})",
       R"({"p":7,"c":1700000000123,"g":1,"s":-0.25,"t":0.5,"b":0})"},
      {"spaces, another order, other members dropped",
       R"( { "b" : 0.0, "extra": {"x":[1,2]}, "t": 0.5, "s": 0.1, "g": 0, "c": 2, "p": 1 } )",
       R"({"p":1,"c":2,"g":0,"s":0.1,"t":0.5,"b":0})"},
      {"out of range", R"({"p":1,"c":2,"g":1,"s":2,"t":-1,"b":1.5})", R"({"p":1,"c":2,"g":1,"s":1,"t":0,"b":1})"},
      {"beyond a double", R"({"p":1,"c":2,"g":1,"s":-1e400,"t":1,"b":0})", "", "not JSON"},
      {"no packet number or time: the agent's", R"({"g":1,"s":0,"t":1,"b":0})", R"({"p":41,"c":99,"g":1,"s":0,"t":1,"b":0})"},
      {"a gear written with a point", R"({"p":1,"c":2,"g":-1.0,"s":0,"t":0,"b":0})", R"({"p":1,"c":2,"g":-1,"s":0,"t":0,"b":0})"},
      {"steering missing", R"({"p":1,"c":2,"g":1,"t":1,"b":0})", "", "\"s\" is missing"},
      {"braking missing", R"({"p":1,"c":2,"g":1,"s":0,"t":1})", "", "\"b\" is missing"},
      {"throttle as text", R"({"p":1,"c":2,"g":1,"s":0,"t":"1","b":0})", "", "\"t\" is not a number"},
      {"steering as null", R"({"p":1,"c":2,"g":1,"s":null,"t":1,"b":0})", "", "\"s\" is not a number"},
      {"gear 2", R"({"p":1,"c":2,"g":2,"s":0,"t":1,"b":0})", "", "\"g\" is not -1, 0 or 1"},
      {"gear 0.5", R"({"p":1,"c":2,"g":0.5,"s":0,"t":1,"b":0})", "", "\"g\" is not -1, 0 or 1"},
      {"gear as text", R"({"p":1,"c":2,"g":"D","s":0,"t":1,"b":0})", "", "\"g\" is not a number"},
      {"packet number with a point", R"({"p":1.5,"c":2,"g":1,"s":0,"t":1,"b":0})", "", "\"p\" is not an integer"},
      {"time beyond 64 bits", R"({"p":1,"c":18446744073709551615,"g":1,"s":0,"t":1,"b":0})", "",
       "\"c\" is not an integer"},
      {"an array", R"([1,2,3])", "", "not a JSON object"},
      {"a number", "0.5", "", "not a JSON object"},
      {"not JSON", "steer left", "", "not JSON"},
      {"cut short", R"({"p":1,"c":2,"g":1,"s":0,"t":1,)", "", "not JSON"},
      {"empty", "", "", "not JSON"},
      {"nested deep", Deep, "", "not JSON"},
      {"nested deep inside a member", R"({"p":1,"c":2,"g":1,"s":0,"t":1,"b":0,"x":)" + Deep + "}", "", "not JSON"},
      {"huge but whole", R"({"p":1,"c":2,"g":1,"s":0,"t":1,"b":0,"x":")" + std::string(60000, 'x') + "\"}",
       R"({"p":1,"c":2,"g":1,"s":0,"t":1,"b":0})"},
  };
  for (const TCase& Case : Cases) {
    std::string Why;
    const auto Command = ReadAiCommand(Case.Text, 41, 99, Why);
    EXPECT_EQ(Command ? Command->Text() : "", Case.Sent) << Case.Name;
    EXPECT_EQ(Why, Case.Why) << Case.Name;
  }
}

TEST_F(CommandLoopTest, ARefusedAiCommandIsNotSentAndIsLoggedOnceASecond) {
  TLogCapture Log;
  AiSays(R"({"p":1,"c":2,"g":1,"s":0.5,"t":1,"b":0})");
  PassWithSession(true);
  ASSERT_EQ(Sent.size(), 1u);
  for (int Pass = 0; Pass < 5; ++Pass) {
    AiSays(R"({"p":2,"c":3,"g":1,"s":"left","t":1,"b":0})");
    PassWithSession(true);
  }
  EXPECT_EQ(Sent.size(), 1u) << "the car keeps what it got before";
  EXPECT_EQ(Loop.RefusedAiCommands(), 5u);
  Now += std::chrono::seconds(1);
  AiSays("nonsense");
  PassWithSession(true);
  ASSERT_TRUE(WaitUntil([&] { return Log.Contains("nonsense") || Count(Log.Text(), "Refused") >= 2; }));
  const std::string Text = Log.Text();
  EXPECT_EQ(Count(Text, "ZMQ: Refused an AI command: \"s\" is not a number\r\n"), 1u) << Text;
  EXPECT_EQ(Count(Text, "ZMQ: Refused an AI command: not JSON (and 4 more since the last report)\r\n"), 1u) << Text;
}

TEST_F(CommandLoopTest, TheCarIsHeldWhileTheAiIsSilentOrThePictureStalls) {
  using namespace std::chrono_literals;
  TVirtualDevice Pad(PlayStationPad);
  Pad.SetAxis(4, -32768);  // both triggers released
  Pad.SetAxis(5, -32768);
  Loop.ProcessInput({}, false);  // the pad takes slot 0
  const auto Hold = [](const nlohmann::json& APacket, int AGear, double ASteering) {
    return APacket["g"] == AGear && APacket["s"] == ASteering && APacket["t"] == 0 && APacket["b"] == 1;
  };

  // The AI program drives, then falls silent: after its silence, the hold, once a pass, with
  // the gear and steering it last sent; the strip shows the hold.
  AiSays(R"({"p":1,"c":2,"g":1,"s":-0.5,"t":0.8,"b":0})");
  PassWithSession(true);
  Now += 299ms;
  PassWithSession(true);
  EXPECT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Loop.HoldText(), "");
  Now += 1ms;
  PassWithSession(true);
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_TRUE(Hold(LastSent(), 1, -0.5)) << Sent.back();
  EXPECT_FALSE(FromAi.back()) << "the agent's own packet";
  EXPECT_EQ(LastSent()["p"], Loop.ControlPacketNo());
  EXPECT_EQ(Loop.HoldText(), "AI silent: car held");
  EXPECT_EQ(Loop.Shown().Braking, 1);
  EXPECT_EQ(Loop.Shown().Gear, 1);
  PassWithSession(true);
  EXPECT_EQ(Sent.size(), 3u) << "a hold packet every pass";
  // The AI program speaks again: it drives at once, numbered above the hold.
  AiSays(R"({"p":2,"c":3,"g":1,"s":0.25,"t":0.5,"b":0})");
  PassWithSession(true);
  EXPECT_EQ(Sent.back(), R"({"p":5,"c":3,"g":1,"s":0.25,"t":0.5,"b":0})");
  EXPECT_EQ(Loop.HoldText(), "");

  // The driver's brake beyond 0.2 wins over the AI program while it is held.
  Pad.SetAxis(4, 0);  // the left trigger half way
  PassWithSession(true);
  EXPECT_FALSE(FromAi.back());
  EXPECT_NEAR(LastSent()["b"].get<double>(), 0.5, 0.01);
  EXPECT_EQ(Loop.HoldText(), "driver override");
  Pad.SetAxis(4, -32768);
  AiSays(R"({"p":3,"c":4,"g":1,"s":0.25,"t":0.5,"b":0})");
  PassWithSession(true);
  EXPECT_TRUE(FromAi.back());

  // A stalled picture holds the car whoever drives; the next picture lets it go.
  PassWithSession(true, true);
  EXPECT_TRUE(Hold(LastSent(), 1, 0.25));
  EXPECT_EQ(Loop.HoldText(), "car held");
  Pad.SetAxis(0, 32767);
  PassWithSession(false, true);
  EXPECT_TRUE(Hold(LastSent(), 1, 0.25)) << "the driver's steering does not reach the car";
  PassWithSession(false, false);
  EXPECT_EQ(LastSent()["s"], 1);
  EXPECT_EQ(LastSent()["t"], 0);
  EXPECT_EQ(Loop.HoldText(), "");

  // The AI box ticked again, with nothing new from the AI program: its last command, then,
  // once its silence is over, the hold. Outside a session nothing is held.
  Now += 1s;
  PassWithSession(true);
  EXPECT_EQ(Sent.back(), R"({"p":11,"c":4,"g":1,"s":0.25,"t":0.5,"b":0})");
  Now += 300ms;
  PassWithSession(true);
  EXPECT_TRUE(Hold(LastSent(), 1, 0.25));
  Loop.ProcessInput({}, true);
  EXPECT_EQ(Loop.HoldText(), "");
}

TEST_F(CommandLoopTest, OnlyACommandTheAgentTakesKeepsTheCarFromTheSilenceHold) {
  using namespace std::chrono_literals;
  AiSays(R"({"p":1,"c":2,"g":1,"s":0,"t":0.8,"b":0})");
  PassWithSession(true);
  ASSERT_EQ(LastSent()["t"], 0.8);
  // The program goes on talking, but nothing it says is a command: silence to the hold.
  for (int Pass = 1; Pass <= 6; ++Pass) {
    Now += 50ms;
    AiSays("{}");
    PassWithSession(true);
  }
  EXPECT_EQ(Loop.HoldText(), "AI silent: car held");
  EXPECT_EQ(LastSent()["t"], 0) << Sent.back();
  EXPECT_EQ(LastSent()["b"], 1) << Sent.back();
  EXPECT_EQ(Loop.RefusedAiCommands(), 6u);
}

TEST_F(CommandLoopTest, ThePacketNumbersTheCarSeesRiseWhoeverDrives) {
  using namespace std::chrono_literals;
  struct TStep {
    const char* Name;
    bool AiDrives;
    std::string AiText;        // what the program says before the pass
    std::chrono::milliseconds Wait;  // before the pass
    int64_t Expected;          // "p" at the car; 0: nothing sent
  };
  const TStep Steps[] = {
      {"the driver", false, "", 0ms, 1},
      {"the driver again", false, "", 0ms, 2},
      {"the program's own number above the agent's: kept, as the car reports it back", true,
       R"({"p":5000060,"c":1,"g":1,"s":0.5,"t":0.5,"b":0})", 0ms, 5000060},
      {"the hold after its silence: above the program's", true, "", 300ms, 5000061},
      {"a number below the last: the agent's next instead", true, R"({"p":7,"c":1,"g":1,"s":0.5,"t":0.5,"b":0})",
       0ms, 5000062},
      {"the same number again: the agent's next", true, R"({"p":5000062,"c":2,"g":1,"s":0.5,"t":0.5,"b":0})", 0ms,
       5000063},
      {"none: the agent's", true, R"({"c":3,"g":1,"s":0.5,"t":0.5,"b":0})", 0ms, 5000064},
      {"rising again: kept", true, R"({"p":5000100,"c":4,"g":1,"s":0.5,"t":0.5,"b":0})", 0ms, 5000100},
      {"beyond what a car reads as 32 bits: the agent's", true,
       R"({"p":9000000000,"c":5,"g":1,"s":0.5,"t":0.5,"b":0})", 0ms, 5000101},
      {"the driver takes over", false, "", 0ms, 5000102},
  };
  int64_t Last = 0;
  for (const TStep& Step : Steps) {
    Now += Step.Wait;
    if (!Step.AiText.empty()) AiSays(Step.AiText);
    const size_t Before = Sent.size();
    PassWithSession(Step.AiDrives);
    ASSERT_EQ(Sent.size(), Before + 1) << Step.Name;
    const int64_t Number = LastSent()["p"];
    EXPECT_EQ(Number, Step.Expected) << Step.Name << ": " << Sent.back();
    EXPECT_GT(Number, Last) << Step.Name;
    Last = Number;
  }
}

}  // namespace
