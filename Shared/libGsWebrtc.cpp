#include "libGsWebrtc.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <thread>

#include "platform/Assert.h"
#include "platform/Lifetime.h"
#include "platform/MainThread.h"
#include "platform/UdpSocket.h"

namespace kva {

namespace {

// The ICE agent gathers UDP host and server-reflexive candidates only: no port mappings asked
// of the router (UPnP: a dozen M-SEARCH broadcasts a session, and a port opened on the
// driver's router), and no ICE-TCP, which cars do not offer and which would open listening
// TCP ports on every interface. webrtcbin's defaults have both. Its host candidates are the
// machine's addresses and loopback's too (libnice leaves loopback out): a car on this machine,
// as the local track's, offers loopback alone.
void KeepIceToThisNetwork(GstElement* AWebrtcbin) {
  const auto Has = [](GObject* AObject, const char* AProperty) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(AObject), AProperty) != nullptr;
  };
  GObject* IceObject = nullptr;
  g_object_get(AWebrtcbin, "ice-agent", &IceObject, nullptr);
  const TGObjectPtr Ice(IceObject);
  if (!Ice) return;
  if (Has(Ice.get(), "ice-tcp")) g_object_set(Ice.get(), "ice-tcp", FALSE, nullptr);
  if (!Has(Ice.get(), "agent")) return;
  GObject* AgentObject = nullptr;
  g_object_get(Ice.get(), "agent", &AgentObject, nullptr);
  const TGObjectPtr Agent(AgentObject);
  if (!Agent) return;
  if (Has(Agent.get(), "upnp")) g_object_set(Agent.get(), "upnp", FALSE, nullptr);
  GList* Addresses = nice_interfaces_get_local_ips(TRUE);
  for (GList* Item = Addresses; Item; Item = Item->next) {
    NiceAddress Address;
    nice_address_init(&Address);
    if (nice_address_set_from_string(&Address, static_cast<const char*>(Item->data))) {
      nice_agent_add_local_address(NICE_AGENT(Agent.get()), &Address);
    }
  }
  g_list_free_full(Addresses, g_free);
}

// A receiving transceiver asks for lost packets again (generic NACK) and takes the car's
// retransmissions (RTX): its offer lists "nack" and an rtx payload, its answer keeps those the
// car offers. A key frame is then asked for only when a packet stays lost.
void AskForRetransmissions(GstWebRTCRTPTransceiver* ATransceiver) {
  g_object_set(ATransceiver, "do-nack", TRUE, nullptr);
}

// The RTCP bandwidth of an RTP session, receivers' and senders' alike: 5 % of a 4 Mbit/s video.
// GStreamer derives it from what the agent itself sends (a quiet audio stream), which spaces the
// reports half a second apart; a retransmission request may go out early only once between two
// reports, so the others waited for the next one and expired. At this bandwidth reports go out
// about every 50 ms, a few kbit/s in all.
constexpr int FeedbackBandwidthBytes = 25000;

// Lets the session's reports, which carry the retransmission requests, go out often.
void ReportOften(GObject* ASession) {
  g_object_set(ASession, "rtcp-rr-bandwidth", FeedbackBandwidthBytes, "rtcp-rs-bandwidth", FeedbackBandwidthBytes,
               nullptr);
}

constexpr const char* Source = "Shared/libGsWebrtc";

constexpr int MediaReceiveBufferBytes = 8 * 1024 * 1024;

// A failed check inside Init: the pipeline is dropped quietly.
struct TInitFailure {
  std::string Message;
};

void Check(bool ACondition, const char* AMessage) {
  if (!ACondition) throw TInitFailure{AMessage};
}

// A failed check on a library thread has nobody to catch it: it is error-printed and the
// handler returns.
bool Checked(bool ACondition, const char* AMessage = "Assertion failure") {
  if (!ACondition) g_printerr("%s (%s)\n", AMessage, Source);
  return ACondition;
}

std::string ChannelLabel(GstWebRTCDataChannel* AChannel, gint& AId) {
  gchar* Label = nullptr;
  g_object_get(AChannel, "id", &AId, "label", &Label, nullptr);
  const TGCharPtr Owned(Label);
  return Label ? Label : "";
}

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

