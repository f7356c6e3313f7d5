// The simulated car's own picture and motion: the code it draws reads back from any scaled copy
// of the picture, and the road view and the car model answer the controls as a driver expects.
#include <gtest/gtest.h>

#include <set>

#include <cmath>

#include "sim/CarModel.h"
#include "sim/PictureCode.h"
#include "sim/RoadView.h"

using namespace kva::sim;

namespace {

// Pixels are packed as 4 bytes each with a row stride of Width * 4, so At returns the first of the
// pixel's four bytes; it does no bounds check.
struct TRgba {
  int Width, Height;
  std::vector<uint8_t> Bytes;
  const uint8_t* At(int AX, int AY) const { return &Bytes[(static_cast<size_t>(AY) * Width + AX) * 4]; }
};

// The picture as a window would show it: converted to RGBA (limited-range BT.601) and scaled
// (nearest) into AWidth x AHeight.
TRgba Shown(TI420Picture& APicture, int AWidth, int AHeight) {
  TRgba Image{AWidth, AHeight, std::vector<uint8_t>(static_cast<size_t>(AWidth) * AHeight * 4)};
  for (int Y = 0; Y < AHeight; ++Y) {
    for (int X = 0; X < AWidth; ++X) {
      // Nearest scaling truncates toward the top-left source sample. For example, 1280 wide shown
      // at 591, X = 590 gives SX = 755200 / 591 = 1277.
      const int SX = X * APicture.Width() / AWidth, SY = Y * APicture.Height() / AHeight;
      // Limited range puts black at luma 16 and white at 235, so L runs from 0 to about 255.
      const double L = 1.164 * (APicture.Luma()[SY * APicture.Width() + SX] - 16);
      // Cb and Cr are at half width and half height, so each 2x2 block of luma shares one chroma
      // sample, found at row SY / 2 with a stride of Width / 2.
      const size_t C = static_cast<size_t>(SY / 2) * (APicture.Width() / 2) + SX / 2;
      const double U = APicture.Cb()[C] - 128, V = APicture.Cr()[C] - 128;
      uint8_t* Pixel = &Image.Bytes[(static_cast<size_t>(Y) * AWidth + X) * 4];
      // Clamping before the cast makes values outside 0..255 saturate instead of wrapping.
      Pixel[0] = static_cast<uint8_t>(std::clamp(L + 1.596 * V, 0.0, 255.0));
      Pixel[1] = static_cast<uint8_t>(std::clamp(L - 0.392 * U - 0.813 * V, 0.0, 255.0));
      Pixel[2] = static_cast<uint8_t>(std::clamp(L + 2.017 * U, 0.0, 255.0));
      Pixel[3] = 255;
    }
  }
  return Image;
}

// A road pixel is a dark grey: all three channels lie within 12 of each other and green is below
// 110, so green grass and bright markings fail.
bool IsRoad(const uint8_t* APixel) {
  return std::abs(APixel[0] - APixel[1]) < 12 && std::abs(APixel[1] - APixel[2]) < 12 && APixel[1] < 110;
}

}  // namespace

