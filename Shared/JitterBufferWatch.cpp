/*
 * Hooks a jitter buffer's sink pad with two probes that feed TJitterLatency and keep the buffer's
 * "latency" property at the rule's answer. Upstream retransmission requests are noted with their
 * time. Incoming RTP packets are sorted into retransmissions and pictures' final packets, and
 * after each one Apply sets the rule's wait if it changed. Probes and public calls share FRule and
 * FApplied under FLock, and each probe owns a shared_ptr to the watch.
 */
#include "JitterBufferWatch.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <exception>

#include "platform/libGStreamer.h"

namespace kva {

namespace {

using TClock = TJitterLatency::TClock;

// Each probe holds the watch; the last one removed frees it.
gpointer NewRef(const std::shared_ptr<TJitterBufferWatch>& AWatch) { return new std::shared_ptr<TJitterBufferWatch>(AWatch); }
// The probes' destroy notify: frees the shared_ptr that NewRef made, one per probe.
void FreeRef(gpointer AData) { delete static_cast<std::shared_ptr<TJitterBufferWatch>*>(AData); }

// Runs ACall with the watch; nothing unwinds into GStreamer.
template <typename F>
GstPadProbeReturn With(gpointer AData, F&& ACall) {
  // The probe's data is the shared_ptr from NewRef, so the watch outlives every call. An exception
  // is printed, and the probe still passes the item on.
  try {
    ACall(**static_cast<std::shared_ptr<TJitterBufferWatch>*>(AData));
  } catch (const std::exception& E) {
    g_printerr("%s (Shared/JitterBufferWatch)\n", E.what());
  }
  return GST_PAD_PROBE_OK;
}

const GstStructure* CustomEvent(GstPadProbeInfo* AInfo, const char* AName) {
  GstEvent* Event = GST_PAD_PROBE_INFO_EVENT(AInfo);
  if (!Event) return nullptr;
  const GstStructure* Structure = gst_event_get_structure(Event);
  return Structure && gst_structure_has_name(Structure, AName) ? Structure : nullptr;
}

}  // namespace

std::shared_ptr<TJitterBufferWatch> TJitterBufferWatch::Watch(GstElement* AJitterBuffer, TJitterLatencyPolicy APolicy) {
  auto Watch = std::make_shared<TJitterBufferWatch>(AJitterBuffer, APolicy);
  const TGstPadPtr Sink(gst_element_get_static_pad(AJitterBuffer, "sink"));
  // Without a sink pad no probe is added: the latency stays as the constructor set it, and the
  // returned pointer is the watch's only owner.
  if (Sink) {
    gst_pad_add_probe(Sink.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &TJitterBufferWatch::OnRequest, NewRef(Watch), FreeRef);
    gst_pad_add_probe(Sink.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &TJitterBufferWatch::OnPacket, NewRef(Watch), FreeRef);
  }
  return Watch;
}

TJitterBufferWatch::TJitterBufferWatch(GstElement* AJitterBuffer, TJitterLatencyPolicy APolicy)
    : FJitterBuffer(AJitterBuffer), FRule(APolicy), FApplied(FRule.Current()) {
  g_object_set(FJitterBuffer, "latency", static_cast<guint>(FApplied), nullptr);
}

int TJitterBufferWatch::Latency() const {
  std::lock_guard Lock(FLock);
  // -1 until Packet has seen a packet, even though the constructor has already set a latency on
  // the buffer.
  return FCarries ? FApplied : -1;
}

void TJitterBufferWatch::KeyFrameCame(double AAfterMs) {
  std::lock_guard Lock(FLock);
  FRule.KeyFrameCame(AAfterMs);
}

void TJitterBufferWatch::Apply(TJitterLatency::TTime ANow) {
  const int Latency = FRule.Next(ANow);
  // The property is set only on a change, and Next keeps shrinks of StepMs or less from making
  // one.
  if (Latency == FApplied) return;
  FApplied = Latency;
  g_print("Jitter buffer latency %d ms\r\n", Latency);
  g_object_set(FJitterBuffer, "latency", static_cast<guint>(Latency), nullptr);
}

GstPadProbeReturn TJitterBufferWatch::OnRequest(GstPad*, GstPadProbeInfo* AInfo, gpointer AWatch) {
  return With(AWatch, [AInfo](TJitterBufferWatch& AThis) {
    const GstStructure* Request = CustomEvent(AInfo, "GstRTPRetransmissionRequest");
    guint Seqnum = 0, Retry = 0;
    if (!Request || !gst_structure_get_uint(Request, "seqnum", &Seqnum)) return;
    gst_structure_get_uint(Request, "retry", &Retry);
    if (Retry != 0) return;  // a packet's first request is what its answer is timed from
    std::lock_guard Lock(AThis.FLock);
    AThis.FRule.Requested(static_cast<uint16_t>(Seqnum), TClock::now());
  });
}

GstPadProbeReturn TJitterBufferWatch::OnPacket(GstPad*, GstPadProbeInfo* AInfo, gpointer AWatch) {
  return With(AWatch, [AInfo](TJitterBufferWatch& AThis) {
    // One time serves every packet of a list, since they passed the pad together.
    const auto Now = TClock::now();
    if (GstBuffer* Buffer = GST_PAD_PROBE_INFO_BUFFER(AInfo)) {
      AThis.Packet(Buffer, Now);
    } else if (GstBufferList* List = GST_PAD_PROBE_INFO_BUFFER_LIST(AInfo)) {
      for (guint Index = 0; Index < gst_buffer_list_length(List); ++Index) AThis.Packet(gst_buffer_list_get(List, Index), Now);
    }
  });
}

void TJitterBufferWatch::Packet(GstBuffer* ABuffer, TJitterLatency::TTime ANow) {
  GstRTPBuffer Rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(ABuffer, GST_MAP_READ, &Rtp)) return;
  const uint16_t Seqnum = gst_rtp_buffer_get_seq(&Rtp);
  const bool Marker = gst_rtp_buffer_get_marker(&Rtp);
  // Unmapped before the lock is taken. A buffer that does not map as RTP is ignored.
  gst_rtp_buffer_unmap(&Rtp);
  const bool Retransmission = GST_BUFFER_FLAG_IS_SET(ABuffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION);
  std::lock_guard Lock(FLock);
  FCarries = true;
  // A retransmitted final packet counts only as an answer, so the pictures' spacing comes from
  // packets in order.
  if (Retransmission) {
    FRule.Retransmitted(Seqnum, ANow);
  } else if (Marker) {
    FRule.PictureEnded(ANow);
  }
  Apply(ANow);
}

}  // namespace kva