// Nobody reads the pipeline's bus: its messages are dropped as they are posted (errors and
// warnings printed), instead of piling up for as long as the pipeline lives.
void DropBusMessages(GstElement* APipeline) {
  const TGstBusPtr Bus(gst_element_get_bus(APipeline));
  if (!Bus) return;
  gst_bus_set_sync_handler(
      Bus.get(),
      [](GstBus*, GstMessage* AMessage, gpointer) {
        if (GST_MESSAGE_TYPE(AMessage) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(AMessage) == GST_MESSAGE_WARNING) {
          GError* Error = nullptr;
          gchar* Debug = nullptr;
          if (GST_MESSAGE_TYPE(AMessage) == GST_MESSAGE_ERROR) {
            gst_message_parse_error(AMessage, &Error, &Debug);
          } else {
            gst_message_parse_warning(AMessage, &Error, &Debug);
          }
          const TGErrorPtr OwnedError(Error);
          const TGCharPtr OwnedDebug(Debug);
          g_printerr("%s: %s\r\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(AMessage)), Error ? Error->message : "");
        }
        return GST_BUS_DROP;
      },
      nullptr, nullptr);
}

}  // namespace

struct TGSWebRtcPipeline::TLink {
  TLifetime Lifetime;
  TGSWebRtcPipeline* Pipeline;
};

// The library's callbacks: each takes the link as its data and reaches the pipeline only while
// it lives.
struct TGSWebRtcPipeline::THandlers {
  template <typename F>
  static void With(gpointer AData, F&& ACall) {
    auto& Link = *static_cast<std::shared_ptr<TLink>*>(AData);
    Link->Lifetime.Run([&] {
      // Nothing may unwind into the library's C code.
      try {
        ACall(*Link->Pipeline);
      } catch (const std::exception& E) {
        g_printerr("%s (%s)\n", E.what(), Source);
      }
    });
  }
  static void FreeLink(gpointer AData) { delete static_cast<std::shared_ptr<TLink>*>(AData); }
  static void FreeLinkClosure(gpointer AData, GClosure*) { FreeLink(AData); }

  static void NegotiationNeeded(GstElement*, gpointer AData) {
    With(AData, [](TGSWebRtcPipeline& APipeline) {
      // Only from UNKNOWN or ERROR; in any other state the signal is ignored.
      TAppState State = APipeline.FAppState;
      while (State < TAppState::APP_STATE_NEGOTIATION_NEEDED) {
        if (APipeline.FAppState.compare_exchange_weak(State, TAppState::APP_STATE_NEGOTIATION_NEEDED)) {
          APipeline.FOnAppStateChanged(&APipeline);
          break;
        }
      }
    });
  }
  static void IceCandidate(GstElement*, guint AMLineIndex, gchar* ACandidate, gpointer AData) {
    With(AData, [&](TGSWebRtcPipeline& APipeline) {
      APipeline.FOnIceCandidate(&APipeline, static_cast<int32_t>(AMLineIndex), ACandidate ? ACandidate : "");
    });
  }
  static void IceGatheringStateChanged(gpointer AData, GParamSpec*, GstElement*) {
    With(AData, [](TGSWebRtcPipeline& APipeline) {
      g_print("ice_gathering_state_changed %d\r\n", APipeline.ReadState("ice-gathering-state"));
      APipeline.FOnIceGatheringStateChanged(&APipeline);
    });
  }
  static void NewJitterBuffer(GstElement* ARtpBin, GstElement* AJitterBuffer, guint ASession, guint, gpointer AData) {
    GObject* Session = nullptr;
    g_signal_emit_by_name(ARtpBin, "get-internal-session", ASession, &Session);
    const TGObjectPtr OwnedSession(Session);
    if (OwnedSession) ReportOften(OwnedSession.get());
    With(AData, [&](TGSWebRtcPipeline& APipeline) { APipeline.KeepJitterBuffer(AJitterBuffer); });
  }
  static void IceConnectionStateChanged(gpointer AData, GParamSpec*, GstElement*) {
    With(AData, [](TGSWebRtcPipeline& APipeline) {
      const uint32_t State = APipeline.ReadState("ice-connection-state");
      g_print("ice_connection_state_changed %d\r\n", State);
      if (State == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || State == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
        APipeline.EnlargeReceiveBuffers();
      }
      APipeline.FOnIceConnectionStateChanged(&APipeline);
    });
  }
  static void PeerConnectionStateChanged(gpointer AData, GParamSpec*, GstElement*) {
    With(AData, [](TGSWebRtcPipeline& APipeline) {
      // The ICE connection state, also here.
      const uint32_t State = APipeline.ReadState("ice-connection-state");
      g_print("notify::connection-state: ice_connection_state_changed %d\r\n", State);
      if (State >= GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) g_print("Closing connection\r\n");
      APipeline.FOnPeerConnectionStateChanged(&APipeline);
    });
  }
  static void SdpCreated(GstPromise* APromise, gpointer AData, const char* AKind) {
    const TGstPromisePtr Promise(APromise);  // the reference the pipeline made it with
    With(AData, [&](TGSWebRtcPipeline& APipeline) { APipeline.HandleSdpCreated(APromise, AKind); });
  }
  static void OfferCreated(GstPromise* APromise, gpointer AData) { SdpCreated(APromise, AData, "offer"); }
  static void StatsReady(GstPromise* APromise, gpointer AData) {
    const TGstPromisePtr Promise(APromise);  // the reference the pipeline made it with
    With(AData, [&](TGSWebRtcPipeline& APipeline) {
      if (gst_promise_wait(APromise) != GST_PROMISE_RESULT_REPLIED || !APipeline.FOnStats) return;
      TLinkStats Stats = ReadLinkStats(gst_promise_get_reply(APromise));
      APipeline.AddReceiveFigures(Stats);
      APipeline.FOnStats(Stats);
    });
  }
  static void AnswerCreated(GstPromise* APromise, gpointer AData) { SdpCreated(APromise, AData, "answer"); }

