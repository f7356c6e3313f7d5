#include "libGsWebrtc.h"

#include <gio/gio.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <nice/agent.h>

#include <algorithm>

#include "platform/UdpSocket.h"

namespace kva {

namespace {

constexpr int MediaReceiveBufferBytes = 8 * 1024 * 1024;

std::string PadName(GstPad* APad) {
  const TGCharPtr Name(gst_pad_get_name(APad));
  return Name ? Name.get() : "";
}

void PrintCaps(const GstCaps* ACaps, const char* APrefix) {
  if (gst_caps_is_any(ACaps)) {
    g_print("%sANY\r\n", APrefix);
    return;
  }
  if (gst_caps_is_empty(ACaps)) {
    g_print("%sEMPTY\r\n", APrefix);
    return;
  }
  for (guint I = 0; I < gst_caps_get_size(ACaps); ++I) {
    const GstStructure* Structure = gst_caps_get_structure(ACaps, I);
    g_print("%s%s\r\n", APrefix, gst_structure_get_name(Structure));
    gst_structure_foreach(
        Structure,
        [](GQuark AField, const GValue* AValue, gpointer APrefix) -> gboolean {
          const TGCharPtr Text(gst_value_serialize(AValue));
          g_print("%s  %15s: %s\r\n", static_cast<const char*>(APrefix), g_quark_to_string(AField), Text.get());
          return TRUE;
        },
        const_cast<char*>(APrefix));
  }
}

// The NTP time a buffer carries (nanoseconds since 1900) as microseconds since 1970; 0 without.
int64_t CaptureTimeOf(GstBuffer* ABuffer) {
  static GstCaps* const Ntp = gst_caps_new_empty_simple("timestamp/x-ntp");  // kept for the process
  const GstReferenceTimestampMeta* Meta = gst_buffer_get_reference_timestamp_meta(ABuffer, Ntp);
  constexpr uint64_t NtpToUnixSeconds = 2208988800;
  if (!Meta || Meta->timestamp < NtpToUnixSeconds * GST_SECOND) return 0;
  return static_cast<int64_t>((Meta->timestamp - NtpToUnixSeconds * GST_SECOND) / GST_USECOND);
}

}  // namespace

// Statistics and the jitter buffers.

void TGSWebRtcPipeline::RequestKeyFrame() {
  if (!FSampleSink) return;
  g_print("Key frame requested\r\n");
  // Upstream to the RTP session, which sends the report: a picture-loss report (PLI), which
  // every stack answers, unless the car takes only full intra requests (FIR, asked for by
  // "all-headers").
  GstStructure* Request =
      gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, FCarTakesPli ? FALSE : TRUE, nullptr);
  gst_element_send_event(GST_ELEMENT(FSampleSink), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, Request));
}

void TGSWebRtcPipeline::KeyFrameCame(double AAfterMs) {
  std::lock_guard Lock(FReceiveLock);
  FKeyFrameMs = AAfterMs;
  for (const auto& Watch : FJitterBufferWatches) Watch->KeyFrameCame(AAfterMs);
}

void TGSWebRtcPipeline::KeepJitterBuffer(GstElement* AJitterBuffer) {
  std::lock_guard Lock(FReceiveLock);
  // A packet is missing once a later one came, not when the buffer's guess of its arrival has
  // passed: a camera sends a picture's packets at once and then nothing for a frame's time, so
  // the guess asks for packets not sent yet and, with the short wait of a clean link, gives
  // them up. It is asked for 3 ms after that (room for one that was only overtaken), not after
  // twice the link's jitter: that figure grows with the retransmissions themselves, and the
  // request would come too late.
  g_object_set(AJitterBuffer, "rtx-next-seqnum", FALSE, "rtx-delay", FLatencyPolicy.RequestDelayMs, nullptr);
  // The first packet would wait the whole latency for an earlier one overtaken; two in a row
  // are the stream's start.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(AJitterBuffer), "faststart-min-packets")) {
    g_object_set(AJitterBuffer, "faststart-min-packets", 2u, nullptr);
  }
  FJitterBuffers.emplace_back(GST_ELEMENT(gst_object_ref(AJitterBuffer)));
  FJitterBufferWatches.push_back(TJitterBufferWatch::Watch(AJitterBuffer, FLatencyPolicy));
  if (FKeyFrameMs) FJitterBufferWatches.back()->KeyFrameCame(*FKeyFrameMs);
}

