// Where the program gets its WebRTC sessions: the GStreamer one, without its callers naming
// GStreamer.
#pragma once

#include <memory>
#include <string>

#include "Shared/JitterLatency.h"
#include "rtc/libKVARTC2.h"

namespace kva {

// A session through AStunServer whose jitter buffers wait for lost packets as ALatency says
// (see TKvaRtcSessionGstreamer).
std::unique_ptr<TKvaRtcSession> NewRtcSession(std::string AStunServer, TJitterLatencyPolicy ALatency);

}  // namespace kva
