// The driver's seat in a real window: the keys a driver drives with act on driving only, and
// a key tapped between two redraws still counts.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "../input/VirtualDevices.h"
#include "TrackTest.h"
#include "Typing.h"

using namespace kva;
using namespace kva::test;
using namespace std::chrono_literals;

namespace {

class DriverSeatTest : public TrackTest {
protected:
  void SetUp() override {
    TrackTest::SetUp();
    if (IsSkipped()) return;
    StartLiveTrack();
    // The window's own keyboard: keys come from its event queue.
    TAgentOptions Options = WindowOptions();
    Options.Keyboard = nullptr;
    OpenWindow(std::move(Options));
    FocusChangesDropped.emplace();
  }
  void TearDown() override {
    FocusChangesDropped.reset();
    TrackTest::TearDown();
  }
  // Types the steps into the window and waits until the last has been drawn (a step waits for
  // a redraw, which a sanitizer's build makes several times slower).
  void Type(std::vector<TStep> ASteps) {
    const auto Done = TypeBetweenFrames(*Form, std::move(ASteps));
    ASSERT_TRUE(PumpUntil([&] { return *Done; }, 30s * SanitizerSlowdown));
    const uint64_t Drawn = Form->RedrawCount() + 4;
    PumpUntil([&] {
      Form->Invalidate();
      return Form->RedrawCount() >= Drawn;
    });
  }
  std::optional<TFocusChangesDropped> FocusChangesDropped;
};

TEST_F(DriverSeatTest, KeysTappedBetweenTwoRedrawsShiftOncePerTap) {
  const Uint32 Window = Form->WindowId();
  ASSERT_EQ(Form->CommandLoop().Gear(), 0);
  Type({Tap(SDL_SCANCODE_S, Window)});
  EXPECT_EQ(Form->CommandLoop().Gear(), -1);
  Type({Tap(SDL_SCANCODE_W, Window)});
  EXPECT_EQ(Form->CommandLoop().Gear(), 0);
  Type({Tap(SDL_SCANCODE_W, Window)});
  EXPECT_EQ(Form->CommandLoop().Gear(), 1);
  EXPECT_EQ(Form->LabelButtons->Text(), "D");
}

TEST_F(DriverSeatTest, DrivingKeysNeverPressAButtonOfTheStrip) {
  ASSERT_TRUE(PumpUntil([&] { return Form->ButtonNewSession->Enabled(); }));
  Form->ButtonNewSessionClick(nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Form->ShownFrames() > 0; }));
  const Uint32 Window = Form->WindowId();

  // A driver steering, shifting and braking in every order, with Space, Tab and Return among
  // the keys: the strip's keyboard navigation would move its focus and press what it reaches.
  std::vector<TStep> Steps{Tap(SDL_SCANCODE_W, Window)};
  for (int Round = 0; Round < 6; ++Round) {
    for (const SDL_Scancode Arrow : {SDL_SCANCODE_RIGHT, SDL_SCANCODE_DOWN, SDL_SCANCODE_LEFT, SDL_SCANCODE_UP}) {
      Steps.push_back(Key(SDL_KEYDOWN, Arrow, Window));
      Steps.push_back(Tap(SDL_SCANCODE_SPACE, Window));
      Steps.push_back(Key(SDL_KEYUP, Arrow, Window));
      Steps.push_back(Tap(Arrow, Window));
      Steps.push_back(Tap(SDL_SCANCODE_SPACE, Window));
    }
    Steps.push_back(Tap(SDL_SCANCODE_TAB, Window));
    Steps.push_back(Tap(SDL_SCANCODE_RETURN, Window));
  }
  Type(std::move(Steps));

  EXPECT_FALSE(Form->cbAI->IsChecked());
  EXPECT_FALSE(Form->cbZMQ->IsChecked());
  EXPECT_EQ(Form->ButtonSignin->Text(), "Sign out");
  EXPECT_EQ(Form->SignalingManager().ConnectionState(), TKvaConnectionState::CONNECTED);
  EXPECT_TRUE(Form->Drive().HasRtcSession()) << Form->Label1->Text();
  EXPECT_EQ(Form->ButtonNewSession->Text(), "Close Session");
  // And the keys drove: the car was steered right and left.
  bool Right = false, Left = false;
  for (const std::string& Command : TheCar()->Commands()) {
    const double Steering = nlohmann::json::parse(Command)["s"];
    Right |= Steering > 0;
    Left |= Steering < 0;
  }
  EXPECT_TRUE(Right && Left);
}

TEST_F(DriverSeatTest, AGamepadPluggedInOrOutIsShownForAWhile) {
  const auto Shows = [&](const char* AText) { return Form->Label1->Text().find(AText) != std::string::npos; };
  auto Pad = std::make_unique<TVirtualDevice>(
      TVirtualDevice::TDesc{.Name = "Wireless Controller", .Kind = TVirtualDevice::TDesc::TKind::PlayStationPad});
  ASSERT_TRUE(PumpUntil([&] { return Shows("Gamepad connected: "); })) << Form->Label1->Text();
  Pad.reset();
  ASSERT_TRUE(PumpUntil([&] { return Shows("Gamepad disconnected"); })) << Form->Label1->Text();
  ASSERT_TRUE(PumpUntil([&] { return !Shows("Gamepad"); }, 10s)) << "the line goes after a while";
}

