// Watches one of webrtcbin's jitter buffers and keeps its wait for retransmissions as the car has
// shown it needs (TJitterLatency): its requests going out, the retransmissions and the pictures'
// last packets coming in, each seen at the buffer's sink pad as it passes. The buffer's latency
// is set as the next packet comes in, not a statistics reading later.
//
// Threads: the probes run on GStreamer's threads: the requests, on the buffer's timer thread,
// are only noted; the packets, on the receiving thread, which never holds the buffer's lock (its
// own threads may, as it stops), set its latency. Latency on any thread. The watch lives as long as the buffer's probes hold it,
// and holds the buffer itself without a reference (its probes are called only while it lives).
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>

#include "Shared/JitterLatency.h"

namespace kva {

class TJitterBufferWatch : public std::enable_shared_from_this<TJitterBufferWatch> {
public:
  // Sets the buffer's latency and starts watching it.
  static std::shared_ptr<TJitterBufferWatch> Watch(GstElement* AJitterBuffer, TJitterLatencyPolicy APolicy);

  // The buffer's latency now, in ms; -1 before its first packet (a buffer that carries nothing).
  int Latency() const;
  // The car's key frame came AAfterMs after it was first asked for (TJitterLatency::KeyFrameCame),
  // applied as the next packet comes in.
  void KeyFrameCame(double AAfterMs);

  TJitterBufferWatch(GstElement* AJitterBuffer, TJitterLatencyPolicy APolicy);  // through Watch

private:
  static GstPadProbeReturn OnRequest(GstPad* APad, GstPadProbeInfo* AInfo, gpointer AWatch);
  static GstPadProbeReturn OnPacket(GstPad* APad, GstPadProbeInfo* AInfo, gpointer AWatch);
  void Packet(GstBuffer* ABuffer, TJitterLatency::TTime ANow);
  // With FLock held, on the receiving thread: the rule's latency now, set on the buffer when it
  // changed.
  void Apply(TJitterLatency::TTime ANow);

  GstElement* const FJitterBuffer;
  mutable std::mutex FLock;
  TJitterLatency FRule;
  int FApplied;
  bool FCarries = false;  // a packet came through
};

}  // namespace kva
