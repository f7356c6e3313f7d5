/*
 * Builds and drives a GStreamer webrtcbin peer. The constructor parses a launch line of encoder
 * and payloader branches into a pipeline and pins ICE to one address; Start then wires signals and
 * probes and brings the pipeline to PLAYING. Negotiation goes through CreateDescription and
 * ApplyDescription, which block on webrtcbin promises, and outgoing SDP is rewritten by
 * WithRealPorts. Probes on the encoder pads match pushed frame numbers to capture and encode times
 * in the FFrames ring, and netsim elements inserted as aux senders carry the impairment that
 * Impair sets. FLock guards the shared vectors, ring, description and impairment; counters are
 * atomics bumped from streaming threads.
 */
#include "WebRtcPeer.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>
#include <nice/agent.h>


#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kva::sim {

namespace {

// webrtcbin offers every section after the first as "a=bundle-only" with port 0, which some
// answerers read as refused: the car offers them with the discard port instead, line by line.
std::string WithRealPorts(const std::string& ADescription) {
  // The text is split on newlines, and one media section (from an "m=" line up to the next) is
  // buffered at a time, so the whole section is known before any of its lines is written out.
  std::istringstream Lines(ADescription);
  std::vector<std::string> Section;
  std::string Result, Line;
  // A section holding "a=bundle-only" loses that line, and its m= port of 0 becomes 9; other
  // sections pass unchanged. Every kept line gets CRLF again. Example: "m=audio 0
  // UDP/TLS/RTP/SAVPF 97" has its first space right at " 0 ", so it becomes "m=audio 9
  // UDP/TLS/RTP/SAVPF 97".
  const auto EndSection = [&] {
    const bool BundleOnly = std::find(Section.begin(), Section.end(), "a=bundle-only") != Section.end();
    for (std::string& Kept : Section) {
      if (BundleOnly && Kept == "a=bundle-only") continue;
      const size_t Port = Kept.find(" 0 ");
      // The first space must be the one before " 0 ": a 0 later on the line, such as a payload
      // type, is left alone.
      if (BundleOnly && Kept.starts_with("m=") && Port != std::string::npos && Kept.find(' ') == Port) Kept[Port + 1] = '9';
      Result += Kept + "\r\n";
    }
    Section.clear();
  };
  while (std::getline(Lines, Line)) {
    // getline strips only '\n'; the '\r' of CRLF text is removed here so that the comparison with
    // "a=bundle-only" matches.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    // The session-level lines before the first m= form the first buffered group; with no
    // bundle-only line, they pass through unchanged.
    if (Line.starts_with("m=")) EndSection();
    Section.push_back(Line);
  }
  // Flushes the last media section, which no following m= line would end.
  EndSection();
  return Result;
}

// Sets a netsim element to make the network AImpairment describes.
void ApplyImpairment(GstElement* ANetwork, const TMediaImpairment& AImpairment) {
  // netsim delays a packet only with delay-probability; 1.0 when any delay or jitter is asked, 0
  // so that nothing is held otherwise.
  const bool Delayed = AImpairment.DelayMs > 0 || AImpairment.JitterMs > 0;
  // The largest delay first: netsim keeps the smallest no larger than the largest.
  g_object_set(ANetwork, "max-delay", AImpairment.DelayMs + AImpairment.JitterMs, nullptr);
  // Example: DelayMs 50 and JitterMs 20 give max-delay 70 and min-delay 50, so each packet waits
  // 50 to 70 ms. Loss is clamped to 0..1 before it becomes the float drop-probability.
  g_object_set(ANetwork, "min-delay", AImpairment.DelayMs, "delay-probability", Delayed ? 1.0f : 0.0f,
               "drop-probability", static_cast<float>(std::clamp(AImpairment.Loss, 0.0, 1.0)), "allow-reordering",
               AImpairment.Reorder ? TRUE : FALSE, nullptr);
}

// Builds the gst_parse_launch text: a webrtcbin named "peer" with max-bundle, and each enabled
// branch ending in "peer." so that it links to a new webrtcbin sink pad. The names "camera",
// "encoder" and "peer" are looked up later by the constructor, WatchEncoder and Start. With
// neither video nor audio, only webrtcbin remains.
std::string LaunchDescription(const TWebRtcPeerOptions& AOptions) {
  std::string Launch = "webrtcbin name=peer bundle-policy=max-bundle ";
  if (AOptions.SendVideo) {
    // Example: the defaults 320x240 at 30 give
    // "video/x-raw,format=I420,width=320,height=240,framerate=30/1". These are the appsrc caps for
    // pushed pictures, or a caps filter after videotestsrc otherwise.
    const std::string Raw = "video/x-raw,format=I420,width=" + std::to_string(AOptions.Width) +
                            ",height=" + std::to_string(AOptions.Height) +
                            ",framerate=" + std::to_string(AOptions.Framerate) + "/1";
    Launch += AOptions.PushedVideo
                  // A picture late for the encoder is dropped rather than queued: a camera's
                  // picture is worth less with each frame that waits.
                  ? "appsrc name=camera is-live=true format=time max-buffers=2 leaky-type=downstream caps=\"" + Raw +
                        "\" ! "
                  : "videotestsrc is-live=true pattern=" + AOptions.Pattern + " ! " + Raw + " ! videoconvert ! queue ! ";
    // key-int-max=30 at the default 30 fps gives a key frame at least once a second.
    Launch += "x264enc name=encoder tune=zerolatency speed-preset=ultrafast key-int-max=30 "
              "bitrate=2000 ! video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=0 pt=96 ! "
              // x264 puts its parameter sets before each key frame itself; the payloader adding
              // them again before every slice of a key frame would cut the frame in two access
              // units (a parameter set after a slice begins a new one).
              // x264's constrained baseline says 42c0xx; the agent asks for profile-level-id 42001f
              // and webrtcbin matches the text, so the stream is announced as that.
              "capssetter caps=\"application/x-rtp,profile-level-id=(string)42001f,profile=(string)baseline\" ! "
              "application/x-rtp,media=video,encoding-name=H264,payload=96 ! peer. ";
  }
  // The audio branch is always a test tone, on payload type 97, apart from video's 96, so both can
  // share the bundle.
  if (AOptions.SendAudio) {
    Launch += "audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=97 ! "
              "application/x-rtp,media=audio,encoding-name=OPUS,payload=97 ! peer. ";
  }
  return Launch;
}

// ICE on AAddress alone: UDP host candidates of that address, no ICE-TCP, no UPnP.
void KeepIceTo(GstElement* AWebrtcbin, const std::string& AAddress) {
  // Reads webrtcbin's "ice-agent", requires a libnice-backed one (found by its "agent" property),
  // and turns ICE-TCP and UPnP off only where those properties exist. Adding one local address
  // makes libnice gather host candidates on it alone. Throws when the agent is missing or the
  // address does not parse or cannot be added.
  GObject* IceObject = nullptr;
  g_object_get(AWebrtcbin, "ice-agent", &IceObject, nullptr);
  // g_object_get hands back a new reference for an object property; it is held in TGObjectPtr for
  // the rest of the function.
  const TGObjectPtr Ice(IceObject);
  const auto Has = [](GObject* AObject, const char* AProperty) {
    return AObject && g_object_class_find_property(G_OBJECT_GET_CLASS(AObject), AProperty) != nullptr;
  };
  // Has is false for a null object too, so a missing ice-agent ends here.
  if (!Has(Ice.get(), "agent")) throw std::runtime_error("Test peer: webrtcbin's ICE has no libnice agent");
  if (Has(Ice.get(), "ice-tcp")) g_object_set(Ice.get(), "ice-tcp", FALSE, nullptr);
  GObject* AgentObject = nullptr;
  g_object_get(Ice.get(), "agent", &AgentObject, nullptr);
  const TGObjectPtr Agent(AgentObject);
  if (Has(Agent.get(), "upnp")) g_object_set(Agent.get(), "upnp", FALSE, nullptr);
  NiceAddress Address;
  nice_address_init(&Address);
  if (!nice_address_set_from_string(&Address, AAddress.c_str()) ||
      !nice_agent_add_local_address(NICE_AGENT(Agent.get()), &Address)) {
    throw std::runtime_error("Test peer: cannot keep ICE to " + AAddress);
  }
}

}  // namespace

