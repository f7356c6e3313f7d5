// The figures of a WebRTC session's link for the driver's overlay and the statistics log, as
// webrtcbin's statistics ("get-stats") give them.
#pragma once

#include <cstdint>
#include <string>

typedef struct _GstStructure GstStructure;

namespace kva {

struct TLinkStats {
  double RoundTripMs = -1;  // -1: not known (yet)
  double JitterMs = -1;
  uint64_t PacketsReceived = 0, BytesReceived = 0;  // of the car's video
  int64_t PacketsLost = 0;
  double BitrateKbps = -1;    // between the last two readings; -1 after the first
  std::string CandidatePair;  // the pair in use as "<local type> - <remote type>", e.g. "host - srflx"
  // Lost packets as a share of those expected, in percent.
  double LossPercent() const;
};

// The link's figures from webrtcbin's statistics structure (one field per statistics object).
// Missing objects leave their figures unknown.
TLinkStats ReadLinkStats(const GstStructure* AStats);

}  // namespace kva