  static void DataChannelAnnounced(GstElement*, GstWebRTCDataChannel* AChannel, gpointer AData) {
    With(AData, [&](TGSWebRtcPipeline& APipeline) {
      gint Id = 0;
      const std::string Label = ChannelLabel(AChannel, Id);
      g_print("Data-channel created %d, %s\r\n", Id, Label.c_str());
      if (AChannel == APipeline.FSendChannel.get()) return;
      {
        std::lock_guard Lock(APipeline.FReceiveChannelLock);
        APipeline.FReceiveChannel.reset(GST_WEBRTC_DATA_CHANNEL(g_object_ref(AChannel)));
      }
      APipeline.ConnectDataChannelSignals(AChannel);
    });
  }
  static void DataChannelError(GstWebRTCDataChannel* AChannel, GError*, gpointer AData) {
    With(AData, [&](TGSWebRtcPipeline& APipeline) {
      gint Id = 0;
      const std::string Label = ChannelLabel(AChannel, Id);
      g_print("Data-channel error %d, %s\r\n", Id, Label.c_str());
      APipeline.CleanupAndQuitLoop("Data channel error", TAppState::APP_STATE_UNKNOWN);
    });
  }
  static void DataChannelOpen(GstWebRTCDataChannel* AChannel, gpointer AData) {
    With(AData, [&](TGSWebRtcPipeline& APipeline) {
      gint Id = 0;
      const std::string Label = ChannelLabel(AChannel, Id);
      g_print("Data-channel opened %d, %s\r\n", Id, Label.c_str());
      // The graph is written on the main thread, and only while the pipeline still exists.
      MainThread().Queue(&APipeline, [Link = APipeline.FLink] {
        Link->Lifetime.Run([&] {
          if (Link->Pipeline->FGstPipeline) {
            GST_DEBUG_BIN_TO_DOT_FILE(GST_BIN(Link->Pipeline->FGstPipeline.get()), GST_DEBUG_GRAPH_SHOW_ALL,
                                      "pipeline-datachannel");
          }
        });
      });
      if (AChannel == APipeline.FSendChannel.get()) {
        APipeline.FSendChannelOpened = true;
        APipeline.FOnSendChannelChanged(&APipeline);
      }
    });
  }
  static void DataChannelClose(GstWebRTCDataChannel* AChannel, gpointer AData) {
    With(AData, [&](TGSWebRtcPipeline& APipeline) {
      APipeline.CleanupAndQuitLoop("Data-channel closed", TAppState::APP_STATE_UNKNOWN);
      if (AChannel == APipeline.FSendChannel.get()) {
        APipeline.FSendChannelOpened = false;
        APipeline.FOnSendChannelChanged(&APipeline);
      }
    });
  }
  static void DataChannelString(GstWebRTCDataChannel* AChannel, gchar* AText, gpointer AData) {
    With(AData, [&](TGSWebRtcPipeline& APipeline) {
      APipeline.FOnDataChannelString(&APipeline, AChannel, AText ? AText : "");
    });
  }
  static void DataChannelData(GstWebRTCDataChannel* AChannel, GBytes* ABytes, gpointer AData) {
    With(AData, [&](TGSWebRtcPipeline& APipeline) {
      gsize Size = 0;
      const auto* Bytes = ABytes ? static_cast<const uint8_t*>(g_bytes_get_data(ABytes, &Size)) : nullptr;
      // A car may send many: the print comes a second apart at most.
      if (uint64_t HeldBack = 0; APipeline.FBinaryPrintThrottle.Pass(HeldBack)) {
        g_print("Received data channel bytes: %" G_GSIZE_FORMAT "\r\n", Size);
      }
      APipeline.FOnDataChannelData(&APipeline, AChannel, Bytes, static_cast<int32_t>(Size));
    });
  }
  static void PadAdded(GstElement*, GstPad* APad, gpointer AData) {
    With(AData, [&](TGSWebRtcPipeline& APipeline) { APipeline.HandleIncomingStream(APad); });
  }
  static void DecodedPadAdded(GstElement*, GstPad* APad, gpointer AData) {
    With(AData, [&](TGSWebRtcPipeline& APipeline) { APipeline.HandleDecodedStream(APad); });
  }
  static GstFlowReturn Preroll(GstAppSink*, gpointer) { return GST_FLOW_OK; }
  static GstFlowReturn NewSample(GstAppSink* AAppSink, gpointer AData) {
    GstFlowReturn Result = GST_FLOW_OK;
    With(AData, [&](TGSWebRtcPipeline& APipeline) { Result = APipeline.HandleNewSample(AAppSink); });
    return Result;
  }
};

