#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <SDL2/SDL.h>

#include "GuiTest.h"
#include "TestUtil.h"
#include "agent/frmKvaAgent3.h"
#include "platform/MainThread.h"

using namespace kva;
using namespace kva::test;

namespace {

class MainWindowTest : public GuiTest {
protected:
  std::string ConfigFile() const { return Dir.File("KVAAgent.cfg"); }
  TTempDir Dir;
};

TEST_F(MainWindowTest, StartsWithTheControlStripAsDesigned) {
  TfrmKvaAgent3 Form(*Application, {ConfigFile()});
  EXPECT_EQ(Form.Caption(), "Kelvara Agent v3.0.0.0");
  EXPECT_EQ(Form.ClientWidth(), 591);
  EXPECT_EQ(Form.ClientHeight(), 480);

  struct TPlace {
    TControl* Control;
    float X, Y, Width, Height;
  };
  const TPlace Places[] = {
      {Form.ButtonSignin, 8, 8, 65, 22},        {Form.EditTrack, 80, 8, 100, 22},
      {Form.EditCar, 184, 8, 100, 22},          {Form.ButtonNewSession, 288, 8, 89, 22},
      {Form.cbZMQ, 392, 10, 57, 19},            {Form.cbAI, 456, 10, 41, 19},
      {Form.Label1, 8, 36, 574, 55},            {Form.TrackBarSteering, 0, 96, 225, 19},
      {Form.ProgressBarBraking, 240, 97, 129, 17}, {Form.ProgressBarThrottle, 376, 97, 129, 17},
      {Form.LabelButtons, 512, 96, 72, 17},
  };
  for (const TPlace& Place : Places) {
    EXPECT_EQ(std::vector<float>({Place.Control->X(), Place.Control->Y(), Place.Control->Width(),
                                  Place.Control->Height()}),
              std::vector<float>({Place.X, Place.Y, Place.Width, Place.Height}))
        << Place.Control->Name();
  }
  EXPECT_EQ(Form.ButtonSignin->Text(), "Sign In");
  EXPECT_EQ(Form.ButtonNewSession->Text(), "New Session");
  EXPECT_FALSE(Form.ButtonNewSession->Enabled());
  // Without a configuration file the boxes start empty: their design texts do not survive.
  EXPECT_EQ(Form.EditTrack->Text(), "");
  EXPECT_EQ(Form.EditTrack->TextPrompt(), "Track");
  EXPECT_EQ(Form.EditCar->Text(), "");
  EXPECT_EQ(Form.EditCar->TextPrompt(), "Car") << "an empty box says what goes there";
  EXPECT_FALSE(Form.cbZMQ->IsChecked());
  EXPECT_EQ(Form.cbZMQ->Hint(), "Enable ZeroMQ connection with Python application");
  EXPECT_EQ(Form.cbAI->Hint(), "Enable AI commands from Python application to drive the car");
  EXPECT_EQ(Form.TrackBarSteering->Min(), -1);
  EXPECT_EQ(Form.TrackBarSteering->Max(), 1);
  EXPECT_EQ(Form.ProgressBarThrottle->Max(), 100);
  EXPECT_EQ(Form.Label1->Text(), "DISCONNECTED; \r\nCmd: \r\nTelmetry: ");
  EXPECT_EQ(Form.Config().ZmqFrameWidth(), 160);
  EXPECT_EQ(Form.Config().ZmqFrameHeight(), 80);
}

TEST_F(MainWindowTest, LoadsTheSavedSettings) {
  WriteFileBytes(ConfigFile(), R"({"email":"driver@example.com","lastTrack":"arvel","lastCar":"arvel_02",)"
                               R"("zmqFrameWidth":0,"zmqFrameHeight":480})");
  TfrmKvaAgent3 Form(*Application, {ConfigFile()});
  EXPECT_EQ(Form.EditTrack->Text(), "arvel");
  EXPECT_EQ(Form.EditCar->Text(), "arvel_02");
  EXPECT_EQ(Form.Caption(), "Kelvara Agent v3.0.0.0") << "the caption is built before the e-mail is known";
  EXPECT_EQ(Form.Config().ZmqFrameWidth(), 160) << "a bad saved size becomes 160 x 80, not 160 x 480";
  EXPECT_EQ(Form.Config().ZmqFrameHeight(), 80);
}

TEST_F(MainWindowTest, TheZmqBoxStartsStopsAndRemembersTheBridge) {
  // Saved as ticked: the bridge runs from the start.
  WriteFileBytes(ConfigFile(), R"({"zmqEnabled":true,"zmqDataQueue":"tcp://127.0.0.1:*"})");
  TLogCapture Log;
  TfrmKvaAgent3 Form(*Application, {ConfigFile()});
  EXPECT_TRUE(Form.cbZMQ->IsChecked());
  ASSERT_TRUE(Form.Bridge().Running());

  Form.cbZMQ->SetIsChecked(false);
  EXPECT_FALSE(Form.Bridge().Running());
  EXPECT_NE(ReadFileBytes(ConfigFile()).find("\"zmqEnabled\": false"), std::string::npos) << ReadFileBytes(ConfigFile());
  Form.cbZMQ->SetIsChecked(true);
  EXPECT_TRUE(Form.Bridge().Running()) << "both sockets open again";
  EXPECT_EQ(Count(Log.Text(), "Disabled ZMQ"), 1u);
  // Frames go out with the redraws that copy one; before any, nothing is published.
  for (int I = 0; I < 3; ++I) Form.Redraw();
  EXPECT_FALSE(Log.Contains("SendZMQ"));
}

TEST_F(MainWindowTest, ManyStateChangesFromOtherThreadsMakeOneRefresh) {
  TfrmKvaAgent3 Form(*Application, {ConfigFile()});
  const uint64_t Before = Form.StatusRefreshCount();
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T) {
    Threads.emplace_back([&] {
      for (int I = 0; I < 100; ++I) Form.StateChanged();
    });
  }
  for (auto& Thread : Threads) Thread.join();
  MainThread().ProcessDue();
  EXPECT_EQ(Form.StatusRefreshCount(), Before + 1);
  Form.StateChanged();  // on the UI thread the refresh runs at once
  EXPECT_EQ(Form.StatusRefreshCount(), Before + 2);
}

TEST_F(MainWindowTest, DrawsTheStripAndTheFrameTextureFittedBelowIt) {
  TfrmKvaAgent3 Form(*Application, {ConfigFile()});
  Form.Show();
  // A test pattern: red with a one-pixel green border, 1280 x 640 (2:1).
  TFMXTextureBitmap& Bitmap = Form.CarBitmap();
  Bitmap.LockTexture();
  TBitmapData& Data = Bitmap.BitmapData();
  for (int Y = 0; Y < Data.Height(); ++Y) {
    auto* Row = reinterpret_cast<uint32_t*>(Data.Data + Y * Data.Pitch);
    for (int X = 0; X < Data.Width(); ++X) {
      const bool Border = X == 0 || Y == 0 || X == Data.Width() - 1 || Y == Data.Height() - 1;
      Row[X] = Border ? 0xFF00FF00 : 0xFFFF0000;  // BGRA in memory: green or red
    }
  }
  Bitmap.UnlockTexture();

  const std::vector<uint8_t> Pixels = Form.ReadPixels();
  ASSERT_EQ(Pixels.size(), size_t{591 * 480 * 4});
  const auto At = [&](int AX, int AY) { return PixelAt(Pixels, 591, AX, AY); };
  const TPixel Red{255, 0, 0}, Background = At(300, 140);

  // The strip: its background, the enabled "Sign In" button, the text of the status line.
  const TPixel Strip = At(540, 60);
  EXPECT_NE(Strip, Background);
  EXPECT_NE(At(12, 12), Strip) << "the Sign In button";
  int TextPixels = 0;
  for (int X = 8; X < 100; ++X) TextPixels += At(X, 42) != Strip;
  EXPECT_GT(TextPixels, 10) << "the status text's first line";
  EXPECT_EQ(At(300, 117), Strip) << "the strip is 118 high";

  // 1280 x 640 in 591 x 362 below the strip: rows 151.25 to 446.75, full width.
  EXPECT_NE(At(300, 149), Red);
  EXPECT_EQ(At(300, 149), Background);
  EXPECT_EQ(At(300, 154), Red);
  EXPECT_EQ(At(300, 444), Red);
  EXPECT_EQ(At(1, 300), Red);
  EXPECT_EQ(At(589, 300), Red);
  EXPECT_EQ(At(300, 449), Background);

}

}  // namespace

