/*
 * Checks, against fixed instants, when TDriveWatch calls the picture stalled and when it names the
 * car gone. It works from the last times a picture, a text, a disconnection and the channel's
 * opening were heard. The picture stalls one second after the last picture or, with no picture,
 * after the channel opened. The car is gone after five seconds with neither picture nor text, or
 * after five seconds disconnected.
 */
#include "agent/DriveWatch.h"

#include <gtest/gtest.h>

using namespace kva;
using namespace std::chrono_literals;

namespace {

TEST(DriveWatchTest, WhenThePictureStallsAndTheCarIsGone) {
  using TTime = TDriveWatch::TTime;
  const TTime T0 = TTime(100s);
  struct TCase {
    const char* Name;
    TDriveWatch Heard;
    std::chrono::milliseconds At;  // after T0
    bool Stalled;
    const char* Gone;
  };
  // Limits are inclusive: 1000 ms without a picture stalls but 999 ms does not, and a
  // disconnection since T0 loses the car at 5000 ms but not at 4999 ms. With nothing heard at all,
  // even 60 s is neither stalled nor gone.
  const TCase Cases[] = {
      {"nothing heard yet: a slow start is no silence", {}, 60000ms, false, ""},
      {"the channel just opened, no picture yet", {std::nullopt, T0, std::nullopt, T0}, 999ms, false, ""},
      {"the channel open a second, texts but never a picture: nobody drives blind",
       {std::nullopt, T0 + 900ms, std::nullopt, T0}, 1000ms, true, ""},
      {"a picture after the channel opened counts from the picture", {T0 + 500ms, std::nullopt, std::nullopt, T0},
       1499ms, false, ""},
      {"a picture just now", {T0, std::nullopt, std::nullopt}, 999ms, false, ""},
      {"no picture for a second", {T0, std::nullopt, std::nullopt}, 1000ms, true, ""},
      {"texts but no picture: stalled, not gone", {T0, T0 + 4500ms, std::nullopt}, 5000ms, true, ""},
      {"neither for five seconds", {T0, T0 + 100ms, std::nullopt}, 5100ms, true, "the car stopped answering"},
      {"texts alone, then none", {std::nullopt, T0, std::nullopt}, 5000ms, false, "the car stopped answering"},
      {"disconnected for almost five seconds", {T0 + 4900ms, std::nullopt, T0}, 4999ms, false, ""},
      {"disconnected for five seconds", {T0 + 4900ms, std::nullopt, T0}, 5000ms, false,
       "the connection to the car was lost"},
  };
  for (const TCase& Case : Cases) {
    // Both checks take the same instant, so one case can be stalled yet not gone, as texts without
    // pictures are.
    EXPECT_EQ(Case.Heard.VideoStalled(T0 + Case.At), Case.Stalled) << Case.Name;
    EXPECT_EQ(Case.Heard.CarGone(T0 + Case.At), Case.Gone) << Case.Name;
  }
}

}  // namespace