TGSWebRtcPipeline::TGSWebRtcPipeline(std::string AStunServer, TJitterLatencyPolicy ALatency)
    : FStunServer(std::move(AStunServer)), FLatencyPolicy(ALatency), FLink(std::make_shared<TLink>()) {
  FLink->Pipeline = this;
}

TGSWebRtcPipeline::~TGSWebRtcPipeline() {
  Release();
  FLink->Lifetime.End();
}

gpointer TGSWebRtcPipeline::NewLinkRef() const { return new std::shared_ptr<TLink>(FLink); }

void TGSWebRtcPipeline::Init() {
  if (!GStreamerPresent() || FGstPipeline) return;
  if (FReleased) {
    // Built again after a Release: the handlers of the new pipeline need a live link, and the
    // state starts afresh.
    FReleased = false;
    FLink = std::make_shared<TLink>();
    FLink->Pipeline = this;
    FAppState = TAppState::APP_STATE_UNKNOWN;
    FSendChannelOpened = false;
    FHasFirstFrames = false;
    FCarTakesPli = true;
    FFrameWidth = FFrameHeight = 0;
    FSampledBefore = false;
    FPacer = {};
    FVideoTransceiverAdded = false;
    FInitError.clear();
  }
  FCompleteness = std::make_shared<TPictureCompleteness>();
  try {
    std::string Launch = "webrtcbin name=webrtcbin bundle-policy=max-bundle";
    if (!FStunServer.empty()) Launch += " stun-server=" + FStunServer;
    Launch +=
        " audiotestsrc is-live=true wave=silence ! audioconvert ! audioresample ! queue ! opusenc ! rtpopuspay !  queue "
        "! application/x-rtp,media=audio,encoding-name=OPUS,payload=97 ! webrtcbin. ";
    GError* Error = nullptr;
    GstElement* Pipeline = gst_parse_launch(astring(Launch).c_str(), &Error);
    if (Error) {
      const TGErrorPtr Owned(Error);
      if (Pipeline) gst_object_unref(gst_object_ref_sink(Pipeline));
      throw TInitFailure{std::string("Pipeline Error ") + Owned->message};
    }
    FGstPipeline.reset(GST_ELEMENT(gst_object_ref_sink(Pipeline)));
    DropBusMessages(FGstPipeline.get());

    const TGstElementPtr Webrtcbin(gst_bin_get_by_name(GST_BIN(FGstPipeline.get()), "webrtcbin"));
    Check(Webrtcbin != nullptr, "No webrtcbin");
    FWebrtcbin = Webrtcbin.get();

    if (const TGstElementPtr RtpBin{gst_bin_get_by_name(GST_BIN(FWebrtcbin), "rtpbin")}) {
      g_object_set(RtpBin.get(), "latency", static_cast<guint>(FLatencyPolicy.BaseMs), nullptr);
      ConnectSignal(RtpBin.get(), "new-jitterbuffer", G_CALLBACK(THandlers::NewJitterBuffer), NewLinkRef(),
                    &THandlers::FreeLinkClosure);
    }
    KeepIceToThisNetwork(FWebrtcbin);
    // The transceivers webrtcbin makes for a car's offer.
    g_signal_connect(FWebrtcbin, "on-new-transceiver",
                     G_CALLBACK(+[](GstElement*, GstWebRTCRTPTransceiver* ATransceiver) {
                       AskForRetransmissions(ATransceiver);
                     }),
                     nullptr);

    const auto Connect = [&](const char* ASignal, GCallback AHandler) {
      return ConnectSignal(FWebrtcbin, ASignal, AHandler, NewLinkRef(), &THandlers::FreeLinkClosure);
    };
    const auto ConnectSwapped = [&](const char* ASignal, GCallback AHandler) {
      ConnectSignalSwapped(FWebrtcbin, ASignal, AHandler, NewLinkRef(), &THandlers::FreeLinkClosure);
    };
    Check(Connect("on-negotiation-needed", G_CALLBACK(THandlers::NegotiationNeeded)) != 0,
          "Connecting negotiation handler failed");
    Check(Connect("on-ice-candidate", G_CALLBACK(THandlers::IceCandidate)) != 0, "Connecting ICE handler failed");
    ConnectSwapped("notify::ice-gathering-state", G_CALLBACK(THandlers::IceGatheringStateChanged));
    ConnectSwapped("notify::ice-connection-state", G_CALLBACK(THandlers::IceConnectionStateChanged));
    ConnectSwapped("notify::connection-state", G_CALLBACK(THandlers::PeerConnectionStateChanged));
    Check(Connect("on-data-channel", G_CALLBACK(THandlers::DataChannelAnnounced)) != 0,
          "Connecting data channel handler failed");
    Check(Connect("pad-added", G_CALLBACK(THandlers::PadAdded)) != 0, "Connecting incoming stream handler failed");

    gst_element_set_state(FGstPipeline.get(), GST_STATE_READY);
    // Each received unit then carries the car's NTP time of its RTP time stamp, from the car's
    // sender reports: its capture time, with senders that report capture times.
    if (const TGstElementPtr RtpBin{gst_bin_get_by_name(GST_BIN(FWebrtcbin), "rtpbin")}) {
      g_object_set(RtpBin.get(), "add-reference-timestamp-meta", TRUE, nullptr);
    }

    GstWebRTCDataChannel* Channel = nullptr;
    g_signal_emit_by_name(FWebrtcbin, "create-data-channel", "control", nullptr, &Channel);
    Check(Channel != nullptr, "Could not create data channel, is usrsctp available?");
    FSendChannel.reset(Channel);
    ConnectDataChannelSignals(Channel);

    Check(gst_element_set_state(FGstPipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE,
          "Starting pipeline failed");
  } catch (const TInitFailure& AFailure) {
    FInitError = AFailure.Message;
    if (FGstPipeline) gst_element_set_state(FGstPipeline.get(), GST_STATE_NULL);
    FSendChannel.reset();
    FGstPipeline.reset();
    FWebrtcbin = nullptr;
  }
}

void TGSWebRtcPipeline::AddVideoTransceiver() {
  if (FVideoTransceiverAdded || !FWebrtcbin) return;
  FVideoTransceiverAdded = true;
  const TGstCapsPtr Caps(gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
      "packetization-mode=(string)1,level-asymmetry-allowed=(string)1,profile-level-id=(string)42001f,"
      "extmap-3=(string)\"http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\""));
  GstWebRTCRTPTransceiver* Added = nullptr;
  g_signal_emit_by_name(FWebrtcbin, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, Caps.get(),
                        &Added);
  if (const TGObjectPtr Transceiver{G_OBJECT(Added)}) {
    g_object_set(Transceiver.get(), "fec-type", GST_WEBRTC_FEC_TYPE_ULP_RED, "fec-percentage", 100, nullptr);
    AskForRetransmissions(GST_WEBRTC_RTP_TRANSCEIVER(Transceiver.get()));
  }
}