// The sizes include shrinking and aspect changes (591x332, 160x80), so the code must survive
// uneven nearest scaling.
TEST(PictureCodeTest, ReadsBackFromScaledCopies) {
  const struct {
    TPictureCode Drawn, Read;
  } Cases[] = {
      {{0, 0}, {0, 0}},
      {{1, 2}, {1, 2}},
      {{0xFFFFFF, 123456}, {0xFFFFFF, 123456}},
      {{PictureCodeModulo + 5, PictureCodeModulo * 3 + 7}, {5, 7}},  // modulo 2^24
  };
  const struct {
    int Width, Height;
  } Sizes[] = {{1280, 720}, {591, 332}, {160, 80}, {320, 240}};
  // Each case is drawn once into a fresh 1280x720 picture and read back at every size.
  for (const auto& Case : Cases) {
    TI420Picture Picture(1280, 720);
    DrawRoadView(Picture, {}, Case.Drawn);
    for (const auto& Size : Sizes) {
      const TRgba Image = Shown(Picture, Size.Width, Size.Height);
      // The buffer is packed, so the stride is Width * 4 and the rectangle read is the whole
      // image.
      const auto Code = ReadPictureCode(Image.Bytes.data(), Size.Width * 4, 0, 0, Size.Width, Size.Height);
      ASSERT_TRUE(Code) << Case.Drawn.Frame << " at " << Size.Width;
      EXPECT_EQ(*Code, Case.Read) << Case.Drawn.Frame << " at " << Size.Width;
    }
  }
  // Inside a larger image, below a strip.
  TI420Picture Picture(320, 240);
  // The code is drawn at 320x240, scaled to 200x150 and pasted at (50, 118) into a 300x400 window
  // filled with byte 40. The reader gets the window's stride plus the picture's rectangle, so it
  // must read only inside that rectangle.
  DrawRoadView(Picture, {}, {77, 88});
  const TRgba Small = Shown(Picture, 200, 150);
  std::vector<uint8_t> Window(300 * 400 * 4, 40);
  for (int Y = 0; Y < 150; ++Y) std::copy_n(Small.At(0, Y), 200 * 4, &Window[((Y + 118) * 300 + 50) * 4]);
  EXPECT_EQ(ReadPictureCode(Window.data(), 300 * 4, 50, 118, 200, 150), (TPictureCode{77, 88}));
}

TEST(PictureCodeTest, NoCodeOrAFlippedCellIsNoNumber) {
  // A uniform grey image holds no code, so the read gives back nothing.
  std::vector<uint8_t> Grey(64 * 48 * 4, 128);
  EXPECT_FALSE(ReadPictureCode(Grey.data(), 64 * 4, 0, 0, 64, 48));
  TI420Picture Picture(640, 480);
  DrawRoadView(Picture, {}, {1234, 5678});
  // One cell of the frame band turned over.
  for (int Row = 0; Row < 20; ++Row) std::fill_n(Picture.Luma() + Row * 640 + 300, 20, 235 + 16 - Picture.Luma()[Row * 640 + 310]);
  // Above, 251 - v swaps luma 16 and 235 across a 20x20 block at columns 300 to 319. That one
  // wrong cell must make the read fail rather than return some other number.
  const TRgba Image = Shown(Picture, 640, 480);
  EXPECT_FALSE(ReadPictureCode(Image.Bytes.data(), 640 * 4, 0, 0, 640, 480));
}

// Each case runs Seconds * 100 steps of 0.01 s. Full throttle at 2 m/s² over 1.5 s gives 3 m/s,
// hence the window from 2.95 to 3.05.
TEST(CarModelTest, AnswersTheControls) {
  const struct {
    const char* Name;
    TCarControls Controls;
    double Seconds;
    double MinSpeed, MaxSpeed;  // at the end, metres per second
  } Cases[] = {
      {"full throttle speeds up at 2 m/s2", {.Gear = 1, .Throttle = 1}, 1.5, 2.95, 3.05},
      {"half throttle, half the top speed", {.Gear = 1, .Throttle = 0.5}, 1.5, 1.95, 2.0},
      {"neutral does not move", {.Gear = 0, .Throttle = 1}, 1.5, 0, 0},
      {"reverse goes backwards, slower", {.Gear = -1, .Throttle = 1}, 1.5, -1.5, -1.45},
      {"full brake holds", {.Gear = 1, .Throttle = 1, .Braking = 1}, 1.5, 0, 0},
  };
  for (const auto& Case : Cases) {
    TCarModel Car;
    Car.SetControls(Case.Controls);
    for (int Step = 0; Step < Case.Seconds * 100; ++Step) Car.Step(0.01);
    EXPECT_GE(Car.Pose().Speed, Case.MinSpeed) << Case.Name;
    EXPECT_LE(Car.Pose().Speed, Case.MaxSpeed) << Case.Name;
    // Distance grows only when the car ends moving forward; the neutral, reverse and braked cases
    // must end with Distance <= 0.
    EXPECT_EQ(Car.Pose().Distance > 0, Case.MaxSpeed > 0) << Case.Name;
  }
}