// gst_init runs only if GStreamer is not yet initialised in the process.
TWebRtcPeer::TWebRtcPeer(TWebRtcPeerOptions AOptions) : FOptions(std::move(AOptions)) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GError* Failure = nullptr;
  GstElement* Pipeline = gst_parse_launch(LaunchDescription(FOptions).c_str(), &Failure);
  // gst_parse_launch can return a pipeline and an error together; the floating reference is sunk
  // first, so FPipeline owns it before the error check throws.
  FPipeline.reset(Pipeline ? GST_ELEMENT(gst_object_ref_sink(Pipeline)) : nullptr);
  if (const TGErrorPtr Error{Failure}) throw std::runtime_error(std::string("Test peer pipeline: ") + Error->message);
  // "peer" is found in every case, since each launch text begins with it.
  FWebrtcbin.reset(gst_bin_get_by_name(GST_BIN(FPipeline.get()), "peer"));
  KeepIceTo(FWebrtcbin.get(), FOptions.IceAddress);
  // Null unless PushedVideo, as only that branch names an appsrc "camera"; PushVideoFrame checks
  // for it.
  FCamera.reset(gst_bin_get_by_name(GST_BIN(FPipeline.get()), "camera"));
  // These caps only name the reference-timestamp meta that carries frame numbers; the same caps
  // are used to add the meta and to look it up.
  FFrameNumberCaps.reset(gst_caps_new_empty_simple("timestamp/x-kva-frame-number"));
}

