#include "libGsWebrtc.h"

#include <nice/agent.h>
#include <nice/interfaces.h>

#include <condition_variable>

#include "platform/Assert.h"
#include "platform/Lifetime.h"
#include "platform/MainThread.h"

namespace kva {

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

namespace {

// A receiving transceiver asks for lost packets again (generic NACK) and takes the car's
// retransmissions (RTX): its offer lists "nack" and an rtx payload, its answer keeps those the
// car offers. A key frame is then asked for only when a packet stays lost.
void AskForRetransmissions(GstWebRTCRTPTransceiver* ATransceiver) {
  g_object_set(ATransceiver, "do-nack", TRUE, nullptr);
}

// The RTCP bandwidth of an RTP session, receivers' and senders' alike. GStreamer derives it from
// what the agent itself sends (a quiet audio stream), and it sets how soon one piece of early
// feedback may follow another (the session's report interval, about 500 ms at that bandwidth):
// a retransmission request waited that long behind the one before, and expired. The
// transport-wide report the session sends at each picture's end is early feedback too, so at
// 25 kB/s (a 25 ms interval) a request found a report just sent and waited up to 25 ms: the
// Chromium car's answers took 15 ms at the median, 33 ms at the 90th percentile, where it
// answers in 1-3 ms. At this bandwidth the interval is about 3 ms. It does not make the session
// send more: the receiver reports keep their own interval (ReceiverReportIntervalNs) and early
// feedback goes only when there is some.
constexpr int FeedbackBandwidthBytes = 250000;

// The shortest wait between two receiver reports, about as a libwebrtc receiver sends them. The
// session's default is 5 s, and the feedback sent early in between (the retransmission requests,
// the transport-wide reports) carries none: a car learned the link's loss and round trip from
// two or three reports in a drive, and its loss-based rate control had nothing to go by. A report
// still waits while early feedback follows early feedback more often than the reports' interval
// (the transport-wide reports at every picture do).
constexpr guint64 ReceiverReportIntervalNs = GST_SECOND;

// Lets the session's reports, which carry the retransmission requests, go out often, and its
// receiver reports every second or so.
void ReportOften(GObject* ASession) {
  g_object_set(ASession, "rtcp-rr-bandwidth", FeedbackBandwidthBytes, "rtcp-rs-bandwidth", FeedbackBandwidthBytes,
               "rtcp-min-interval", ReceiverReportIntervalNs, nullptr);
}

constexpr const char* Source = "Shared/libGsWebrtc";

// A failed check inside Init: the pipeline is dropped quietly.
struct TInitFailure {
  std::string Message;
};

void Check(bool ACondition, const char* AMessage) {
  if (!ACondition) throw TInitFailure{AMessage};
}

std::string ChannelLabel(GstWebRTCDataChannel* AChannel, gint& AId) {
  gchar* Label = nullptr;
  g_object_get(AChannel, "id", &AId, "label", &Label, nullptr);
  const TGCharPtr Owned(Label);
  return Label ? Label : "";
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

bool TGSWebRtcPipeline::Checked(bool ACondition, const char* AMessage) {
  if (!ACondition) g_printerr("%s (%s)\n", AMessage, Source);
  return ACondition;
}

gpointer TGSWebRtcPipeline::NewLinkRef() const { return new std::shared_ptr<TLink>(FLink); }

void TGSWebRtcPipeline::ConnectSampleSink(GstElement* AAppSink) {
  GstAppSinkCallbacks Callbacks{};
  Callbacks.new_preroll = &THandlers::Preroll;
  Callbacks.new_sample = &THandlers::NewSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(AAppSink), &Callbacks, NewLinkRef(), &THandlers::FreeLink);
}

void TGSWebRtcPipeline::ConnectDecodedPads(GstElement* ADecodebin) {
  ConnectSignal(ADecodebin, "pad-added", G_CALLBACK(THandlers::DecodedPadAdded), NewLinkRef(),
                &THandlers::FreeLinkClosure);
}

void TGSWebRtcPipeline::RequestStats() {
  if (!FWebrtcbin) return;
  GstPromise* Promise = gst_promise_new_with_change_func(&THandlers::StatsReady, NewLinkRef(), &THandlers::FreeLink);
  g_signal_emit_by_name(FWebrtcbin, "get-stats", nullptr, Promise);
}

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
        const TGErrorPtr Owned(Failure);
        Error = Failure->message;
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

}  // namespace kva
