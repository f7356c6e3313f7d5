/*
 * Drives TCarHoldRule through timed steps and checks who controls the car after each one, then
 * checks the status text that CarHoldText gives for each kind of decision. Each case builds a
 * fresh rule with a 300 ms silence limit and restarts it at a shared start time. It then feeds the
 * steps in order, so what a step decides depends on the steps before it.
 */
#include "agent/CarHold.h"

#include <gtest/gtest.h>

using namespace kva;
using namespace std::chrono_literals;

namespace kva {
// gtest finds this overload by argument-dependent lookup in namespace kva, so a failed EXPECT_EQ
// prints the decision's fields rather than raw bytes; the enums are cast to int so they can be
// streamed.
void PrintTo(const TCarHoldRule::TDecision& ADecision, std::ostream* AStream) {
  *AStream << "{who " << static_cast<int>(ADecision.Who) << ", hold " << static_cast<int>(ADecision.Hold)
           << ", override " << ADecision.DriverOverride << "}";
}
}  // namespace kva

namespace {

using TWho = TCarHoldRule::TWho;
using TDecision = TCarHoldRule::TDecision;

TEST(CarHoldTest, WhoDrivesPassByPass) {
  struct TStep {
    std::chrono::milliseconds At;  // since the drive began
    bool AiDrives, AiSpoke;
    double DriverBraking;
    bool VideoStalled;
    TDecision Expected;
  };
  // Override is the driver in control with its flag set and no hold, which is a different decision
  // from plain Driver, so a comparison tells the two apart.
  const TDecision Driver{TWho::Driver}, Ai{TWho::Ai}, AiSilent{TWho::Hold, TCarHold::AiSilent},
      Stalled{TWho::Hold, TCarHold::VideoStalled}, Override{TWho::Driver, TCarHold::None, true};
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
  };
  // The silence limit is inclusive: in the third case the AI last spoke at 0 ms, so at 300 ms it
  // is held, while the 299 ms steps still drive. The brake threshold is strict: 0.2 leaves the AI
  // driving and 0.21 overrides. In the sixth case the brake is released at 410 ms, and silence
  // since 0 ms has passed 300, so the hold shows again.
  const TCase Cases[] = {
      {"the driver drives; a silent AI program that does not drive holds nothing",
       {{0ms, false, false, 0, false, Driver}, {5000ms, false, false, 0, false, Driver}}},
      {"an AI program that speaks in time drives",
       {{0ms, true, true, 0, false, Ai}, {299ms, true, false, 0, false, Ai}, {500ms, true, true, 0, false, Ai},
        {799ms, true, false, 0, false, Ai}}},
      {"silent for 300 ms: held until it speaks again",
       {{0ms, true, true, 0, false, Ai}, {300ms, true, false, 0, false, AiSilent},
        {2000ms, true, false, 0, false, AiSilent}, {2001ms, true, true, 0, false, Ai}}},
      {"ticked and never heard: its silence counts from the tick",
       {{0ms, false, false, 0, false, Driver}, {1000ms, true, false, 0, false, Ai},
        {1299ms, true, false, 0, false, Ai}, {1300ms, true, false, 0, false, AiSilent}}},
      {"unticked and ticked again: the silence starts anew",
       {{0ms, true, true, 0, false, Ai}, {250ms, false, false, 0, false, Driver},
        {400ms, true, false, 0, false, Ai}, {699ms, true, false, 0, false, Ai}, {700ms, true, false, 0, false, AiSilent}}},
      {"the driver's brake beyond 0.2 wins, also over a hold for silence",
       {{0ms, true, true, 0.2, false, Ai}, {10ms, true, false, 0.21, false, Override},
        {400ms, true, false, 1, false, Override}, {410ms, true, false, 0, false, AiSilent}}},
      {"a stalled picture holds whoever drives, the driver's brake too",
       {{0ms, false, false, 0, true, Stalled}, {10ms, true, true, 1, true, Stalled}, {20ms, true, false, 0, false, Ai},
        {30ms, false, false, 0, false, Driver}}},
  };
  const auto Start = std::chrono::steady_clock::now();
  for (const TCase& Case : Cases) {
    // A new rule for each case stops one case's silence timer from carrying into the next; Restart
    // anchors it at Start, the same base that each step's offset is added to.
    TCarHoldRule Rule(300ms);
    Rule.Restart(Start);
    for (const TStep& Step : Case.Steps) {
      const TDecision Decision = Rule.Decide({.Now = Start + Step.At,
                                              .AiDrives = Step.AiDrives,
                                              .AiSpoke = Step.AiSpoke,
                                              .DriverBraking = Step.DriverBraking,
                                              .VideoStalled = Step.VideoStalled});
      EXPECT_EQ(Decision, Step.Expected) << Case.Name << " at " << Step.At.count() << " ms";
    }
  }
}

// A silence hold names the AI, a stalled picture says only that the car is held, an override is
// reported, and plain AI driving gives empty text.
TEST(CarHoldTest, WhatTheStatusSays) {
  EXPECT_EQ(CarHoldText({TWho::Hold, TCarHold::AiSilent}), "AI silent: car held");
  EXPECT_EQ(CarHoldText({TWho::Hold, TCarHold::VideoStalled}), "car held");
  EXPECT_EQ(CarHoldText({TWho::Driver, TCarHold::None, true}), "driver override");
  EXPECT_EQ(CarHoldText({TWho::Ai}), "");
}

}  // namespace