void TGSWebRtcPipeline::EnlargeReceiveBuffers() {
  GObject* IceObject = nullptr;
  g_object_get(FWebrtcbin, "ice-agent", &IceObject, nullptr);
  const TGObjectPtr Ice(IceObject);
  if (!Ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(Ice.get()), "agent")) return;
  GObject* AgentObject = nullptr;
  g_object_get(Ice.get(), "agent", &AgentObject, nullptr);
  const TGObjectPtr Agent(AgentObject);
  if (!Agent) return;
  std::lock_guard Lock(FReceiveLock);
  // webrtcbin numbers its ICE streams from 1, one a transport; with rtcp-mux, RTP and RTCP
  // share component 1.
  for (guint Stream = 1; Stream <= 4; ++Stream) {
    TGObjectPtr Socket(G_OBJECT(nice_agent_get_selected_socket(NICE_AGENT(Agent.get()), Stream, NICE_COMPONENT_TYPE_RTP)));
    if (!Socket) continue;
    const bool Known = std::any_of(FMediaSockets.begin(), FMediaSockets.end(),
                                   [&](const TGObjectPtr& AKnown) { return AKnown.get() == Socket.get(); });
    if (Known) continue;
    // A second of 1080p60 at its peak rate, and a burst after a stall of the receiving thread.
    const int Granted = EnlargeReceiveBuffer(g_socket_get_fd(G_SOCKET(Socket.get())), MediaReceiveBufferBytes);
    g_print("Media socket receive buffer %d KiB\r\n", Granted / 1024);
    FMediaSockets.push_back(std::move(Socket));
  }
}

void TGSWebRtcPipeline::AddReceiveFigures(TLinkStats& AStats) {
  std::lock_guard Lock(FReceiveLock);
  for (const auto& Watch : FJitterBufferWatches) AStats.JitterBufferMs = std::max(AStats.JitterBufferMs, Watch->Latency());
  for (const TGstElementPtr& Buffer : FJitterBuffers) {
    GstStructure* Figures = nullptr;
    g_object_get(Buffer.get(), "stats", &Figures, nullptr);
    if (!Figures) continue;
    const TGstStructurePtr Owned(Figures);
    guint64 Asked = 0, Succeeded = 0, RoundTrip = 0;
    gst_structure_get_uint64(Figures, "rtx-count", &Asked);
    gst_structure_get_uint64(Figures, "rtx-success-count", &Succeeded);
    AStats.RetransmissionsAsked += Asked;
    AStats.Retransmitted += Succeeded;
    if (gst_structure_get_uint64(Figures, "rtx-rtt", &RoundTrip) && RoundTrip > 0) {
      AStats.RetransmissionRoundTripMs = std::max(AStats.RetransmissionRoundTripMs, static_cast<double>(RoundTrip) / 1e6);
    }
  }
  for (const TGObjectPtr& Socket : FMediaSockets) {
    if (const auto Drops = ReceiveDrops(g_socket_get_fd(G_SOCKET(Socket.get())))) {
      AStats.SocketDrops = std::max<int64_t>(AStats.SocketDrops, 0) + static_cast<int64_t>(*Drops);
    }
  }
}

// Incoming media.

void TGSWebRtcPipeline::HandleIncomingStream(GstPad* APad) {
  if (GST_PAD_DIRECTION(APad) != GST_PAD_SRC) return;
  const auto MediaOf = [](const GstCaps* ACaps) {
    const char* Value = nullptr;
    if (ACaps && !gst_caps_is_any(ACaps) && !gst_caps_is_empty(ACaps)) {
      Value = gst_structure_get_string(gst_caps_get_structure(ACaps, 0), "media");
    }
    return std::string(Value ? Value : "");
  };
  std::string Media;
  if (const TGstCapsPtr Caps{gst_pad_get_current_caps(APad)}) {
    Media = MediaOf(Caps.get());
    PrintCaps(Caps.get(), "    ");
  } else {
    g_print("Pad %s has no caps, can't do anything, ignoring", PadName(APad).c_str());
    // webrtcbin can announce a stream before its caps are set; the caps it can take still
    // name the media, and the car's video must not end in decodebin for want of them.
    const TGstCapsPtr Possible(gst_pad_query_caps(APad, nullptr));
    Media = MediaOf(Possible.get());
  }
  GstElement* Pipeline = FGstPipeline.get();
  if (Media.starts_with("video")) {
    GstElement* Queue = gst_element_factory_make("queue", nullptr);
    GstElement* Depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* Parse = gst_element_factory_make("h264parse", nullptr);
    GstElement* Filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* AppSink = gst_element_factory_make("appsink", nullptr);
    if (!Checked(Queue && Depay && Parse && Filter && AppSink)) {
      for (GstElement* Element : {Queue, Depay, Parse, Filter, AppSink}) {
        if (Element) gst_object_unref(gst_object_ref_sink(Element));
      }
      return;
    }
    const TGstCapsPtr Caps(gst_caps_new_simple("video/x-h264", "alignment", G_TYPE_STRING, "au", "stream-format",
                                               G_TYPE_STRING, "byte-stream", nullptr));
    g_object_set(Filter, "caps", Caps.get(), nullptr);
    // Every access unit goes to the owner the moment it is complete: no wait for its time on
    // the clock (the jitter buffer has paced it), and no part in the pipeline's preroll, so a
    // sink added later for another stream cannot hold the video back.
    g_object_set(AppSink, "sync", FALSE, "async", FALSE, nullptr);
    ConnectSampleSink(AppSink);
    gst_bin_add_many(GST_BIN(Pipeline), Queue, Depay, Parse, Filter, AppSink, nullptr);
    for (GstElement* Element : {Queue, Depay, Parse, Filter, AppSink}) gst_element_sync_state_with_parent(Element);
    gst_element_link_many(Queue, Depay, Parse, Filter, AppSink, nullptr);
    const TGstPadPtr QueueSink(gst_element_get_static_pad(Queue, "sink"));
    WatchPictureCompleteness(QueueSink.get());
    gst_pad_link(APad, QueueSink.get());
    return;
  }
  GstElement* Decodebin = gst_element_factory_make("decodebin", nullptr);
  if (!Checked(Decodebin != nullptr)) return;
  ConnectDecodedPads(Decodebin);
  gst_bin_add(GST_BIN(Pipeline), Decodebin);
  gst_element_sync_state_with_parent(Decodebin);
  // The pad that was added, not whichever source pad of webrtcbin happens to be free.
  const TGstPadPtr DecodebinSink(gst_element_get_static_pad(Decodebin, "sink"));
  Checked(gst_pad_link(APad, DecodebinSink.get()) == GST_PAD_LINK_OK, "Linking the stream to decodebin failed");
}