// The pipeline is set to NULL in the body, so streaming threads stop before the members holding
// the elements are destroyed.
TWebRtcPeer::~TWebRtcPeer() { gst_element_set_state(FPipeline.get(), GST_STATE_NULL); }

// Call once, after the handlers are set and before negotiation. Signals are connected and NACK,
// retransmission, encoder and connection watches are installed while the pipeline is still NULL.
// rtpbin is looked up after the READY transition. The peer's own channel is made before PLAYING.
void TWebRtcPeer::Start() {
  // The '+' turns the captureless lambda into a plain function pointer for G_CALLBACK; this is the
  // user data, the signal's last argument.
  g_signal_connect(FWebrtcbin.get(), "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint AIndex, gchar* ACandidate, TWebRtcPeer* ASelf) {
                     if (ASelf->FOnIceCandidate) ASelf->FOnIceCandidate(static_cast<int>(AIndex), ACandidate);
                   }),
                   this);
  g_signal_connect(FWebrtcbin.get(), "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* AChannel, TWebRtcPeer* ASelf) {
                     // webrtcbin passes a borrowed channel; the added reference lets FChannels own
                     // it, and AOwn false places it after the peer's own.
                     ASelf->AddChannel(TGstDataChannelPtr(GST_WEBRTC_DATA_CHANNEL(g_object_ref(AChannel))), false);
                   }),
                   this);
  g_signal_connect(FWebrtcbin.get(), "pad-added", G_CALLBACK(&TWebRtcPeer::OnPadAdded), this);
  // The network on the car's side, after the RTP session and its store of sent packets, as a
  // real network loses packets (and the retransmissions with them): untouched until a fault
  // impairs it.
  g_signal_connect(FWebrtcbin.get(), "request-aux-sender",
                   G_CALLBACK(+[](GstElement*, GObject*, TWebRtcPeer* ASelf) -> GstElement* {
                     // Each transport session asks for an aux sender. The netsim gets the current
                     // impairment under FLock, so an Impair call running at the same time is not
                     // missed. It is kept with an extra reference so that later Impair calls reach
                     // it, while the element returned goes to webrtcbin.
                     GstElement* Network = gst_element_factory_make("netsim", nullptr);
                     std::lock_guard Lock(ASelf->FLock);
                     ApplyImpairment(Network, ASelf->FImpairment);
                     ASelf->FNetworks.emplace_back(GST_ELEMENT(gst_object_ref(Network)));
                     return Network;
                   }),
                   this);
  // Cars answer the far side's requests for lost packets (generic NACK) with retransmissions,
  // from the last second of packets sent (a key frame alone can be a few hundred).
  g_signal_connect(FPipeline.get(), "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* AElement) {
                     // deep-element-added fires for elements added anywhere below the pipeline,
                     // webrtcbin's insides included, so rtprtxsend made during negotiation is
                     // caught. max-size-time 1000 keeps one second of packets; max-size-packets 0
                     // lifts the packet cap.
                     const GstElementFactory* Factory = gst_element_get_factory(AElement);
                     if (Factory && std::string_view(GST_OBJECT_NAME(Factory)) == "rtprtxsend") {
                       g_object_set(AElement, "max-size-time", 1000u, "max-size-packets", 0u, nullptr);
                     }
                   }),
                   nullptr);
  // get-transceivers gives a GArray of the transceivers existing at this point; each gets do-nack,
  // and the array is released afterwards.
  GArray* Transceivers = nullptr;
  g_signal_emit_by_name(FWebrtcbin.get(), "get-transceivers", &Transceivers);
  for (guint I = 0; Transceivers && I < Transceivers->len; ++I) {
    g_object_set(g_array_index(Transceivers, GstWebRTCRTPTransceiver*, I), "do-nack", TRUE, nullptr);
  }
  if (Transceivers) g_array_unref(Transceivers);
  // Only with video, as the "encoder" element exists only then.
  if (FOptions.SendVideo) WatchEncoder();
  WatchConnection();
  gst_element_set_state(FPipeline.get(), GST_STATE_READY);
  // Sender reports give the capture time of an RTP time stamp (GStreamer gives the send time by
  // default), as cameras built on libwebrtc report it: the agent measures glass-to-glass by it.
  if (const TGstElementPtr RtpBin{gst_bin_get_by_name(GST_BIN(FWebrtcbin.get()), "rtpbin")}) {
    g_object_set(RtpBin.get(), "rtcp-sync-send-time", FALSE, nullptr);
    WatchRtcp(RtpBin.get());
  }
  // The own channel is made before any offer, so it is part of the negotiated session. The
  // returned reference is taken as it is, and AddChannel puts the channel first.
  if (!FOptions.DataChannelLabel.empty()) {
    GstWebRTCDataChannel* Channel = nullptr;
    g_signal_emit_by_name(FWebrtcbin.get(), "create-data-channel", FOptions.DataChannelLabel.c_str(), nullptr, &Channel);
    if (Channel) AddChannel(TGstDataChannelPtr(Channel), true);
  }
  // After PLAYING, the wait below polls at most 500 times with 10 ms sleeps, about 5 s, and
  // returns whether or not all caps arrived.
  gst_element_set_state(FPipeline.get(), GST_STATE_PLAYING);
  // webrtcbin learns what a stream is (its kind) from the stream's caps; until they arrive it
  // cannot match the stream to an offered media section. Wait for them.
  for (int Attempt = 0; Attempt < 500 && !AllStreamsHaveCaps(); ++Attempt) g_usleep(10000);
}