void TGSWebRtcPipeline::Release() {
  if (!GStreamerPresent() || !FGstPipeline) return;
  // Stopping waits for the streaming threads; then no handler may be left running.
  gst_element_set_state(FGstPipeline.get(), GST_STATE_NULL);
  FLink->Lifetime.End();
  FReleased = true;
  {
    std::lock_guard Lock(FReceiveLock);
    FJitterBuffers.clear();
    FJitterBufferWatches.clear();
    FMediaSockets.clear();
  }
  MainThread().Withdraw(this);
  FSendChannel.reset();
  {
    std::lock_guard Lock(FReceiveChannelLock);
    FReceiveChannel.reset();
  }
  FGstPipeline.reset();
  FWebrtcbin = nullptr;
}

void TGSWebRtcPipeline::SetAppState(TAppState ANewState) {
  if (FAppState.exchange(ANewState) != ANewState) FOnAppStateChanged(this);
}

void TGSWebRtcPipeline::CleanupAndQuitLoop(const std::string& AMessage, TAppState ANewAppState) {
  if (!AMessage.empty()) g_printerr("%s\r", AMessage.c_str());
  if (ANewAppState > TAppState::APP_STATE_UNKNOWN) SetAppState(ANewAppState);
}

void TGSWebRtcPipeline::RequestStats() {
  if (!FWebrtcbin) return;
  GstPromise* Promise = gst_promise_new_with_change_func(&THandlers::StatsReady, NewLinkRef(), &THandlers::FreeLink);
  g_signal_emit_by_name(FWebrtcbin, "get-stats", nullptr, Promise);
}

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
  // them up. It is asked for 10 ms after that (room for one that was only overtaken), not after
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

