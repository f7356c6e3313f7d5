#include "agent/VideoFit.h"

#include <gtest/gtest.h>

using namespace kva;

TEST(VideoFitTest, FillsTheWidthAndKeepsTheProportions) {
  struct TCase {
    const char* Name;
    float TextureWidth, TextureHeight, ContextWidth, ContextHeight;
    TRectF Source, Destination;
  };
  const TCase Cases[] = {
      // 2:1 picture, area 591 x 362 below the strip: full width, centred, bands above and below.
      {"wider", 1280, 640, 591, 480, {0, 0, 1, 1}, {0, 151.25f, 591, 446.75f}},
      // 4:3 picture in a wide area 800 x 300: full width, the middle band of the picture.
      {"taller", 640, 480, 800, 418, {0, 0.25f, 1, 0.75f}, {0, 118, 800, 418}},
      // Same proportions: the whole picture over the whole area.
      {"equal", 1000, 500, 1000, 618, {0, 0, 1, 1}, {0, 118, 1000, 618}},
  };
  for (const TCase& Case : Cases) {
    TVideoFit Fit;
    ASSERT_TRUE(FitVideo(Case.TextureWidth, Case.TextureHeight, Case.ContextWidth, Case.ContextHeight, 118, Fit));
    const auto Near = [&](const TRectF& A, const TRectF& B) {
      EXPECT_NEAR(A.Left, B.Left, 1e-4) << Case.Name;
      EXPECT_NEAR(A.Top, B.Top, 1e-4) << Case.Name;
      EXPECT_NEAR(A.Right, B.Right, 1e-4) << Case.Name;
      EXPECT_NEAR(A.Bottom, B.Bottom, 1e-4) << Case.Name;
    };
    Near(Fit.Source, Case.Source);
    Near(Fit.Destination, Case.Destination);
  }
}

TEST(VideoFitTest, NothingToDrawIntoOrNoPicture) {
  TVideoFit Fit;
  EXPECT_FALSE(FitVideo(1280, 640, 591, 118, 118, Fit)) << "no room below the strip";
  EXPECT_FALSE(FitVideo(1280, 640, 0, 480, 118, Fit)) << "no width";
  EXPECT_FALSE(FitVideo(0, 0, 591, 480, 118, Fit)) << "no picture";
}

TEST(VideoFitTest, TheVideoSplitAroundAnAreaCoversItOnceWithItsOwnTextureCoordinates) {
  // A 2:1 picture drawn over 0..600 x 150..450, half of its texture (0.5 .. 1 across).
  const TVideoFit Fit{{0.5f, 0, 1, 1}, {0, 150, 600, 450}};
  struct TCase {
    const char* Name;
    TRectF Area;
    TRectF Inside;
    size_t Parts;
  };
  const TCase Cases[] = {
      {"over the top left corner", {6, 124, 246, 300}, {6, 150, 246, 300}, 4},
      {"inside", {100, 200, 200, 300}, {100, 200, 200, 300}, 5},
      {"over all of it", {-10, 0, 900, 900}, {0, 150, 600, 450}, 1},
      {"beside it", {700, 0, 800, 100}, {}, 2},
  };
  for (const TCase& Case : Cases) {
    const std::vector<TVideoFit> Parts = SplitVideoAround(Fit, Case.Area);
    ASSERT_EQ(Parts.size(), Case.Parts) << Case.Name;
    EXPECT_EQ(Parts[0].Destination, Case.Inside) << Case.Name;
    double Covered = 0;
    for (const TVideoFit& Part : Parts) {
      Covered += static_cast<double>(Part.Destination.Width()) * Part.Destination.Height();
      // Each part's texture coordinates are those its pixels have in the whole quad.
      if (Part.Destination.Width() <= 0) continue;
      EXPECT_NEAR(Part.Source.Left, 0.5 + Part.Destination.Left / 600 * 0.5, 1e-5) << Case.Name;
      EXPECT_NEAR(Part.Source.Bottom, (Part.Destination.Bottom - 150) / 300, 1e-5) << Case.Name;
    }
    EXPECT_NEAR(Covered, 600.0 * 300, 1e-3) << Case.Name << ": every pixel once";
  }
}