// Pairs pushed pictures with encoder output by order alone. The sink probe queues each frame
// number read from the meta in FEncoding. The source buffer probe pops the oldest number and
// stamps its ring slot's Encoded time. A third probe counts upstream force-key-unit events.
void TWebRtcPeer::WatchEncoder() {
  const TGstElementPtr Encoder(gst_bin_get_by_name(GST_BIN(FPipeline.get()), "encoder"));
  // The encoder gives each picture out before it takes the next (no reordering, no look-ahead)
  // but changes time stamps and metas: pictures are told by their order.
  const TGstPadPtr Input(gst_element_get_static_pad(Encoder.get(), "sink"));
  gst_pad_add_probe(
      Input.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* AInfo, gpointer AData) -> GstPadProbeReturn {
        auto* Self = static_cast<TWebRtcPeer*>(AData);
        GstBuffer* Buffer = GST_PAD_PROBE_INFO_BUFFER(AInfo);
        // Buffers without the meta, such as test-pattern pictures, are skipped. The bound of 256
        // (FFrames' size) keeps the queue from growing if output stops.
        if (GstReferenceTimestampMeta* Meta = gst_buffer_get_reference_timestamp_meta(Buffer, Self->FFrameNumberCaps.get())) {
          std::lock_guard Lock(Self->FLock);
          if (Self->FEncoding.size() < Self->FFrames.size()) Self->FEncoding.push_back(static_cast<uint32_t>(Meta->timestamp));
        }
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
  const TGstPadPtr Output(gst_element_get_static_pad(Encoder.get(), "src"));
  // The far side's picture-loss reports arrive as requests for a key frame, which x264 honours.
  gst_pad_add_probe(
      Output.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* AInfo, gpointer AData) -> GstPadProbeReturn {
        if (gst_event_has_name(GST_PAD_PROBE_INFO_EVENT(AInfo), "GstForceKeyUnit")) {
          ++static_cast<TWebRtcPeer*>(AData)->FKeyFrameRequests;
        }
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
  gst_pad_add_probe(
      Output.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* AInfo, gpointer AData) -> GstPadProbeReturn {
        auto* Self = static_cast<TWebRtcPeer*>(AData);
        GstBuffer* Buffer = GST_PAD_PROBE_INFO_BUFFER(AInfo);
        {
          const auto Now = std::chrono::steady_clock::now();
          std::lock_guard Lock(Self->FLock);
          if (!Self->FEncoding.empty()) {
            // Example: frames 7 and 8 enter, and the first output pops 7 and writes slot 7 % 256 =
            // 7. Had frame 263 (263 % 256 = 7) already taken that slot, the Frame check leaves it
            // untouched.
            const uint32_t Frame = Self->FEncoding.front();
            Self->FEncoding.pop_front();
            TFrameTimes& Times = Self->FFrames[Frame % Self->FFrames.size()];
            if (Times.Frame == Frame) Times.Encoded = Now;
          }
        }
        // The encoded bytes go to FOnEncoded outside FLock, mapped read-only and unmapped after
        // the call.
        GstMapInfo Map;
        if (Self->FOnEncoded && gst_buffer_map(Buffer, &Map, GST_MAP_READ)) {
          Self->FOnEncoded(Map.data, Map.size);
          gst_buffer_unmap(Buffer, &Map);
        }
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
}

void TWebRtcPeer::WatchConnection() {
  // One handler serves both notify signals and reads both states each time. Each time point is
  // written only the first time its state is reached, the empty time_point meaning "not yet".
  const auto Reached = +[](GstElement* AWebrtcbin, GParamSpec*, TWebRtcPeer* ASelf) {
    guint Ice = 0, Connection = 0;
    g_object_get(AWebrtcbin, "ice-connection-state", &Ice, "connection-state", &Connection, nullptr);
    const auto Now = std::chrono::steady_clock::now();
    std::lock_guard Lock(ASelf->FLock);
    TConnectionTimes& Times = ASelf->FConnectionTimes;
    if ((Ice == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || Ice == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) &&
        Times.IceConnected == std::chrono::steady_clock::time_point{}) {
      Times.IceConnected = Now;
    }
    if (Connection == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && Times.Connected == std::chrono::steady_clock::time_point{}) {
      Times.Connected = Now;
    }
  };
  g_signal_connect(FWebrtcbin.get(), "notify::ice-connection-state", G_CALLBACK(Reached), this);
  g_signal_connect(FWebrtcbin.get(), "notify::connection-state", G_CALLBACK(Reached), this);
}

// Returns false without a camera (no PushedVideo) or while the pipeline has no clock. The PTS is
// the pipeline's running time now, clock time minus base time, as a live source stamps.
bool TWebRtcPeer::PushVideoFrame(std::vector<uint8_t> AI420, uint32_t AFrame) {
  const TGstClockPtr Clock(gst_element_get_clock(FPipeline.get()));
  if (!FCamera || !Clock) return false;
  const GstClockTime RunningTime = gst_clock_get_time(Clock.get()) - gst_element_get_base_time(FPipeline.get());
  // The vector moves to the heap and is wrapped without copying; the destroy notify deletes it
  // once GStreamer frees the memory.
  auto* Bytes = new std::vector<uint8_t>(std::move(AI420));
  GstBuffer* Buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, Bytes->data(), Bytes->size(), 0,
                                                  Bytes->size(), Bytes,
                                                  [](gpointer ABytes) { delete static_cast<std::vector<uint8_t>*>(ABytes); });
  GST_BUFFER_PTS(Buffer) = RunningTime;
  // Example: Framerate 30 gives GST_SECOND / 30, about 33.3 ms.
  GST_BUFFER_DURATION(Buffer) = GST_SECOND / FOptions.Framerate;
  gst_buffer_add_reference_timestamp_meta(Buffer, FFrameNumberCaps.get(), AFrame, GST_CLOCK_TIME_NONE);
  {
    std::lock_guard Lock(FLock);
    // The slot is written before the push, so that the encoder probes find it; this replaces the
    // frame 256 numbers earlier and clears Encoded.
    FFrames[AFrame % FFrames.size()] = {AFrame, std::chrono::steady_clock::now(), {}};
  }
  return gst_app_src_push_buffer(GST_APP_SRC(FCamera.get()), Buffer) == GST_FLOW_OK;  // takes the buffer
}

// Nothing is returned when the slot now holds another frame, or was never written. An untouched
// slot has Frame 0, so for frame 0 only the empty Captured time rules it out.
std::optional<TFrameTimes> TWebRtcPeer::FrameTimes(uint32_t AFrame) const {
  std::lock_guard Lock(FLock);
  const TFrameTimes& Times = FFrames[AFrame % FFrames.size()];
  if (Times.Frame != AFrame || Times.Captured == std::chrono::steady_clock::time_point{}) return std::nullopt;
  return Times;
}

TConnectionTimes TWebRtcPeer::ConnectionTimes() const {
  std::lock_guard Lock(FLock);
  return FConnectionTimes;
}

// True also when webrtcbin has no sink pads.
bool TWebRtcPeer::AllStreamsHaveCaps() const {
  bool All = true;
  const TGstIteratorPtr Pads(gst_element_iterate_sink_pads(FWebrtcbin.get()));
  GValue Item = G_VALUE_INIT;
  while (gst_iterator_next(Pads.get(), &Item) == GST_ITERATOR_OK) {
    if (!gst_pad_has_current_caps(GST_PAD(g_value_get_object(&Item)))) All = false;
    g_value_reset(&Item);
  }
  g_value_unset(&Item);
  return All;
}

// Only source pads, which webrtcbin adds for incoming streams, are linked. Each gets its own
// fakesink with sync and async off, so it neither waits on the clock nor holds a state change.
// Syncing brings the new sink to the pipeline's current state.
void TWebRtcPeer::OnPadAdded(GstElement*, GstPad* APad, TWebRtcPeer* ASelf) {
  if (GST_PAD_DIRECTION(APad) != GST_PAD_SRC) return;
  // Whatever the other side sends is counted and dropped.
  GstElement* Sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(Sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(ASelf->FPipeline.get()), Sink);
  gst_element_sync_state_with_parent(Sink);
  const TGstPadPtr SinkPad(gst_element_get_static_pad(Sink, "sink"));
  gst_pad_link(APad, SinkPad.get());
  gst_pad_add_probe(SinkPad.get(), GST_PAD_PROBE_TYPE_BUFFER,
                    [](GstPad*, GstPadProbeInfo*, gpointer ASelf) -> GstPadProbeReturn {
                      ++static_cast<TWebRtcPeer*>(ASelf)->FMediaBuffers;
                      return GST_PAD_PROBE_OK;
                    },
                    ASelf, nullptr);
}

// Handlers are connected before the channel enters FChannels, outside FLock. Text goes to FOnText
// when it is set and is stored otherwise. A null text becomes empty; binary messages record only
// their size, 0 for null.
void TWebRtcPeer::AddChannel(TGstDataChannelPtr AChannel, bool AOwn) {
  g_signal_connect(AChannel.get(), "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* AText, TWebRtcPeer* ASelf) {
                     if (ASelf->FOnText) {
                       ASelf->FOnText(AText ? AText : "");
                       return;
                     }
                     std::lock_guard Lock(ASelf->FLock);
                     ASelf->FTexts.emplace_back(AText ? AText : "");
                   }),
                   this);
  g_signal_connect(AChannel.get(), "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* ABytes, TWebRtcPeer* ASelf) {
                     std::lock_guard Lock(ASelf->FLock);
                     ASelf->FBinary.push_back(ABytes ? g_bytes_get_size(ABytes) : 0);
                   }),
                   this);
  // The peer's own channel goes to the front; FirstChannel and CloseRemoteChannels rely on index 0
  // being it when DataChannelLabel is set.
  std::lock_guard Lock(FLock);
  if (AOwn) {
    FChannels.insert(FChannels.begin(), std::move(AChannel));
  } else {
    FChannels.push_back(std::move(AChannel));
  }
}

