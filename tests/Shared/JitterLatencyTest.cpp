#include "Shared/JitterLatency.h"

#include <gtest/gtest.h>

namespace kva {
namespace {

using namespace std::chrono_literals;

// One reading of the link: its totals and round trips, so many seconds into the drive.
struct TReading {
  double AtSeconds;
  int64_t Lost;
  uint64_t Asked;
  double RoundTripMs, RetransmissionRoundTripMs, JitterMs;
};

TEST(JitterLatencyTest, TheBufferWaitsTwoRoundTripsWhileLossyAndGoesBackWhenClean) {
  const struct {
    const char* Name;
    std::vector<TReading> Readings;
    std::vector<int> Latencies;  // after each reading
  } Cases[] = {
      {"a clean link stays at 10 ms", {{1, 0, 0, 40, -1, 2}, {2, 0, 0, 40, -1, 2}}, {10, 10}},
      {"a loss: two round trips + 20 + twice the jitter", {{1, 0, 0, 40, -1, 2}, {2, 3, 3, 40, -1, 2}}, {10, 104}},
      {"a retransmission asked for counts as a loss (the packet came again)", {{1, 0, 1, 40, -1, 0}}, {100}},
      {"the longer of the two round trips", {{1, 2, 2, 40, 55.5, 0}}, {131}},
      {"no round trip known yet: 50 ms assumed", {{1, 2, 0, 0, -1, 0}}, {120}},
      {"within the cap", {{1, 2, 0, 400, -1, 30}}, {150}},
      {"stays while the link was lossy in the last 10 s",
       {{1, 2, 0, 40, -1, 0}, {5, 2, 0, 40, -1, 0}, {10.9, 2, 0, 40, -1, 0}},
       {100, 100, 100}},
      {"back to 10 ms after 10 s clean", {{1, 2, 0, 40, -1, 0}, {11, 2, 0, 40, -1, 0}}, {100, 10}},
      {"a new loss restarts the clean period",
       {{1, 2, 0, 40, -1, 0}, {8, 3, 0, 40, -1, 0}, {12, 3, 0, 40, -1, 0}, {18, 3, 0, 40, -1, 0}},
       {100, 100, 100, 10}},
      {"grows at once, shrinks only by more than 10 ms",
       {{1, 1, 0, 30, -1, 0}, {2, 2, 0, 50, -1, 0}, {3, 3, 0, 46, -1, 0}, {4, 4, 0, 44, -1, 0}},
       {80, 120, 120, 108}},
      {"counts that fall (a new stream's) are no loss", {{1, 5, 5, 40, -1, 0}, {2, 0, 0, 40, -1, 0}}, {100, 100}},
  };
  for (const auto& Case : Cases) {
    TJitterLatency Latency;
    const TJitterLatency::TClock::time_point Start{1h};
    for (size_t I = 0; I < Case.Readings.size(); ++I) {
      const TReading& R = Case.Readings[I];
      TLinkStats Stats;
      Stats.PacketsLost = R.Lost;
      Stats.RetransmissionsAsked = R.Asked;
      Stats.RoundTripMs = R.RoundTripMs;
      Stats.RetransmissionRoundTripMs = R.RetransmissionRoundTripMs;
      Stats.JitterMs = R.JitterMs;
      const auto At = Start + std::chrono::duration_cast<TJitterLatency::TClock::duration>(
                                  std::chrono::duration<double>(R.AtSeconds));
      EXPECT_EQ(Latency.Next(Stats, At), Case.Latencies[I]) << Case.Name << ", reading " << I;
    }
  }
}

TEST(JitterLatencyTest, ACapBelowTheBaseKeepsTheBase) {
  TJitterLatency Latency({.CapMs = 0});
  EXPECT_EQ(Latency.Current(), 10);
  TLinkStats Lossy;
  Lossy.PacketsLost = 5;
  Lossy.RoundTripMs = 40;
  EXPECT_EQ(Latency.Next(Lossy, TJitterLatency::TClock::now()), 10);
}

}  // namespace
}  // namespace kva