// The wheel shakes as the car reports it left the road, and stops the moment the drive ends.
TEST_F(DriverSeatTest, TheWheelShakesAsTheCarLeavesTheRoadAndStopsWithTheDrive) {
  TVirtualDevice Wheel({.Name = "Thrustmaster T300RS", .Axes = 3, .Buttons = 12});
  // Full lock to the right, the throttle pressed, the brake released (the T300's pedals read
  // 30000 released, -30000 pressed).
  Wheel.SetAxis(0, 32767);
  Wheel.SetAxis(1, 30000);
  Wheel.SetAxis(2, -30000);
  ASSERT_TRUE(PumpUntil([&] { return Form->ButtonNewSession->Enabled(); }));
  Form->ButtonNewSessionClick(nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Form->Drive().DataChannelString().find("\"onRoad\":true") != std::string::npos; }))
      << Form->Drive().DataChannelString() << " / " << Form->LabelStatus->Text();
  EXPECT_EQ(Wheel.Rumble().first, 0) << "on the road, nothing shakes";
  Wheel.SetButton(1, true);  // into drive
  ASSERT_TRUE(PumpUntil([&] { return Wheel.Rumble().first > 0; }, 30s)) << Form->Drive().DataChannelString();
  EXPECT_NE(Form->Drive().DataChannelString().find("\"onRoad\":false"), std::string::npos);
  EXPECT_EQ(Wheel.Rumble(), (std::pair<Uint16, Uint16>{32767, 32767})) << "the configured half strength";
  Form->ButtonNewSessionClick(nullptr);  // Close Session
  EXPECT_EQ(Wheel.Rumble(), (std::pair<Uint16, Uint16>{0, 0}));
}

// A wheel no profile knows: the set-up records one as the driver moves it, saves it beside
// the configuration, and the wheel drives with it at once.
TEST_F(DriverSeatTest, TheSetUpRecordsAProfileAndTheWheelDrivesWithIt) {
  TVirtualDevice Wheel({.Name = "Kart Wheel", .Axes = 4, .Buttons = 8});
  Wheel.SetAxis(2, 32767);  // both pedals rest high
  Wheel.SetAxis(3, 32767);
  const auto Shows = [&](const std::string& AText) { return Form->LabelCondition->Text().find(AText) != std::string::npos; };
  ASSERT_TRUE(PumpUntil([&] { return Shows("Gamepad connected: Kart Wheel, no profile: press Set up"); }))
      << Form->LabelCondition->Text();

  Form->ButtonSetup->Click();
  TFrmControllerSetup& Setup = Form->ControllerSetup();
  ASSERT_TRUE(Setup.Visible());
  ASSERT_GE(Setup.Chosen(), 0);
  EXPECT_EQ(Setup.Devices()[static_cast<size_t>(Setup.Chosen())].Name, "Kart Wheel");
  // The set-up reads the device as the window draws.
  const auto Drawn = [&] {
    const uint64_t Target = Form->RedrawCount() + 3;
    ASSERT_TRUE(PumpUntil([&] { return Form->RedrawCount() >= Target; }));
  };
  Setup.Record();
  const std::vector<std::function<void()>> Moves = {
      [&] { Wheel.SetAxis(0, -32768); },  // fully left
      [&] { Wheel.SetAxis(0, 32767); },   // fully right
      [&] {                               // the throttle, the wheel let go
        Wheel.SetAxis(0, 0);
        Wheel.SetAxis(2, -32768);
      },
      [&] {  // the brake
        Wheel.SetAxis(2, 32767);
        Wheel.SetAxis(3, -32768);
      },
      [&] {  // shift up
        Wheel.SetAxis(3, 32767);
        Wheel.SetButton(6, true);
      },
      [&] {  // shift down
        Wheel.SetButton(6, false);
        Wheel.SetButton(7, true);
      },
  };
  for (const auto& Move : Moves) {
    Move();
    Drawn();
    Setup.Next();
    EXPECT_EQ(Setup.Recorder().Problem(), "");
  }
  Wheel.SetButton(7, false);
  ASSERT_EQ(Setup.Recorder().Step(), TMappingRecorder::TStep::Done);
  Setup.Save();
  EXPECT_NE(Setup.Message().find("saved as the profile of Kart Wheel"), std::string::npos) << Setup.Message();
  const nlohmann::json Saved = nlohmann::json::parse(ReadFileBytes(Dir.File("controllers.json")));
  EXPECT_EQ(Saved["profiles"][0]["controllerName"], "Kart Wheel");
  EXPECT_EQ(Saved["profiles"][0]["ThrottleAxis"], 2);
  ASSERT_TRUE(PumpUntil([&] { return Shows("Gamepad connected: Kart Wheel, profile Kart Wheel"); }))
      << Form->LabelCondition->Text();
  Form->ButtonSetup->Click();
  EXPECT_FALSE(Setup.Visible());

  // Half right and the throttle half down: the car is sent what the profile reads.
  Wheel.SetAxis(0, 16384);
  Wheel.SetAxis(2, 0);
  ASSERT_TRUE(PumpUntil([&] {
    const TDriveCommand& Shown = Form->CommandLoop().Shown();
    return Shown.Steering > 0.49 && Shown.Steering < 0.51 && Shown.Throttle > 0.49 && Shown.Throttle < 0.51;
  })) << Form->CommandLoop().Shown().Steering << " " << Form->CommandLoop().Shown().Throttle;
}

}  // namespace