// Emits create-offer or create-answer and blocks on the promise. The reply holds the description
// under the field named by AKind ("offer" or "answer"). The text is rewritten by WithRealPorts
// before it is applied and stored, so the SDP returned, applied and stored is the same. Throws
// when no description came.
std::string TWebRtcPeer::CreateDescription(const char* ASignal, const char* AKind) {
  const TGstPromisePtr Promise(gst_promise_new());
  g_signal_emit_by_name(FWebrtcbin.get(), ASignal, nullptr, Promise.get());
  gst_promise_wait(Promise.get());
  GstWebRTCSessionDescription* Made = nullptr;
  if (const GstStructure* Reply = gst_promise_get_reply(Promise.get())) {
    gst_structure_get(Reply, AKind, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &Made, nullptr);
  }
  const TGstSessionDescriptionPtr Description(Made);
  if (!Description) throw std::runtime_error(std::string("Test peer: no ") + AKind);
  // Offered as the agent offers: bundled sections with a real port and no "bundle-only".
  const std::string Sdp = WithRealPorts(TGCharPtr(gst_sdp_message_as_text(Description->sdp)).get());
  const GstWebRTCSDPType Type = Description->type;
  ApplyDescription("set-local-description", Type, Sdp);
  {
    std::lock_guard Lock(FLock);
    FLocalDescription = Sdp;
  }
  return Sdp;
}