void TGSWebRtcPipeline::CreateOffer(TSdpCreatedEvent AOnOfferCreated) {
  StartNegotiation(TAppState::APP_STATE_NEGOTIATION_NEEDED, std::move(AOnOfferCreated), "create-offer", "offer", false);
}

bool TGSWebRtcPipeline::TryCreateOffer(TSdpCreatedEvent AOnOfferCreated) {
  return StartNegotiation(TAppState::APP_STATE_NEGOTIATION_NEEDED, std::move(AOnOfferCreated), "create-offer", "offer",
                          true);
}

void TGSWebRtcPipeline::CreateAnswer(TSdpCreatedEvent AOnAnswerCreated) {
  StartNegotiation(TAppState::APP_STATE_NEGOTIATING, std::move(AOnAnswerCreated), "create-answer", "answer", false);
}

bool TGSWebRtcPipeline::StartNegotiation(TAppState ARequired, TSdpCreatedEvent ACallback, const char* ASignal,
                                         const char* AKind, bool AQuiet) {
  // The state is tested and moved on in one step: two threads cannot both start.
  TAppState Expected = ARequired;
  if (!FAppState.compare_exchange_strong(Expected, TAppState::PEER_CALL_NEGOTIATING)) {
    if (!AQuiet) CleanupAndQuitLoop("Wrong state", TAppState::APP_STATE_ERROR);
    return false;
  }
  {
    std::lock_guard Lock(FSdpCallbackLock);
    (std::string_view(AKind) == "offer" ? FOnOfferCreated : FOnAnswerCreated) = std::move(ACallback);
  }
  FOnAppStateChanged(this);
  if (!FWebrtcbin) return true;
  const bool Offering = std::string_view(AKind) == "offer";
  // The receive-only video section is added when the agent offers. Added before a car's offer
  // arrives, it keeps webrtcbin (1.22) from bringing up the SCTP association of the answered
  // session, and the data channels stay closed; when the car offers, webrtcbin makes the
  // receiving transceiver for the offered video itself.
  if (Offering) AddVideoTransceiver();
  GstPromise* Promise = gst_promise_new_with_change_func(
      Offering ? &THandlers::OfferCreated : &THandlers::AnswerCreated, NewLinkRef(),
      &THandlers::FreeLink);
  g_signal_emit_by_name(FWebrtcbin, ASignal, nullptr, Promise);
  return true;
}

void TGSWebRtcPipeline::HandleSdpCreated(GstPromise* APromise, const char* AKind) {
  if (!Checked(FAppState == TAppState::PEER_CALL_NEGOTIATING)) return;
  if (!Checked(gst_promise_wait(APromise) == GST_PROMISE_RESULT_REPLIED)) return;
  GstWebRTCSessionDescription* Description = nullptr;
  if (const GstStructure* Reply = gst_promise_get_reply(APromise)) {
    gst_structure_get(Reply, AKind, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &Description, nullptr);
  }
  const TGstSessionDescriptionPtr Owned(Description);
  const bool IsOffer = std::string_view(AKind) == "offer";
  if (!Checked(Description != nullptr, IsOffer ? "No offer returned by promise" : "No answer returned by promise")) return;
  const TGCharPtr Text(gst_sdp_message_as_text(Description->sdp));
  const std::string Sdp = Text.get();
  TSdpCreatedEvent Callback;
  {
    std::lock_guard Lock(FSdpCallbackLock);
    Callback = IsOffer ? FOnOfferCreated : FOnAnswerCreated;
  }
  Callback(this, AKind, Sdp);
}

