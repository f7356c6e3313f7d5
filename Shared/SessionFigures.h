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
  int64_t PacketsLost = 0;    // never came, or came again only when asked for
  uint64_t RetransmissionsAsked = 0;  // lost packets asked for again (generic NACK)
  uint64_t Retransmitted = 0;         // of those, came again in time
  double RetransmissionRoundTripMs = -1;  // from a request to its retransmission; -1: none yet
  int64_t SocketDrops = -1;   // dropped by this machine's socket receive buffer; -1: not known
  int JitterBufferMs = -1;    // the jitter buffer's latency; -1: not known
  double BitrateKbps = -1;    // between the last two readings; -1 after the first
  std::string CandidatePair;  // the pair in use as "<local type> - <remote type>", e.g. "host - srflx"
  // Lost packets as a share of those expected, in percent.
  double LossPercent() const;
};

// The link's figures from webrtcbin's statistics structure (one field per statistics object).
// Missing objects leave their figures unknown.
TLinkStats ReadLinkStats(const GstStructure* AStats);

}  // namespace kva