std::string TWebRtcPeer::LocalDescription() const {
  std::lock_guard Lock(FLock);
  return FLocalDescription;
}

// Sections are counted from -1, so the first m= line makes 0 and session-level lines never match.
// Example: "a=mid:video0\r" has its last non-'\r' at 11, giving substr(6, 6) = "video0"; without
// the '\r' the result is the same.
std::string TWebRtcPeer::MediaId(int AMLineIndex) const {
  std::istringstream Lines(LocalDescription());
  int Section = -1;
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line.starts_with("m=")) ++Section;
    if (Section == AMLineIndex && Line.starts_with("a=mid:")) return Line.substr(6, Line.find_last_not_of("\r") - 5);
  }
  return "";
}

std::string TWebRtcPeer::CreateOffer() { return CreateDescription("create-offer", "offer"); }
std::string TWebRtcPeer::CreateAnswer() { return CreateDescription("create-answer", "answer"); }

// Any type other than "offer" is applied as an answer.
void TWebRtcPeer::SetRemoteDescription(const std::string& AType, const std::string& ASdp) {
  ApplyDescription("set-remote-description", AType == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER,
                   ASdp);
}

// The session description takes Message; the call blocks until webrtcbin settles the promise.
void TWebRtcPeer::ApplyDescription(const char* ASignal, GstWebRTCSDPType AType, const std::string& ASdp) {
  GstSDPMessage* Message = nullptr;
  gst_sdp_message_new(&Message);
  gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(ASdp.data()), static_cast<guint>(ASdp.size()), Message);
  const TGstSessionDescriptionPtr Description(gst_webrtc_session_description_new(AType, Message));  // takes it
  const TGstPromisePtr Promise(gst_promise_new());
  g_signal_emit_by_name(FWebrtcbin.get(), ASignal, Description.get(), Promise.get());
  gst_promise_wait(Promise.get());
}

