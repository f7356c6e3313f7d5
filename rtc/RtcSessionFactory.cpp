/*
 * Makes the GStreamer session, handing it the STUN server and latency policy; the caller owns it.
 */
#include "RtcSessionFactory.h"

#include "rtc/libKVARTC2.GStreamer.h"

namespace kva {

std::unique_ptr<TKvaRtcSession> NewRtcSession(std::string AStunServer, TJitterLatencyPolicy ALatency) {
  return std::make_unique<TKvaRtcSessionGstreamer>(std::move(AStunServer), ALatency);
}

}  // namespace kva
