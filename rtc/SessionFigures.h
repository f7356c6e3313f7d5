// Figures of a WebRTC session for the driver's overlay and the statistics log: the link's, as
// webrtcbin's statistics ("get-stats") give them, and the video's, as the session measures them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// When a picture came out of the decoder (100 ns units of the monotonic clock), and when the car
// captured it (microseconds since 1970 by the car's clock; 0: the car did not say).
struct TPictureTimes {
  int64_t Decoded = 0;
  int64_t Captured = 0;
};

struct TVideoFigures {
  int Width = 0, Height = 0;  // of the pictures decoded; 0 before the first
  double DecodeMedianMs = 0, DecodeWorstMs = 0;  // over the last second
  uint64_t Replaced = 0;  // pictures a newer one replaced before they were drawn
  std::vector<float> DecodeTimesMs;  // the last 10 seconds, oldest first
};

}  // namespace kva