void TGSWebRtcPipeline::HandleDecodedStream(GstPad* APad) {
  const TGstCapsPtr Caps(gst_pad_get_current_caps(APad));
  if (!Caps) {
    g_print("Pad %s has no caps, can't do anything, ignoring", PadName(APad).c_str());
    return;
  }
  const std::string_view Name = gst_structure_get_name(gst_caps_get_structure(Caps.get(), 0));
  if (Name.starts_with("video")) {
    HandleMediaStream(APad, "videoconvert", "autovideosink");
  } else if (Name.starts_with("audio")) {
    HandleMediaStream(APad, "audioconvert", "autoaudiosink");
  } else {
    g_printerr("Unknown pad %s, ignoring", PadName(APad).c_str());
  }
}

void TGSWebRtcPipeline::HandleMediaStream(GstPad* APad, const char* AConvertName, const char* ASinkName) {
  g_print("Trying to handle stream with %s ! %s", AConvertName, ASinkName);
  GstElement* Queue = gst_element_factory_make("queue", nullptr);
  GstElement* Convert = gst_element_factory_make(AConvertName, nullptr);
  GstElement* Sink = gst_element_factory_make(ASinkName, nullptr);
  GstElement* Resample =
      std::string_view(AConvertName) == "audioconvert" ? gst_element_factory_make("audioresample", nullptr) : nullptr;
  const bool IsAudio = std::string_view(AConvertName) == "audioconvert";
  if (!Checked(Queue && Convert && Sink && (!IsAudio || Resample))) {
    // Left unlinked: nothing more is built for this pad.
    for (GstElement* Element : {Queue, Convert, Sink, Resample}) {
      if (Element) gst_object_unref(gst_object_ref_sink(Element));
    }
    return;
  }
  // A sink added to the playing pipeline would otherwise take the whole pipeline back to
  // preroll until it has prerolled itself, holding the car's video back meanwhile.
  if (GST_IS_BIN(Sink)) g_object_set(Sink, "async-handling", TRUE, nullptr);
  GstBin* Bin = GST_BIN(FGstPipeline.get());
  if (IsAudio) {
    gst_bin_add_many(Bin, Queue, Convert, Resample, Sink, nullptr);
    for (GstElement* Element : {Queue, Convert, Resample, Sink}) gst_element_sync_state_with_parent(Element);
    gst_element_link_many(Queue, Convert, Resample, Sink, nullptr);
  } else {
    gst_bin_add_many(Bin, Queue, Convert, Sink, nullptr);
    for (GstElement* Element : {Queue, Convert, Sink}) gst_element_sync_state_with_parent(Element);
    gst_element_link_many(Queue, Convert, Sink, nullptr);
  }
  const TGstPadPtr QueueSink(gst_element_get_static_pad(Queue, "sink"));
  if (!Checked(gst_pad_link(APad, QueueSink.get()) == GST_PAD_LINK_OK)) return;
  GST_DEBUG_BIN_TO_DOT_FILE_WITH_TS(Bin, GST_DEBUG_GRAPH_SHOW_ALL, "pipeline");
}

