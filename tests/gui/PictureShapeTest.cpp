// The car's picture on the screen keeps its shape: the cells of the code the car draws into
// its picture are measured in the window's pixels, for a 16:9 and a 4:3 car. The last picture
// stays when the session closes.
#include <gtest/gtest.h>

#include <cmath>

#include "TrackTest.h"
#include "sim/PictureCode.h"

using namespace kva;
using namespace kva::test;
using namespace std::chrono_literals;

namespace {

struct TShapeCase {
  const char* Name;
  int CarWidth, CarHeight;        // the car's picture
  int WindowWidth, WindowHeight;  // tall enough to show the whole picture
};

void PrintTo(const TShapeCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class PictureShapeTest : public TrackTest, public ::testing::WithParamInterface<TShapeCase> {};

struct TRgb {
  int R, G, B;
};

TRgb PixelAt(const std::vector<uint8_t>& APixels, int AWidth, int AX, int AY) {
  const uint8_t* P = &APixels[(static_cast<size_t>(AY) * AWidth + AX) * 4];
  return {P[0], P[1], P[2]};
}

TEST_P(PictureShapeTest, TheCodesCellsKeepTheirShape) {
  const TShapeCase& Case = GetParam();
  sim::TTrackSimulatorOptions Track = LiveTrack();
  Track.Car.Width = Case.CarWidth;
  Track.Car.Height = Case.CarHeight;
  StartLiveTrack(std::move(Track));
  OpenWindow(WindowOptions());
  SDL_SetWindowSize(SDL_GetWindowFromID(Form->WindowId()), Case.WindowWidth, Case.WindowHeight);
  ASSERT_TRUE(PumpUntil([&] { return Form->ClientHeight() == Case.WindowHeight; }));
  ASSERT_TRUE(PumpUntil([&] { return Form->ButtonNewSession->Enabled(); }));
  Form->ButtonNewSessionClick(nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Form->Drive().FrameCounter() > 15; })) << Form->Label1->Text();

  // Measured on the screen, down the middle: where the picture ends (its last row differs from
  // the window's background) and where the sky begins under the code's two bands. The bands
  // take 2/24 of the picture's height from its top, which gives the top.
  const int Width = Form->ClientWidth(), Height = Form->ClientHeight(), Middle = Width / 2;
  std::vector<uint8_t> Pixels;
  std::optional<sim::TPictureCode> Code;
  float Top = 0, Bottom = 0;
  ASSERT_TRUE(PumpUntil([&] {
    Pixels = Form->ReadPixels();
    const TRgb Background = PixelAt(Pixels, Width, Middle, Height - 1);
    int Last = Height - 1;
    for (; Last > 0; --Last) {
      const TRgb P = PixelAt(Pixels, Width, Middle, Last);
      if (std::abs(P.R - Background.R) + std::abs(P.G - Background.G) + std::abs(P.B - Background.B) > 30) break;
    }
    int Sky = static_cast<int>(TfrmKvaAgent3::StripHeight);
    for (; Sky < Last; ++Sky) {
      const TRgb P = PixelAt(Pixels, Width, Middle, Sky);
      if (P.B > 150 && P.B > P.R + 40) break;  // light blue
    }
    Bottom = static_cast<float>(Last + 1);
    Top = (12.0f * static_cast<float>(Sky) - Bottom) / 11.0f;
    Code = sim::ReadPictureCode(Pixels.data(), Width * 4, 0, Top, static_cast<float>(Width), Bottom - Top);
    return Code.has_value();
  })) << "the code read where the picture was measured";

  // The picture fills the width: a cell is 1/32 of it wide and 1/24 of the picture's height tall.
  const double CellWidth = Width / 32.0, CellHeight = (Bottom - Top) / 24.0;
  const double Expected = (static_cast<double>(Case.CarWidth) / 32) / (static_cast<double>(Case.CarHeight) / 24);
  EXPECT_NEAR(CellWidth / CellHeight, Expected, Expected * 0.03)
      << "cells " << CellWidth << " x " << CellHeight << " px; the picture from row " << Top << " to " << Bottom;

  // Once the session is closed, the window keeps showing the drive's last picture.
  Form->ButtonNewSessionClick(nullptr);
  ASSERT_FALSE(Form->Drive().HasRtcSession());
  Pixels = Form->ReadPixels();
  EXPECT_TRUE(sim::ReadPictureCode(Pixels.data(), Width * 4, 0, Top, static_cast<float>(Width), Bottom - Top))
      << "the last picture, where it was";
}

INSTANTIATE_TEST_SUITE_P(Cars, PictureShapeTest,
                         ::testing::Values(TShapeCase{"Wide16x9", 640, 360, 591, 480},
                                           TShapeCase{"Classic4x3", 640, 480, 591, 640}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
