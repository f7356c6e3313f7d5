#include "JitterLatency.h"

#include <algorithm>
#include <cmath>

namespace kva {

TJitterLatency::TJitterLatency(TJitterLatencyPolicy APolicy)
    : FPolicy(APolicy), FCurrentMs(std::clamp(APolicy.BaseMs, 0, std::max(APolicy.BaseMs, APolicy.CapMs))) {}

int TJitterLatency::Next(const TLinkStats& AStats, TClock::time_point ANow) {
  // Packets lost on the way, whether or not they came again later, and requests for them.
  const bool Lossy = AStats.PacketsLost > FLost || AStats.RetransmissionsAsked > FAsked;
  FLost = AStats.PacketsLost;  // counts that fall (a new stream's) start again from there
  FAsked = AStats.RetransmissionsAsked;
  if (Lossy) {
    FLastLoss = ANow;
    // The longer of the two round trips known: the reports' and the retransmissions' own.
    double RoundTrip = std::max(AStats.RoundTripMs, AStats.RetransmissionRoundTripMs);
    if (RoundTrip <= 0) RoundTrip = FPolicy.UnknownRoundTripMs;
    const double Wanted = 2 * RoundTrip + FPolicy.MarginMs + 2 * std::max(AStats.JitterMs, 0.0);
    const int Latency = std::clamp(static_cast<int>(std::ceil(Wanted)), FPolicy.BaseMs, std::max(FPolicy.BaseMs, FPolicy.CapMs));
    if (Latency > FCurrentMs || Latency < FCurrentMs - FPolicy.StepMs) FCurrentMs = Latency;
  } else if (FLastLoss == TClock::time_point{} || ANow - FLastLoss >= FPolicy.CleanPeriod) {
    FCurrentMs = FPolicy.BaseMs;
  }
  return FCurrentMs;
}

}  // namespace kva