void TGSWebRtcPipeline::WatchPictureCompleteness(GstPad* APad) {
  const auto Probe = [](GstPad*, GstPadProbeInfo* AInfo, gpointer AData) {
    auto& Completeness = **static_cast<std::shared_ptr<TPictureCompleteness>*>(AData);
    if (GstEvent* Event = (GST_PAD_PROBE_INFO_TYPE(AInfo) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
                              ? GST_PAD_PROBE_INFO_EVENT(AInfo)
                              : nullptr) {
      const GstStructure* Structure = gst_event_get_structure(Event);
      if (Structure && gst_structure_has_name(Structure, "GstRTPPacketLost")) Completeness.Lost();
      return GST_PAD_PROBE_OK;
    }
    const auto Packet = [&Completeness](GstBuffer* ABuffer) {
      GstRTPBuffer Rtp = GST_RTP_BUFFER_INIT;
      if (!gst_rtp_buffer_map(ABuffer, GST_MAP_READ, &Rtp)) return;
      const bool Final = gst_rtp_buffer_get_marker(&Rtp);
      const uint32_t RtpTime = gst_rtp_buffer_get_timestamp(&Rtp);
      gst_rtp_buffer_unmap(&Rtp);
      Completeness.Packet(GST_BUFFER_PTS(ABuffer), RtpTime, Final);
    };
    if (GstBuffer* Buffer = GST_PAD_PROBE_INFO_BUFFER(AInfo)) {
      Packet(Buffer);
    } else if (GstBufferList* List = GST_PAD_PROBE_INFO_BUFFER_LIST(AInfo)) {
      for (guint Index = 0; Index < gst_buffer_list_length(List); ++Index) Packet(gst_buffer_list_get(List, Index));
    }
    return GST_PAD_PROBE_OK;
  };
  gst_pad_add_probe(
      APad,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      Probe, new std::shared_ptr<TPictureCompleteness>(FCompleteness),
      [](gpointer AData) { delete static_cast<std::shared_ptr<TPictureCompleteness>*>(AData); });
}

GstFlowReturn TGSWebRtcPipeline::HandleNewSample(GstAppSink* AAppSink) {
  if (FOnNewGsSample) return FOnNewGsSample(AAppSink, this);
  const TGstSamplePtr Sample(gst_app_sink_pull_sample(AAppSink));
  if (!Sample) return GST_FLOW_OK;
  if (!FHasFirstFrames.exchange(true)) {
    gint Width = 0, Height = 0;
    if (const GstCaps* Caps = gst_sample_get_caps(Sample.get())) {
      const GstStructure* Structure = gst_caps_get_structure(Caps, 0);
      gst_structure_get_int(Structure, "width", &Width);
      gst_structure_get_int(Structure, "height", &Height);
    }
    FFrameWidth = Width;
    FFrameHeight = Height;
  }
  GstBuffer* Buffer = gst_sample_get_buffer(Sample.get());
  GstMapInfo Map;
  if (!Buffer || !gst_buffer_map(Buffer, &Map, GST_MAP_READ)) return GST_FLOW_OK;
  // The depayloader marks the unit after a gap (the stream's first unit is marked too), and the
  // packets told which pictures lost data, also where the depayloader's mark misses it.
  const bool AfterGap = GST_BUFFER_FLAG_IS_SET(Buffer, GST_BUFFER_FLAG_DISCONT) && FSampledBefore;
  FSampleFollowsLoss = AfterGap || !FCompleteness->Whole(GST_BUFFER_PTS(Buffer));
  FSampleCutShort = !AfterGap && FCompleteness->CutShort(GST_BUFFER_PTS(Buffer));
  FSampledBefore = true;
  // Unmapped whatever the owner's handler does.
  struct TUnmap {
    GstBuffer* Buffer;
    GstMapInfo& Map;
    ~TUnmap() { gst_buffer_unmap(Buffer, &Map); }
  } Unmap{Buffer, Map};
  FSampleCaptureTime = CaptureTimeOf(Buffer);
  // Units the jitter buffer let go of together (after a retransmission) go on at a pace the
  // window can draw; the queue before the depayloader holds what comes meanwhile.
  const GstClockTime MediaTime = GST_BUFFER_PTS(Buffer);
  std::this_thread::sleep_until(FPacer.Due(std::chrono::steady_clock::now(),
                                           std::chrono::nanoseconds(GST_CLOCK_TIME_IS_VALID(MediaTime)
                                                                        ? static_cast<int64_t>(MediaTime)
                                                                        : -1)));
  FSampleSink = AAppSink;
  if (FOnNewSample) FOnNewSample(Map.data, static_cast<int32_t>(Map.size));
  FSampleSink = nullptr;
  return GST_FLOW_OK;
}

}  // namespace kva