namespace {

// What the window shows in a rectangle of its client area, for comparing redraws.
std::vector<uint8_t> Area(const std::vector<uint8_t>& ARgba, int AWidth, int ALeft, int ATop, int ARight, int ABottom) {
  std::vector<uint8_t> Pixels;
  for (int Y = ATop; Y < ABottom; ++Y) {
    Pixels.insert(Pixels.end(), ARgba.begin() + (static_cast<ptrdiff_t>(Y) * AWidth + ALeft) * 4,
                  ARgba.begin() + (static_cast<ptrdiff_t>(Y) * AWidth + ARight) * 4);
  }
  return Pixels;
}

}  // namespace

TEST_F(MainWindowTest, F3TogglesTheFiguresOverTheVideoAndLeavesTheStrip) {
  TfrmKvaAgent3 Form(*Application, {ConfigFile()});
  const auto PressF3 = [&] {
    SDL_Event Event{};
    Event.type = SDL_KEYDOWN;
    Event.key.windowID = Form.WindowId();
    Event.key.keysym.sym = SDLK_F3;
    Form.HandleEvent(Event);
  };
  const int Width = Form.ClientWidth(), Strip = static_cast<int>(TfrmKvaAgent3::StripHeight);
  const auto Before = Form.ReadPixels();
  EXPECT_FALSE(Form.FiguresOverlay().Visible());
  PressF3();
  ASSERT_TRUE(Form.FiguresOverlay().Visible());
  Form.Redraw();  // a new panel takes one redraw to find its size
  const auto Shown = Form.ReadPixels();
  EXPECT_NE(Area(Before, Width, 0, Strip + 8, 200, Strip + 60), Area(Shown, Width, 0, Strip + 8, 200, Strip + 60))
      << "the panel over the top left of the video";
  EXPECT_EQ(Area(Before, Width, 0, 0, Width, Strip - 4), Area(Shown, Width, 0, 0, Width, Strip - 4)) << "the strip";
  PressF3();
  EXPECT_FALSE(Form.FiguresOverlay().Visible());
  EXPECT_EQ(Form.ReadPixels(), Before);
}