TGstSessionDescriptionPtr TGSWebRtcPipeline::CreateSessionDescription(const std::string& ASdpType,
                                                                      const std::string& ASdp) {
  GstSDPMessage* Message = nullptr;
  if (gst_sdp_message_new(&Message) != GST_SDP_OK) throw TAssertionError("Failed to create SDP message", Source);
  TGstSdpMessagePtr Owned(Message);
  const std::string Text = astring(ASdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(Text.data()), static_cast<guint>(Text.size()),
                                   Message) != GST_SDP_OK) {
    throw TAssertionError("Failed to parse SDP message", Source);
  }
  GstWebRTCSDPType Type;
  if (ASdpType == "answer") {
    Type = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else if (ASdpType == "offer") {
    Type = GST_WEBRTC_SDP_TYPE_OFFER;
  } else {
    throw TAssertionError("Failed to create SDP", Source);
  }
  return TGstSessionDescriptionPtr(gst_webrtc_session_description_new(Type, Owned.release()));
}

namespace {

// What webrtcbin answered to a description: nothing yet, accepted, or its error.
struct TDescriptionReply {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Answered = false;
  std::string Error;

  static void OnChange(GstPromise* APromise, gpointer AData) {
    auto& Reply = **static_cast<std::shared_ptr<TDescriptionReply>*>(AData);
    std::string Error;
    if (gst_promise_wait(APromise) != GST_PROMISE_RESULT_REPLIED) {
      Error = "webrtcbin gave no answer";
    } else if (const GstStructure* Structure = gst_promise_get_reply(APromise)) {
      GError* Failure = nullptr;
      if (gst_structure_has_field(Structure, "error") &&
          gst_structure_get(Structure, "error", G_TYPE_ERROR, &Failure, nullptr) && Failure) {
        Error = Failure->message;
        g_error_free(Failure);
      }
    }
    {
      std::lock_guard Guard(Reply.Lock);
      Reply.Answered = true;
      Reply.Error = std::move(Error);
    }
    Reply.Changed.notify_all();
  }
  static void Free(gpointer AData) { delete static_cast<std::shared_ptr<TDescriptionReply>*>(AData); }
};

}  // namespace

void TGSWebRtcPipeline::SetLocalDescription(const std::string& ASdpType, const std::string& ASdp) {
  const TGstSessionDescriptionPtr Description = CreateSessionDescription(ASdpType, ASdp);
  if (FWebrtcbin) {
    // Not waited for: the owner applies its own description from the promise handler that
    // created it, on webrtcbin's thread, which would have to answer the wait itself.
    const TGstPromisePtr Promise(gst_promise_new());
    g_signal_emit_by_name(FWebrtcbin, "set-local-description", Description.get(), Promise.get());
    gst_promise_interrupt(Promise.get());
  }
  SetAppState(TAppState::APP_STATE_NEGOTIATING);
}

void TGSWebRtcPipeline::SetRemoteDescription(const std::string& ASdpType, const std::string& ASdp) {
  const TGstSessionDescriptionPtr Description = CreateSessionDescription(ASdpType, ASdp);
  FCarTakesPli = ASdp.find(" nack pli") != std::string::npos;
  if (FWebrtcbin) {
    // The car's description may be refused (a wrong state, a section webrtcbin cannot take):
    // webrtcbin's answer is awaited, and a refusal is raised like a description that does not
    // parse, before the state changes.
    auto Reply = std::make_shared<TDescriptionReply>();
    const TGstPromisePtr Promise(gst_promise_new_with_change_func(
        &TDescriptionReply::OnChange, new std::shared_ptr<TDescriptionReply>(Reply), &TDescriptionReply::Free));
    g_signal_emit_by_name(FWebrtcbin, "set-remote-description", Description.get(), Promise.get());
    std::unique_lock Guard(Reply->Lock);
    if (!Reply->Changed.wait_for(Guard, DescriptionAnswerTimeout, [&] { return Reply->Answered; })) {
      throw TAssertionError("Failed to set remote description: webrtcbin did not answer", Source);
    }
    if (!Reply->Error.empty()) throw TAssertionError("Failed to set remote description: " + Reply->Error, Source);
  }
  SetAppState(TAppState::APP_STATE_NEGOTIATING);
}

