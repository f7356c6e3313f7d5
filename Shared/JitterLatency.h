// How long the jitter buffer holds the car's packets, as the link has shown itself to be. On a
// clean link it holds them 10 ms: every millisecond it waits is on the screen. When packets are
// lost, a lost one comes again only after about one round trip (the request out, the
// retransmission back), so the buffer waits that long, and a margin for the link's jitter,
// within a cap; it goes back to 10 ms once the link has been clean for a while. Losses come in
// bursts (Wi-Fi, a mobile cell's hand-over): going back at the first clean second would only
// make the next burst break pictures again before the buffer grows, and each growth holds the
// picture back once by the difference.
#pragma once

#include <chrono>
#include <cstdint>

#include "SessionFigures.h"

namespace kva {

struct TJitterLatencyPolicy {
  int BaseMs = 10;   // on a clean link
  int CapMs = 150;   // never more
  int MarginMs = 20;  // beyond the round trip, and twice the link's jitter on top
  int UnknownRoundTripMs = 100;  // assumed until the link has measured one
  std::chrono::steady_clock::duration CleanPeriod = std::chrono::seconds(10);  // without a loss before going back
};

class TJitterLatency {
public:
  using TClock = std::chrono::steady_clock;

  explicit TJitterLatency(TJitterLatencyPolicy APolicy = {});
  // The latency for the link's figures read at ANow (each reading's counts are totals since the
  // session began).
  int Next(const TLinkStats& AStats, TClock::time_point ANow);
  int Current() const { return FCurrentMs; }
  const TJitterLatencyPolicy& Policy() const { return FPolicy; }

private:
  TJitterLatencyPolicy FPolicy;
  int FCurrentMs;
  int64_t FLost = 0;             // at the last reading
  uint64_t FAsked = 0;           // retransmissions asked for, at the last reading
  TClock::time_point FLastLoss;  // empty: none yet
};

}  // namespace kva