// The m-line index and the candidate line go straight to webrtcbin.
void TWebRtcPeer::AddIceCandidate(int AMLineIndex, const std::string& ACandidate) {
  g_signal_emit_by_name(FWebrtcbin.get(), "add-ice-candidate", static_cast<guint>(AMLineIndex), ACandidate.c_str());
}

std::vector<std::string> TWebRtcPeer::ReceivedTexts() const {
  std::lock_guard Lock(FLock);
  return FTexts;
}

std::vector<size_t> TWebRtcPeer::ReceivedBinary() const {
  std::lock_guard Lock(FLock);
  return FBinary;
}

// Null when no channel exists yet; the caller's TGstDataChannelPtr holds the added reference.
TGstDataChannelPtr TWebRtcPeer::FirstChannel() const {
  // Taken with a reference and used outside the lock: webrtcbin announces channels on the
  // SCTP thread while holding its own locks, and the announcement takes this lock.
  std::lock_guard Lock(FLock);
  if (FChannels.empty()) return nullptr;
  return TGstDataChannelPtr(GST_WEBRTC_DATA_CHANNEL(g_object_ref(FChannels.front().get())));
}

// False with no channel; otherwise reads the channel's "ready-state".
bool TWebRtcPeer::ChannelOpen() const {
  const TGstDataChannelPtr Channel = FirstChannel();
  if (!Channel) return false;
  GstWebRTCDataChannelState State;
  g_object_get(Channel.get(), "ready-state", &State, nullptr);
  return State == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

// True once emitted, which says nothing of delivery.
bool TWebRtcPeer::SendText(const std::string& AText) {
  const TGstDataChannelPtr Channel = FirstChannel();
  if (!Channel) return false;
  g_signal_emit_by_name(Channel.get(), "send-string", AText.c_str());
  return true;
}

bool TWebRtcPeer::SendBinary(const std::vector<uint8_t>& ABytes) {
  const TGstDataChannelPtr Channel = FirstChannel();
  if (!Channel) return false;
  // The bytes are copied into a GBytes for send-data.
  const TGBytesPtr Bytes(g_bytes_new(ABytes.data(), ABytes.size()));
  g_signal_emit_by_name(Channel.get(), "send-data", Bytes.get());
  return true;
}

// The stored impairment serves netsims made later, and each existing one is reset at once under
// FLock. FRtcpDelayMs is atomic, so the RTCP probe reads it without the lock.
void TWebRtcPeer::Impair(const TMediaImpairment& AImpairment) {
  std::lock_guard Lock(FLock);
  FImpairment = AImpairment;
  FRtcpDelayMs = AImpairment.DelayMs;
  for (const TGstElementPtr& Network : FNetworks) ApplyImpairment(Network.get(), AImpairment);
}

namespace {

// The report blocks in one RTCP compound packet.
uint64_t ReportBlocks(GstBuffer* ABuffer) {
  // Walks every packet of the compound buffer, summing the report-block counts of SR and RR
  // packets; a buffer that cannot be mapped counts 0.
  GstRTCPBuffer Rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(ABuffer, GST_MAP_READ, &Rtcp)) return 0;
  uint64_t Blocks = 0;
  GstRTCPPacket Packet;
  for (bool More = gst_rtcp_buffer_get_first_packet(&Rtcp, &Packet); More; More = gst_rtcp_packet_move_to_next(&Packet)) {
    const GstRTCPType Type = gst_rtcp_packet_get_type(&Packet);
    if (Type == GST_RTCP_TYPE_RR || Type == GST_RTCP_TYPE_SR) Blocks += gst_rtcp_packet_get_rb_count(&Packet);
  }
  gst_rtcp_buffer_unmap(&Rtcp);
  return Blocks;
}

}  // namespace