void TGSWebRtcPipeline::AddIceCandidate(int32_t AMLineIndex, const std::string& AIceCandidate) {
  if (!FWebrtcbin) return;
  g_signal_emit_by_name(FWebrtcbin, "add-ice-candidate", static_cast<guint>(AMLineIndex), astring(AIceCandidate).c_str());
}

uint32_t TGSWebRtcPipeline::ReadState(const char* AProperty) const {
  if (!FWebrtcbin) return 0;
  guint State = 0;  // the enumerations' values
  g_object_get(FWebrtcbin, AProperty, &State, nullptr);
  return State;
}

uint32_t TGSWebRtcPipeline::IceConnectionState() const { return ReadState("ice-connection-state"); }
uint32_t TGSWebRtcPipeline::IceGatheringState() const { return ReadState("ice-gathering-state"); }
uint32_t TGSWebRtcPipeline::PeerConnectionState() const { return ReadState("connection-state"); }

std::string TGSWebRtcPipeline::GetIceConnectionStateToString(uint32_t AState) {
  static const char* const Names[] = {
      "GST_WEBRTC_ICE_CONNECTION_STATE_NEW",       "GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING",
      "GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED", "GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED",
      "GST_WEBRTC_ICE_CONNECTION_STATE_FAILED",    "GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED",
      "GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED"};
  return AState < std::size(Names) ? Names[AState] : "TGstWebRTCICEConnectionState(Unknown)";
}

std::string TGSWebRtcPipeline::GetIceGatheringStateToString(uint32_t AState) {
  static const char* const Names[] = {"GST_WEBRTC_ICE_GATHERING_STATE_NEW", "GST_WEBRTC_ICE_GATHERING_STATE_GATHERING",
                                      "GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE"};
  return AState < std::size(Names) ? Names[AState] : "TGstWebRTCICEGatheringState(Unknown)";
}

std::string TGSWebRtcPipeline::GetPeerConnectionStateToString(uint32_t AState) {
  static const char* const Names[] = {
      "GST_WEBRTC_PEER_CONNECTION_STATE_NEW",          "GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING",
      "GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED",    "GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED",
      "GST_WEBRTC_PEER_CONNECTION_STATE_FAILED",       "GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED"};
  return AState < std::size(Names) ? Names[AState] : "TGstWebRTCPeerConnectionState(Unknown)";
}

void TGSWebRtcPipeline::ConnectDataChannelSignals(GstWebRTCDataChannel* AChannel) {
  const auto Connect = [&](const char* ASignal, GCallback AHandler) {
    ConnectSignal(AChannel, ASignal, AHandler, NewLinkRef(), &THandlers::FreeLinkClosure);
  };
  Connect("on-error", G_CALLBACK(THandlers::DataChannelError));
  Connect("on-open", G_CALLBACK(THandlers::DataChannelOpen));
  Connect("on-close", G_CALLBACK(THandlers::DataChannelClose));
  Connect("on-message-string", G_CALLBACK(THandlers::DataChannelString));
  Connect("on-message-data", G_CALLBACK(THandlers::DataChannelData));
}

bool TGSWebRtcPipeline::SendDataChannelString(const std::string& ADataString) {
  if (!FSendChannel || !FSendChannelOpened) return false;
  GstWebRTCDataChannelState ReadyState = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  guint64 Buffered = 0;
  g_object_get(FSendChannel.get(), "ready-state", &ReadyState, "buffered-amount", &Buffered, nullptr);
  // Behind a backed-up channel a command would arrive stale: the next pass sends a fresh one.
  if (ReadyState != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || Buffered > MaxBufferedBytes) return false;
  g_signal_emit_by_name(FSendChannel.get(), "send-string", astring(ADataString).c_str());
  return true;
}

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
    GstAppSinkCallbacks Callbacks{};
    Callbacks.new_preroll = &THandlers::Preroll;
    Callbacks.new_sample = &THandlers::NewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(AppSink), &Callbacks, NewLinkRef(), &THandlers::FreeLink);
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
  ConnectSignal(Decodebin, "pad-added", G_CALLBACK(THandlers::DecodedPadAdded), NewLinkRef(),
                &THandlers::FreeLinkClosure);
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
      gst_rtp_buffer_unmap(&Rtp);
      Completeness.Packet(GST_BUFFER_PTS(ABuffer), Final);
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
  FSampleFollowsLoss = (GST_BUFFER_FLAG_IS_SET(Buffer, GST_BUFFER_FLAG_DISCONT) && FSampledBefore) ||
                       !FCompleteness->Whole(GST_BUFFER_PTS(Buffer));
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
