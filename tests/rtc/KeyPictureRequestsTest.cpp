#include "rtc/KeyPictureRequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kva {
namespace {

using namespace std::chrono_literals;

TEST(KeyPictureRequestsTest, TheCarIsAskedWhileThePicturesStayBrokenButNotForAPictureItCutShort) {
  // The units as the decoder takes them, 40 ms apart: "w" whole, "b" broken by a loss, "c" cut
  // short by the car, "k" a key picture that mends the pictures, "K" one that came broken;
  // then, for each unit, whether the car was asked ("a") or not ("."), and when a key picture
  // mended the pictures, how long after the first request.
  const struct {
    const char* Name;
    std::string Units;
    std::string Asked;
    std::vector<double> CameMs;
  } Cases[] = {
      {"nothing broken", "wwkww", ".....", {}},
      {"a loss: asked at once, and the key picture's time told", "wbbkw", ".a...", {80}},
      {"asked again while none comes, every half second", "wbbbbbbbbbbbbbbk", ".a............a.", {560}},
      {"a key picture that came broken: asked again at once", "wbKbk", ".aa..", {120}},
      {"cut short for the key picture that follows: not asked", "wckww", ".....", {}},
      {"cut short and no key picture follows: asked at the next", "wcbbk", "..a..", {80}},
  };
  for (const auto& Case : Cases) {
    TKeyPictureRequests Requests;
    const auto Start = TKeyPictureRequests::TClock::time_point{} + 1h;
    bool Broken = false;
    std::string Asked;
    std::vector<double> CameMs;
    for (size_t I = 0; I < Case.Units.size(); ++I) {
      const char Unit = Case.Units[I];
      if (Unit == 'b' || Unit == 'c' || Unit == 'K') Broken = true;
      if (Unit == 'k') Broken = false;
      const auto After = Requests.AfterUnit(
          {.AwaitingKeyPicture = Broken, .CutShort = Unit == 'c', .KeyPictureBroken = Unit == 'K'}, Start + I * 40ms);
      Asked += After.Ask ? 'a' : '.';
      if (After.KeyPictureCameMs) CameMs.push_back(*After.KeyPictureCameMs);
    }
    EXPECT_EQ(Asked, Case.Asked) << Case.Name;
    EXPECT_EQ(CameMs, Case.CameMs) << Case.Name;
  }
}

}  // namespace
}  // namespace kva