// After 0.5 s, steering left must give both a smaller heading and a smaller offset than steering
// right.
TEST(CarModelTest, SteeringTurnsTheCarAndTheGrassSlowsIt) {
  TCarModel Left, Right;
  Left.SetControls({.Gear = 1, .Steering = -0.5, .Throttle = 0.5});
  Right.SetControls({.Gear = 1, .Steering = 0.5, .Throttle = 0.5});
  for (int Step = 0; Step < 50; ++Step) {
    Left.Step(0.01);
    Right.Step(0.01);
  }
  EXPECT_LT(Left.Pose().Heading, Right.Pose().Heading);
  EXPECT_LT(Left.Pose().Offset, Right.Pose().Offset);

  // Off the road, on the grass, the car is slow.
  TCarModel Car({.Offset = 5});
  Car.SetControls({.Gear = 1, .Throttle = 1});
  // Two seconds at full throttle from offset 5 is long enough that the speed sits exactly at the
  // off-road cap.
  for (int Step = 0; Step < 200; ++Step) Car.Step(0.01);
  EXPECT_FALSE(Car.Pose().OnRoad());
  EXPECT_NEAR(Car.Pose().Speed, TCarModel::OffRoadTopSpeed, 1e-9);
}

// The calls with no seed give an all-zero pose. Each seed, including 0 and the largest uint32,
// must give the same start every time, stay within the spreads and stay on the road. The set
// checks that the five seeds give five different offsets.
TEST(CarModelTest, ACarStartsWhereItsSeedSays) {
  const TCarPose Plain = StartPose();
  EXPECT_EQ(Plain.Distance, 0);
  EXPECT_EQ(Plain.Offset, 0);
  EXPECT_EQ(Plain.Heading, 0);
  EXPECT_EQ(Plain.Speed, 0);
  std::set<double> Offsets;
  for (uint32_t Seed : {0u, 1u, 7u, 42u, 4294967295u}) {
    const TCarPose Start = StartPose(Seed), Again = StartPose(Seed);
    EXPECT_EQ(Start.Offset, Again.Offset) << "one seed, one start: " << Seed;
    EXPECT_EQ(Start.Heading, Again.Heading) << Seed;
    EXPECT_LE(std::abs(Start.Offset), StartOffsetSpread) << Seed;
    EXPECT_LE(std::abs(Start.Heading), StartHeadingSpread) << Seed;
    EXPECT_EQ(Start.Distance, 0) << Seed;
    EXPECT_EQ(Start.Speed, 0) << Seed;
    EXPECT_TRUE(Start.OnRoad()) << Seed;
    Offsets.insert(Start.Offset);
  }
  EXPECT_EQ(Offsets.size(), 5u) << "each seed a start of its own";
}

// Row 130 lies just below the middle of the 240-row view, so it samples the road a short way ahead
// of the car.
TEST(RoadViewTest, TheRoadIsAheadAndMovesWithTheCar) {
  // Where the road is across a row a metre or so ahead.
  const auto RoadCentreAhead = [](const TCarPose& APose) {
    TI420Picture Picture(320, 240);
    DrawRoadView(Picture, APose, {});
    const TRgba Image = Shown(Picture, 320, 240);
    int Sum = 0, Count = 0;
    for (int X = 0; X < 320; ++X) {
      if (IsRoad(Image.At(X, 130))) {
        Sum += X;
        ++Count;
      }
    }
    // The centre is the integer mean X of the road pixels, or -1 when none are found, which fails
    // the checks below.
    return Count ? Sum / Count : -1;
  };
  const int Centred = RoadCentreAhead({});
  EXPECT_NEAR(Centred, 160, 8) << "on the centre line, the road is straight ahead";
  EXPECT_LT(RoadCentreAhead({.Offset = 0.3}), Centred - 20) << "right of the centre, the road is to the left";
  EXPECT_GT(RoadCentreAhead({.Offset = -0.3}), Centred + 20);

  // Moving on changes the picture (the dashes and the grass stripes go by).
  TI420Picture Here(320, 240), Further(320, 240);
  DrawRoadView(Here, {.Distance = 10}, {});
  DrawRoadView(Further, {.Distance = 10.5}, {});
  // Half a metre further on must change at least one byte of the picture.
  EXPECT_NE(Here.Bytes(), Further.Bytes());
}