namespace {

// Counts the events from outside that a window answers with a redraw: exposure and input.
// Other programs' windows on the same display (the tests running beside this one) bring them at
// any moment.
int CountOutsideEvents(void* ACount, SDL_Event* AEvent) {
  switch (AEvent->type) {
    case SDL_WINDOWEVENT:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
      ++*static_cast<std::atomic<int>*>(ACount);
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace

TEST_F(MainWindowTest, TheWindowRedrawsForAChangeAndOtherwiseRests) {
  std::atomic<int> OutsideEvents{0};
  SDL_AddEventWatch(&CountOutsideEvents, &OutsideEvents);
  TfrmKvaAgent3 Form(*Application, {ConfigFile()});
  Application->SetMainForm(&Form);
  Form.Show();
  // The window's first events (its exposure, the pointer found over it) come when the X server
  // sends them, late on a busy machine: the window is at rest once 300 ms pass without a
  // redraw. A window that redraws without end never gets there.
  const auto Settle = [&] {
    uint64_t Count = Form.RedrawCount();
    for (int Attempt = 0; Attempt < 20; ++Attempt) {
      PumpUntil([] { return false; }, std::chrono::milliseconds(300));
      if (Form.RedrawCount() == Count) return Count;
      Count = Form.RedrawCount();
    }
    ADD_FAILURE() << "the window never came to rest";
    return Count;
  };
  // A second without events from outside draws nothing; a second that had some proves nothing.
  bool QuietSecond = false;
  for (int Attempt = 0; Attempt < 10 && !QuietSecond; ++Attempt) {
    const uint64_t Rested = Settle();
    const int EventsBefore = OutsideEvents;
    PumpUntil([] { return false; }, std::chrono::seconds(1));
    if (OutsideEvents != EventsBefore) continue;
    QuietSecond = true;
    EXPECT_EQ(Form.RedrawCount(), Rested) << "nothing changed, nothing drawn";
  }
  EXPECT_TRUE(QuietSecond) << "the display was never quiet for a second";
  SDL_DelEventWatch(&CountOutsideEvents, &OutsideEvents);
  const uint64_t Rested = Form.RedrawCount();

  // The mouse moving over the window is drawn (the controls answer it), and so is a new status.
  SDL_Event Motion{};
  Motion.type = SDL_MOUSEMOTION;
  Motion.motion.windowID = Form.WindowId();
  Motion.motion.x = 100;
  Motion.motion.y = 20;
  SDL_PushEvent(&Motion);
  EXPECT_TRUE(PumpUntil([&] { return Form.RedrawCount() > Rested; }, std::chrono::seconds(2)));
  const uint64_t Moved = Settle();
  Form.StateChanged();
  EXPECT_TRUE(PumpUntil([&] { return Form.RedrawCount() > Moved; }, std::chrono::seconds(2)));
}

TEST_F(MainWindowTest, AConfigurationThatCannotBeSavedIsShownNotFatal) {
  // Its folder cannot be made (a file stands where it should be), for root as for anyone.
  WriteFileBytes(Dir.File("not-a-folder"), "");
  TLogCapture Log;
  TfrmKvaAgent3 Form(*Application, {Dir.File("not-a-folder") + "/KVAAgent.cfg"});
  Form.cbZMQ->SetIsChecked(true);  // saves the box
  EXPECT_TRUE(Form.Bridge().Running()) << "the bridge starts all the same";
  PumpUntil([&] { return Form.Label1->Text().find("configuration not saved: ") != std::string::npos; },
            std::chrono::seconds(5));
  EXPECT_NE(Form.Label1->Text().find("\r\nconfiguration not saved: "), std::string::npos) << Form.Label1->Text();
  EXPECT_TRUE(Log.Contains("TfrmKvaAgent3: Cannot save the configuration: "));
  Form.cbZMQ->SetIsChecked(false);
  EXPECT_EQ(Count(Log.Text(), "Cannot save the configuration"), 1u) << "the same problem is logged once";
}

