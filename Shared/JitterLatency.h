// How long the jitter buffer holds a gap in the car's packets open, as the link has shown
// itself to be. Packets in order go on at once whatever the latency: it is what the pictures
// behind a lost packet wait for it. On a clean link 10 ms: every millisecond is on the screen.
// When packets are lost, a lost one comes again a round trip after it was missed (the request
// out, the retransmission back), and a second round trip when the request or the
// retransmission was lost too; so the buffer waits two round trips, a margin and twice the
// link's jitter, within a cap, and goes back to 10 ms once the link has been clean for a while.
// Losses come in bursts (Wi-Fi, a mobile cell's hand-over): going back at the first clean
// second would only let the next burst break pictures again before the buffer grows. While
// losses go on, the latency grows at once and shrinks only by more than StepMs, so that it does
// not follow each reading's jitter.
#pragma once

#include <chrono>
#include <cstdint>

#include "Shared/SessionFigures.h"

namespace kva {

struct TJitterLatencyPolicy {
  int BaseMs = 10;   // on a clean link
  int CapMs = 150;   // never more
  int MarginMs = 20;  // beyond the two round trips, and twice the link's jitter on top
  int UnknownRoundTripMs = 50;  // assumed until the link has measured one
  int StepMs = 10;  // the least shrink while lossy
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