// Watches rtpbin's new pads: receive-side RTCP sink pads get a counting probe, send-side RTCP
// source pads get a delaying probe, and all other pads are ignored.
void TWebRtcPeer::WatchRtcp(GstElement* ARtpBin) {
  // The RTCP the peer sends (its reports, which give the far side its round trip) waits the
  // impairment's delay too, on the session's RTCP thread: few packets, and none of its media.
  // The RTCP it receives is counted.
  g_signal_connect(ARtpBin, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* APad, TWebRtcPeer* ASelf) {
                     // A received compound packet with at least one report block adds one to
                     // FReceiverReports, however many blocks it holds.
                     if (g_str_has_prefix(GST_PAD_NAME(APad), "recv_rtcp_sink_")) {
                       gst_pad_add_probe(
                           APad, GST_PAD_PROBE_TYPE_BUFFER,
                           +[](GstPad*, GstPadProbeInfo* AInfo, gpointer ASelf) -> GstPadProbeReturn {
                             if (ReportBlocks(GST_PAD_PROBE_INFO_BUFFER(AInfo)) > 0) {
                               ++static_cast<TWebRtcPeer*>(ASelf)->FReceiverReports;
                             }
                             return GST_PAD_PROBE_OK;
                           },
                           ASelf, nullptr);
                       return;
                     }
                     if (!g_str_has_prefix(GST_PAD_NAME(APad), "send_rtcp_src_")) return;
                     // Each outgoing RTCP buffer or list sleeps on the streaming thread; reading
                     // FRtcpDelayMs per buffer picks up later Impair calls. Example: DelayMs 80
                     // sleeps 80 000 µs.
                     gst_pad_add_probe(
                         APad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                         +[](GstPad*, GstPadProbeInfo*, gpointer ASelf) -> GstPadProbeReturn {
                           const int DelayMs = static_cast<TWebRtcPeer*>(ASelf)->FRtcpDelayMs;
                           if (DelayMs > 0) g_usleep(static_cast<gulong>(DelayMs) * 1000);
                           return GST_PAD_PROBE_OK;
                         },
                         ASelf, nullptr);
                   }),
                   this);
}

// Index 0 is skipped when the peer has its own channel, since AddChannel put it first. References
// are taken under FLock, and "close" is emitted after the lock is released, as in FirstChannel.
void TWebRtcPeer::CloseRemoteChannels() {
  std::vector<TGstDataChannelPtr> Remote;
  {
    std::lock_guard Lock(FLock);
    for (size_t I = FOptions.DataChannelLabel.empty() ? 0 : 1; I < FChannels.size(); ++I) {
      Remote.emplace_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(FChannels[I].get())));
    }
  }
  for (const TGstDataChannelPtr& Channel : Remote) g_signal_emit_by_name(Channel.get(), "close");
}

// The raw GstWebRTCPeerConnectionState value, read straight from webrtcbin without FLock.
uint32_t TWebRtcPeer::PeerConnectionState() const {
  guint State = 0;
  g_object_get(FWebrtcbin.get(), "connection-state", &State, nullptr);
  return State;
}

}  // namespace kva::sim
