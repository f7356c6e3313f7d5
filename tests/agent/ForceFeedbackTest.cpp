/*
 * Checks that the rumble cues shake only as the car goes off the road or a hold begins, and that
 * the centring spring grows with speed up to its configured strength.
 */
#include "agent/ForceFeedback.h"

#include <gtest/gtest.h>

using namespace kva;

namespace {

TEST(ForceFeedbackTest, AShakeComesOnceAsTheCarLeavesTheRoadAndOnceAsAHoldStarts) {
  struct TPass {
    bool OffRoad, Held, Shake;
  };
  // Each pass is judged against the one before it. The sixth row shakes though the car stays off
  // the road, because the hold has just begun, and the last row shakes as a hold begins on the
  // road.
  const TPass Passes[] = {
      {false, false, false}, {true, false, true},  {true, false, false},  // off the road: once
      {false, false, false}, {true, false, true},                         // and again after coming back
      {true, true, true},    {true, true, false},  {false, false, false}, // a hold on top of it
      {false, true, true},
  };
  TRumbleCues Cues;
  for (size_t I = 0; I < std::size(Passes); ++I) {
    EXPECT_EQ(Cues.Update(Passes[I].OffRoad, Passes[I].Held), Passes[I].Shake) << "pass " << I;
  }
  Cues.Reset();
  // Reset forgets the last pass, so a hold already there at the first update counts as beginning.
  EXPECT_TRUE(Cues.Update(false, true)) << "a new drive's first hold";
}

TEST(ForceFeedbackTest, TheCentringSpringFirmsUpWithSpeed) {
  EXPECT_DOUBLE_EQ(CentringStrength(0, 0.6), 0.2) << "a third standing still";
  // At half of FullCentringSpeed the strength is 0.4, midway between a third of 0.6 and all of it.
  EXPECT_DOUBLE_EQ(CentringStrength(FullCentringSpeed / 2, 0.6), 0.4);
  EXPECT_DOUBLE_EQ(CentringStrength(FullCentringSpeed * 3, 0.6), 0.6) << "no stronger than configured";
  // A negative speed gets the same strength as standing still.
  EXPECT_DOUBLE_EQ(CentringStrength(-2, 0.6), 0.2) << "reversing";
  EXPECT_DOUBLE_EQ(CentringStrength(10, 0), 0) << "turned off";
}

}  // namespace
