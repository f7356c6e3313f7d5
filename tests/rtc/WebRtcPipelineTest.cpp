#include "Shared/libGsWebrtc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <mutex>

#include "TestUtil.h"
#include "rtc/SdpRewriting.h"
#include "platform/Assert.h"
#include "platform/MainThread.h"
#include "sim/WebRtcPeer.h"

using namespace kva;
using namespace std::chrono_literals;

// The tests need neither a display nor a sound card: CTest runs them with the audio and video
// sinks ranked out (GST_PLUGIN_FEATURE_RANK), so the automatic sinks of decodebin's chains end
// in fake sinks.

namespace {

const std::string Blank = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

class WebRtcPipelineTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(GStreamerPresent());
    MainThread().BindToCurrentThread();
  }

  bool Pump(const std::function<bool()>& APredicate, std::chrono::milliseconds ATimeout = 15000ms) {
    return test::PumpUntil(APredicate, ATimeout);
  }

  // Our pipeline with its callbacks recorded; candidates go to APeer.
  void Prepare(TGSWebRtcPipeline& APipeline, sim::TWebRtcPeer& APeer) {
    APipeline.SetOnIceCandidate(TGSWebRtcPipeline::TIceCandidateEvent(
        [&APeer](TGSWebRtcPipeline*, int32_t AIndex, const std::string& ACandidate) { APeer.AddIceCandidate(AIndex, ACandidate); }));
    APeer.SetOnIceCandidate([&APipeline](int AIndex, const std::string& ACandidate) { APipeline.AddIceCandidate(AIndex, ACandidate); });
    APipeline.SetOnNewSample([this](const uint8_t* AData, int32_t ASize) {
      std::lock_guard Lock(FLock);
      ++Samples;
      if (ASize >= 4 && AData[0] == 0 && AData[1] == 0 && AData[2] == 0 && AData[3] == 1) ++ByteStreamSamples;
    });
    APipeline.SetOnDataChannelString(TGSWebRtcPipeline::TDataChannelStringEvent(
        [this](TGSWebRtcPipeline*, GstWebRTCDataChannel*, const std::string& AText) {
          std::lock_guard Lock(FLock);
          Texts.push_back(AText);
        }));
    APipeline.SetOnDataChannelData(TGSWebRtcPipeline::TDataChannelDataEvent(
        [this](TGSWebRtcPipeline*, GstWebRTCDataChannel*, const uint8_t*, int32_t ALength) {
          std::lock_guard Lock(FLock);
          BinaryLengths.push_back(ALength);
        }));
  }

  // The peer offers, we answer. The offer is applied once our own streams are known to
  // webrtcbin (negotiation needed), as with a car whose offer comes over the network.
  std::string AnswerPeersOffer(TGSWebRtcPipeline& APipeline, sim::TWebRtcPeer& APeer) {
    EXPECT_TRUE(Pump([&] { return APipeline.AppState() == TAppState::APP_STATE_NEGOTIATION_NEEDED; }));
    APipeline.SetRemoteDescription("offer", APeer.CreateOffer());
    EXPECT_EQ(APipeline.AppState(), TAppState::APP_STATE_NEGOTIATING);
    std::promise<std::string> Answer;
    APipeline.CreateAnswer(TGSWebRtcPipeline::TSdpCreatedEvent(
        [&](TGSWebRtcPipeline*, const std::string& AType, const std::string& ASdp) {
          EXPECT_EQ(AType, "answer");
          Answer.set_value(ASdp);
        }));
    auto Future = Answer.get_future();
    EXPECT_EQ(Future.wait_for(10s), std::future_status::ready);
    const std::string Sdp = RewriteLocalDescription(Future.get());
    APipeline.SetLocalDescription("answer", Sdp);
    APeer.SetRemoteDescription("answer", Sdp);
    return Sdp;
  }

  // We offer (the rewritten offer on both sides), the peer answers.
  void NegotiateAsOfferer(TGSWebRtcPipeline& APipeline, sim::TWebRtcPeer& APeer) {
    ASSERT_TRUE(Pump([&] { return APipeline.AppState() == TAppState::APP_STATE_NEGOTIATION_NEEDED; }));
    std::promise<std::string> Offer;
    APipeline.CreateOffer(TGSWebRtcPipeline::TSdpCreatedEvent(
        [&](TGSWebRtcPipeline*, const std::string& AType, const std::string& ASdp) {
          EXPECT_EQ(AType, "offer");
          Offer.set_value(ASdp);
        }));
    EXPECT_EQ(APipeline.AppState(), TAppState::PEER_CALL_NEGOTIATING);
    auto Future = Offer.get_future();
    ASSERT_EQ(Future.wait_for(10s), std::future_status::ready);
    const std::string Rewritten = RewriteLocalDescription(Future.get());
    APipeline.SetLocalDescription("offer", Rewritten);
    EXPECT_EQ(APipeline.AppState(), TAppState::APP_STATE_NEGOTIATING);
    APeer.SetRemoteDescription("offer", Rewritten);
    APipeline.SetRemoteDescription("answer", APeer.CreateAnswer());
  }

  // Whether the pipeline holds an element made by AFactory.
  static bool HasElement(TGSWebRtcPipeline& APipeline, const std::string& AFactory) {
    GstElement* Parent = APipeline.Webrtcbin() ? GST_ELEMENT(gst_element_get_parent(APipeline.Webrtcbin())) : nullptr;
    if (!Parent) return false;
    bool Found = false;
    GstIterator* Elements = gst_bin_iterate_elements(GST_BIN(Parent));
    GValue Item = G_VALUE_INIT;
    while (gst_iterator_next(Elements, &Item) == GST_ITERATOR_OK) {
      GstElementFactory* Factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&Item)));
      if (Factory && AFactory == GST_OBJECT_NAME(Factory)) Found = true;
      g_value_reset(&Item);
    }
    g_value_unset(&Item);
    gst_iterator_free(Elements);
    gst_object_unref(Parent);
    return Found;
  }

  // Lets the library's threads and the main thread's calls run a while.
  void PumpFor(TGSWebRtcPipeline&) { Pump([] { return false; }, 300ms); }

  int SampleCount() {
    std::lock_guard Lock(FLock);
    return Samples;
  }
  // Keeps every statistics reading of APipeline; LatestStats gives the newest.
  void RecordStats(TGSWebRtcPipeline& APipeline) {
    APipeline.SetOnStats([this](const TLinkStats& AStats) {
      std::lock_guard Lock(FLock);
      Readings.push_back(AStats);
    });
  }
  TLinkStats LatestStats() {
    std::lock_guard Lock(FLock);
    return Readings.empty() ? TLinkStats{} : Readings.back();
  }
  // Asks for statistics again and again until the newest reading satisfies APredicate.
  bool PollStatsUntil(TGSWebRtcPipeline& APipeline, const std::function<bool(const TLinkStats&)>& APredicate) {
    return Pump([&] {
      APipeline.RequestStats();
      test::PumpUntil([] { return false; }, 200ms);
      return APredicate(LatestStats());
    }, 20s);
  }
  std::vector<std::string> TextsSeen() {
    std::lock_guard Lock(FLock);
    return Texts;
  }

  std::mutex FLock;
  int Samples = 0, ByteStreamSamples = 0;
  std::vector<std::string> Texts;
  std::vector<int32_t> BinaryLengths;
  std::vector<TLinkStats> Readings;
};

TEST_F(WebRtcPipelineTest, WeOfferThePeerAnswersVideoAndTextFlow) {
  sim::TWebRtcPeer Peer({320, 240, 30, false, true, ""});
  TGSWebRtcPipeline Pipeline("");
  Prepare(Pipeline, Peer);
  EXPECT_EQ(Pipeline.PeerConnectionStateString(), "GST_WEBRTC_PEER_CONNECTION_STATE_NEW");
  Peer.Start();
  Pipeline.Init();
  ASSERT_NE(Pipeline.Webrtcbin(), nullptr) << Pipeline.InitError();
  EXPECT_EQ(Pipeline.IceGatheringStateString(), "GST_WEBRTC_ICE_GATHERING_STATE_NEW");
  Pipeline.SendDataChannelString("before open");  // dropped: the channel is not open yet

  NegotiateAsOfferer(Pipeline, Peer);
  ASSERT_TRUE(Pump([&] { return SampleCount() > 10; })) << "no video";
  EXPECT_EQ(Pipeline.FrameWidth(), 320);
  EXPECT_EQ(Pipeline.FrameHeight(), 240);
  {
    std::lock_guard Lock(FLock);
    EXPECT_EQ(ByteStreamSamples, Samples) << "every unit starts with a four-byte start code";
  }
  EXPECT_EQ(Pipeline.PeerConnectionStateString(), "GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED");
  EXPECT_TRUE(Pipeline.IceConnectionStateString() == "GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED" ||
              Pipeline.IceConnectionStateString() == "GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED");

  // Text both ways on the agent's "control" channel, which the peer received.
  ASSERT_TRUE(Pump([&] { return Peer.ChannelOpen(); }));
  Pipeline.SendDataChannelString("{\"p\":1}");
  ASSERT_TRUE(Pump([&] { return !Peer.ReceivedTexts().empty(); }));
  EXPECT_EQ(Peer.ReceivedTexts(), std::vector<std::string>{"{\"p\":1}"});
  ASSERT_TRUE(Peer.SendText("{\"telemetry\":1}"));
  ASSERT_TRUE(Pump([&] { return !TextsSeen().empty(); }));
  EXPECT_EQ(TextsSeen(), std::vector<std::string>{"{\"telemetry\":1}"});

  // Binary from the peer: reported with its length.
  testing::internal::CaptureStdout();
  Peer.SendBinary(std::vector<uint8_t>(12, 7));
  ASSERT_TRUE(Pump([&] {
    std::lock_guard Lock(FLock);
    return !BinaryLengths.empty();
  }));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Received data channel bytes: 12\r\n"), std::string::npos);
  {
    std::lock_guard Lock(FLock);
    EXPECT_EQ(BinaryLengths, std::vector<int32_t>{12});
  }
  // Many, quickly: every one handed on, the print a second apart at most.
  testing::internal::CaptureStdout();
  const auto Start = std::chrono::steady_clock::now();
  for (int I = 0; I < 100; ++I) Peer.SendBinary(std::vector<uint8_t>(2048, 7));
  ASSERT_TRUE(Pump([&] {
    std::lock_guard Lock(FLock);
    return BinaryLengths.size() == 101;
  }));
  const auto Seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - Start).count();
  EXPECT_LE(test::Count(testing::internal::GetCapturedStdout(), "Received data channel bytes: 2048\r\n"),
            static_cast<size_t>(Seconds) + 1);

  // After the channel closes, text is dropped again.
  EXPECT_TRUE(Pipeline.SendChannelOpen());
  Peer.CloseRemoteChannels();
  ASSERT_TRUE(Pump([&] { return !Pipeline.SendChannelOpen(); }));
  Pipeline.SendDataChannelString("after close");
  PumpFor(Pipeline);  // nothing to wait for: whatever arrives meanwhile would be wrong
  EXPECT_EQ(Peer.ReceivedTexts().size(), 1u);
  Pipeline.Release();
  EXPECT_EQ(Pipeline.PeerConnectionStateString(), "GST_WEBRTC_PEER_CONNECTION_STATE_NEW");
}

TEST_F(WebRtcPipelineTest, TheIceAgentAsksNoRouterForPortsAndListensOnNoTcpPort) {
  TGSWebRtcPipeline Pipeline("");
  Pipeline.Init();
  ASSERT_NE(Pipeline.Webrtcbin(), nullptr) << Pipeline.InitError();
  GObject* Ice = nullptr;
  g_object_get(Pipeline.Webrtcbin(), "ice-agent", &Ice, nullptr);
  const TGObjectPtr OwnedIce(Ice);
  ASSERT_NE(Ice, nullptr);
  gboolean Tcp = TRUE, Udp = FALSE, Upnp = TRUE;
  g_object_get(Ice, "ice-tcp", &Tcp, "ice-udp", &Udp, nullptr);
  GObject* Agent = nullptr;
  g_object_get(Ice, "agent", &Agent, nullptr);
  const TGObjectPtr OwnedAgent(Agent);
  ASSERT_NE(Agent, nullptr);
  g_object_get(Agent, "upnp", &Upnp, nullptr);
  EXPECT_FALSE(Tcp) << "no ICE-TCP";
  EXPECT_TRUE(Udp);
  EXPECT_FALSE(Upnp) << "no port mappings asked of the router";
}

TEST_F(WebRtcPipelineTest, ThePeerOffersAndWeAnswer) {
  sim::TWebRtcPeer Peer({320, 240, 30, false, true, "telemetry"});  // a channel puts one into the offer
  TGSWebRtcPipeline Pipeline("");
  Prepare(Pipeline, Peer);
  Peer.Start();
  Pipeline.Init();
  ASSERT_NE(Pipeline.Webrtcbin(), nullptr) << Pipeline.InitError();
  AnswerPeersOffer(Pipeline, Peer);

  ASSERT_TRUE(Pump([&] { return SampleCount() > 10; })) << "no video";
  EXPECT_EQ(Pipeline.FrameWidth(), 320);
  EXPECT_EQ(Pipeline.PeerConnectionStateString(), "GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED");

  // Text both ways: the peer's own channel reaches us, ours reaches the peer.
  ASSERT_TRUE(Pump([&] { return Peer.ChannelOpen(); }));
  Peer.SendText("hello from the car");
  ASSERT_TRUE(Pump([&] { return !TextsSeen().empty(); }));
  EXPECT_EQ(TextsSeen().front(), "hello from the car");
  ASSERT_TRUE(Pump([&] {
    Pipeline.SendDataChannelString("{\"p\":2}");
    return !Peer.ReceivedTexts().empty();
  }));
  EXPECT_EQ(Peer.ReceivedTexts().front(), "{\"p\":2}");
}

TEST_F(WebRtcPipelineTest, APeersAudioIsPlayedThroughDecodebin) {
  // Only audio from the peer: the one incoming stream is not the video.
  sim::TWebRtcPeer Peer({160, 120, 15, true, false, ""});
  TGSWebRtcPipeline Pipeline("");
  Prepare(Pipeline, Peer);
  Peer.Start();
  testing::internal::CaptureStdout();
  Pipeline.Init();
  NegotiateAsOfferer(Pipeline, Peer);
  // The caps and the chain are printed before the sink is made.
  const bool Handled = Pump([&] { return HasElement(Pipeline, "autoaudiosink"); });
  const std::string Printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(Handled) << Printed;
  EXPECT_NE(Printed.find("Trying to handle stream with audioconvert ! autoaudiosink"), std::string::npos) << Printed;
  EXPECT_NE(Printed.find("    application/x-rtp\r\n"), std::string::npos) << "the incoming caps are printed";
  EXPECT_NE(Printed.find("  encoding-name: OPUS\r\n"), std::string::npos);
}

TEST_F(WebRtcPipelineTest, WrongStatesAndBadDescriptions) {
  TGSWebRtcPipeline Fresh("");
  std::vector<TAppState> Changes;
  Fresh.SetOnAppStateChanged(TGSWebRtcPipeline::TNotifyEvent([&](TGSWebRtcPipeline* ASender) { Changes.push_back(ASender->AppState()); }));
  bool Called = false;
  testing::internal::CaptureStderr();
  Fresh.CreateOffer(TGSWebRtcPipeline::TSdpCreatedEvent([&](TGSWebRtcPipeline*, const std::string&, const std::string&) { Called = true; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Wrong state\r");
  EXPECT_EQ(Fresh.AppState(), TAppState::APP_STATE_ERROR);
  EXPECT_EQ(Changes, std::vector<TAppState>{TAppState::APP_STATE_ERROR});
  testing::internal::CaptureStderr();
  Fresh.CreateAnswer({});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Wrong state\r");
  EXPECT_EQ(Changes.size(), 1u) << "the same state again raises nothing";
  EXPECT_FALSE(Called);
  EXPECT_EQ(Fresh.PeerConnectionStateString(), "GST_WEBRTC_PEER_CONNECTION_STATE_NEW") << "no pipeline: the new texts";

  for (const char* Type : {"Offer", "pranswer", ""}) {
    try {
      Fresh.SetRemoteDescription(Type, Blank);
      ADD_FAILURE() << Type;
    } catch (const TAssertionError& E) {
      EXPECT_EQ(std::string(E.what()), "Failed to create SDP (Shared/libGsWebrtc)") << Type;
    }
  }
  EXPECT_EQ(Fresh.AppState(), TAppState::APP_STATE_ERROR) << "nothing was done";

  // An initialised pipeline: negotiation becomes needed. GStreamer's SDP parser takes any text
  // (what it cannot read it skips), so text that is not SDP is handed on to webrtcbin, which
  // sees a description without media; nothing breaks.
  TGSWebRtcPipeline Pipeline("");
  Pipeline.Init();
  ASSERT_TRUE(Pump([&] { return Pipeline.AppState() == TAppState::APP_STATE_NEGOTIATION_NEEDED; }));
  EXPECT_NO_THROW(Pipeline.SetRemoteDescription("offer", "this is not a session description\r\n\x01"));
  EXPECT_EQ(Pipeline.AppState(), TAppState::APP_STATE_NEGOTIATING);
  EXPECT_NE(Pipeline.Webrtcbin(), nullptr);
}

TEST_F(WebRtcPipelineTest, ADescriptionWebrtcbinRefusesIsReportedAndChangesNoState) {
  sim::TWebRtcPeer Peer({320, 240, 30, false, true, ""});
  Peer.Start();
  TGSWebRtcPipeline Pipeline("");
  Pipeline.Init();
  ASSERT_TRUE(Pump([&] { return Pipeline.AppState() == TAppState::APP_STATE_NEGOTIATION_NEEDED; }));
  // An answer to an offer never made: webrtcbin refuses it in the stable state.
  const std::string Offer = Peer.CreateOffer();
  try {
    Pipeline.SetRemoteDescription("answer", Offer);
    ADD_FAILURE() << "accepted";
  } catch (const TAssertionError& E) {
    EXPECT_TRUE(std::string(E.what()).starts_with("Failed to set remote description: ")) << E.what();
  }
  EXPECT_EQ(Pipeline.AppState(), TAppState::APP_STATE_NEGOTIATION_NEEDED);
}

TEST_F(WebRtcPipelineTest, InitAfterReleaseBuildsAWorkingPipeline) {
  sim::TWebRtcPeer First({320, 240, 30, false, true, ""});
  TGSWebRtcPipeline Pipeline("");
  Prepare(Pipeline, First);
  First.Start();
  Pipeline.Init();
  NegotiateAsOfferer(Pipeline, First);
  ASSERT_TRUE(Pump([&] { return SampleCount() > 0; }));
  Pipeline.Release();

  // The same object again, with a new peer: its handlers run, video and text flow.
  {
    std::lock_guard Lock(FLock);
    Samples = 0;
  }
  sim::TWebRtcPeer Second({320, 240, 30, false, true, ""});
  Prepare(Pipeline, Second);
  Second.Start();
  Pipeline.Init();
  ASSERT_NE(Pipeline.Webrtcbin(), nullptr) << Pipeline.InitError();
  EXPECT_EQ(Pipeline.FrameWidth(), 0) << "the state starts afresh";
  NegotiateAsOfferer(Pipeline, Second);
  ASSERT_TRUE(Pump([&] { return SampleCount() > 5; })) << "no video from the rebuilt pipeline";
  ASSERT_TRUE(Pump([&] {
    Pipeline.SendDataChannelString("again");
    return !Second.ReceivedTexts().empty();
  }));
  Pipeline.Release();
}

TEST_F(WebRtcPipelineTest, StateTextTables) {
  EXPECT_EQ(TGSWebRtcPipeline::GetIceConnectionStateToString(6), "GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED");
  EXPECT_EQ(TGSWebRtcPipeline::GetIceConnectionStateToString(7), "TGstWebRTCICEConnectionState(Unknown)");
  EXPECT_EQ(TGSWebRtcPipeline::GetIceGatheringStateToString(2), "GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE");
  EXPECT_EQ(TGSWebRtcPipeline::GetIceGatheringStateToString(3), "TGstWebRTCICEGatheringState(Unknown)");
  EXPECT_EQ(TGSWebRtcPipeline::GetPeerConnectionStateToString(5), "GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED");
  EXPECT_EQ(TGSWebRtcPipeline::GetPeerConnectionStateToString(6), "TGstWebRTCPeerConnectionState(Unknown)");
}

TEST_F(WebRtcPipelineTest, APadWithoutCapsGoesToDecodebin) {
  TGSWebRtcPipeline Pipeline("");
  Pipeline.Init();
  ASSERT_NE(Pipeline.Webrtcbin(), nullptr);
  GstPad* Pad = gst_pad_new("capsless_src", GST_PAD_SRC);
  testing::internal::CaptureStdout();
  g_signal_emit_by_name(Pipeline.Webrtcbin(), "pad-added", Pad);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Pad capsless_src has no caps, can't do anything, ignoring");
  EXPECT_TRUE(HasElement(Pipeline, "decodebin"));
  // That very pad feeds decodebin.
  const TGstPadPtr Peer(gst_pad_get_peer(Pad));
  ASSERT_NE(Peer, nullptr);
  const TGstElementPtr Owner(gst_pad_get_parent_element(Peer.get()));
  EXPECT_EQ(std::string(GST_OBJECT_NAME(gst_element_get_factory(Owner.get()))), "decodebin");
  gst_pad_unlink(Pad, Peer.get());
  gst_object_unref(Pad);
}

TEST_F(WebRtcPipelineTest, ASampleHandlerOfTheOwnerReplacesTheBuiltInOne) {
  sim::TWebRtcPeer Peer({320, 240, 30, false, true, ""});
  TGSWebRtcPipeline Pipeline("");
  Prepare(Pipeline, Peer);
  std::atomic<int> OwnSamples = 0;
  Pipeline.SetOnNewGsSample([&](GstAppSink* AAppSink, gpointer) {
    const TGstSamplePtr Sample(gst_app_sink_pull_sample(AAppSink));
    ++OwnSamples;
    return GST_FLOW_OK;
  });
  Peer.Start();
  Pipeline.Init();
  NegotiateAsOfferer(Pipeline, Peer);
  ASSERT_TRUE(Pump([&] { return OwnSamples > 5; }));
  EXPECT_EQ(SampleCount(), 0) << "OnNewSample is not called";
  EXPECT_EQ(Pipeline.FrameWidth(), 0) << "the frame size is not read";
}

}  // namespace

TEST_F(WebRtcPipelineTest, StatisticsComeFromWebrtcbinAndRise) {
  sim::TWebRtcPeer Peer({320, 240, 30, false, true, ""});
  TGSWebRtcPipeline Pipeline("");
  Prepare(Pipeline, Peer);
  RecordStats(Pipeline);
  Peer.Start();
  Pipeline.Init();
  NegotiateAsOfferer(Pipeline, Peer);
  ASSERT_TRUE(Pump([&] { return SampleCount() > 10; })) << "no video";
  // Asked again until the car's receiver reports have given a round trip (RTCP, every few s).
  ASSERT_TRUE(PollStatsUntil(Pipeline, [](const TLinkStats& AStats) { return AStats.RoundTripMs > 0; }));
  const TLinkStats First = LatestStats();
  EXPECT_GT(First.PacketsReceived, 0u);
  EXPECT_GT(First.BytesReceived, First.PacketsReceived);
  EXPECT_GE(First.JitterMs, 0);
  // Loopback loses next to nothing; under AddressSanitizer's full stacks the jitter buffer
  // gives up a couple of packets that come too late for its 10 ms.
  EXPECT_GE(First.PacketsLost, 0);
  EXPECT_LT(First.LossPercent(), 2.0);
  EXPECT_EQ(First.CandidatePair, "host - host");
  test::PumpUntil([] { return false; }, 500ms);
  Pipeline.RequestStats();
  ASSERT_TRUE(Pump([&] { return LatestStats().PacketsReceived > First.PacketsReceived; }));
  EXPECT_GT(LatestStats().BytesReceived, First.BytesReceived);
}

TEST_F(WebRtcPipelineTest, OnALossyLinkLostPacketsAreAskedForAgainAndTheJitterBufferWaitsForThem) {
  sim::TWebRtcPeer Peer({320, 240, 30, false, true, ""});
  TGSWebRtcPipeline Pipeline("");
  Prepare(Pipeline, Peer);
  RecordStats(Pipeline);
  Peer.Start();
  Pipeline.Init();
  NegotiateAsOfferer(Pipeline, Peer);
  ASSERT_TRUE(Pump([&] { return SampleCount() > 10; })) << "no video";
  Pipeline.RequestStats();
  ASSERT_TRUE(Pump([&] { return LatestStats().PacketsReceived > 0; }));
  // Ready for the first loss: a second while the car has not shown that it sends a key frame
  // when asked, as a packet given up could cost that long.
  EXPECT_EQ(LatestStats().JitterBufferMs, 1000);
  EXPECT_EQ(LatestStats().RetransmissionsAsked, 0u);
  // The car sent one 40 ms after it was asked (as the session tells when it sees it).
  Pipeline.KeyFrameCame(40);

  // 5 % of the car's packets lost after its retransmission store, 20 ms each way.
  Peer.Impair({.Loss = 0.05, .DelayMs = 20});
  ASSERT_TRUE(PollStatsUntil(Pipeline, [](const TLinkStats& AStats) {
    return AStats.RetransmissionsAsked > 0 && AStats.Retransmitted > 0 && AStats.JitterBufferMs > 10;
  })) << "asked " << LatestStats().RetransmissionsAsked << ", retransmitted " << LatestStats().Retransmitted
      << ", jitter buffer " << LatestStats().JitterBufferMs << " ms";
  // The requests go out in time and most lost packets come again (with the session's reports
  // half a second apart, most requests expired unsent: 1 to 7 of some 50 came).
  ASSERT_TRUE(PollStatsUntil(Pipeline, [](const TLinkStats& AStats) { return AStats.RetransmissionsAsked >= 40; }));
  const TLinkStats Lossy = LatestStats();
  EXPECT_LE(Lossy.Retransmitted, Lossy.RetransmissionsAsked);
  EXPECT_GE(Lossy.Retransmitted * 2, Lossy.RetransmissionsAsked)
      << "asked " << Lossy.RetransmissionsAsked << ", retransmitted " << Lossy.Retransmitted;
  // The pictures' spacing, the request, two of the car's answers (a round trip of 20 ms) and a
  // margin, within the cap.
  EXPECT_GE(Lossy.JitterBufferMs, 33 + 10 + 2 * 20 + 20);
  EXPECT_LE(Lossy.JitterBufferMs, 150);
  const int Before = SampleCount();
  EXPECT_TRUE(Pump([&] { return SampleCount() > Before + 10; })) << "the video goes on";
}

TEST_F(WebRtcPipelineTest, TheCarHearsAReceiverReportEverySecondAlsoBetweenRequests) {
  // A car learns the link's loss and round trip from receiver reports alone; the retransmission
  // requests sent between them carry none.
  sim::TWebRtcPeer Peer({320, 240, 30, false, true, ""});
  TGSWebRtcPipeline Pipeline("");
  Prepare(Pipeline, Peer);
  Peer.Start();
  Pipeline.Init();
  NegotiateAsOfferer(Pipeline, Peer);
  ASSERT_TRUE(Pump([&] { return SampleCount() > 10; })) << "no video";
  Peer.Impair({.Loss = 0.05, .DelayMs = 5});
  const uint64_t Before = Peer.ReceiverReports();
  Pump([] { return false; }, 5000ms);
  EXPECT_GE(Peer.ReceiverReports() - Before, 3u) << "in 5 s";
}

TEST_F(WebRtcPipelineTest, AKeyFrameAskedForWithinTheSampleHandlerReachesTheCar) {
  // Kept beyond the pipeline, whose streaming thread counts until it stops.
  std::atomic<int> Units = 0;
  std::atomic<uint64_t> BeforeAsking = 0;
  sim::TWebRtcPeer Peer({320, 240, 30, false, true, ""});
  TGSWebRtcPipeline Pipeline("");
  Prepare(Pipeline, Peer);
  Pipeline.SetOnNewSample([&](const uint8_t*, int32_t) {
    if (++Units != 20) return;
    BeforeAsking = Peer.KeyFrameRequests();
    Pipeline.RequestKeyFrame();
  });
  Pipeline.RequestKeyFrame();  // outside the handler: nothing to ask through, and no harm
  Peer.Start();
  Pipeline.Init();
  NegotiateAsOfferer(Pipeline, Peer);
  ASSERT_TRUE(Pump([&] { return Units > 20; })) << "no video";
  EXPECT_TRUE(Pump([&] { return Peer.KeyFrameRequests() > BeforeAsking; }, 5000ms)) << "no picture-loss report at the car";
}

TEST_F(WebRtcPipelineTest, TheCarsCaptureTimeComesWithItsUnits) {
  // The test peer's sender reports give capture times, as the simulated cars' do.
  // Each unit's capture time and arrival, by the one clock of this machine; kept beyond the
  // pipeline, whose streaming thread adds to them until it stops.
  std::mutex Lock;
  std::vector<std::pair<int64_t, int64_t>> Units;
  sim::TWebRtcPeer Peer({320, 240, 30, false, true, ""});
  TGSWebRtcPipeline Pipeline("");
  Prepare(Pipeline, Peer);
  Pipeline.SetOnNewSample([&](const uint8_t*, int32_t) {
    const int64_t Captured = Pipeline.SampleCaptureTime();
    if (Captured == 0) return;
    const int64_t ReceivedAt = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard Guard(Lock);
    Units.emplace_back(Captured, ReceivedAt);
  });
  Peer.Start();
  Pipeline.Init();
  NegotiateAsOfferer(Pipeline, Peer);
  ASSERT_TRUE(Pump([&] {
    std::lock_guard Guard(Lock);
    return Units.size() > 30;
  }, 20s)) << "no sender report gave a capture time";
  std::lock_guard Guard(Lock);
  // No clock's offset: each capture comes before its unit's arrival, and not seconds before
  // (how long depends on the machine's load, not on the mapping). The sender's report maps its
  // media clock to capture times to within a few milliseconds; under AddressSanitizer, on a
  // loaded machine, a capture once read 13 ms after its unit's arrival.
  constexpr int64_t ReportSlackUs = 50'000;
  std::vector<int64_t> Steps;
  for (size_t I = 0; I < Units.size(); ++I) {
    const auto [Captured, ReceivedAt] = Units[I];
    EXPECT_GE(ReceivedAt, Captured - ReportSlackUs) << I;
    EXPECT_LT(ReceivedAt - Captured, 5'000'000) << I;
    if (I > 0) Steps.push_back(Captured - Units[I - 1].first);
  }
  // The capture times step at the camera's cadence, 1/30 s, whenever the units were sent.
  std::sort(Steps.begin(), Steps.end());
  EXPECT_NEAR(static_cast<double>(Steps[Steps.size() / 2]), 1e6 / 30, 1000) << "microseconds";
}

TEST(LinkStatsTest, FiguresFromAStatisticsStructure) {
  // The statistics' type names parse once GStreamer and its WebRTC types are known.
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  g_type_ensure(GST_TYPE_WEBRTC_STATS_TYPE);
  const struct {
    const char* Name;
    const char* Structure;
    double RoundTripMs, JitterMs;
    uint64_t Packets;
    int64_t Lost;
    const char* Pair;
  } Cases[] = {
      {"nothing yet", "application/x-webrtc-stats;", -1, -1, 0, 0, ""},
      {"video, a round trip, and the pair the transport selected over another",
       "application/x-webrtc-stats, "
       "in=(structure)\"inbound-rtp, type=(GstWebRTCStatsType)inbound-rtp, id=(string)in, kind=(string)video, "
       "packets-received=(guint64)90, bytes-received=(guint64)9000, packets-lost=(gint64)10, jitter=(double)0.004;\", "
       "audio=(structure)\"inbound-rtp, type=(GstWebRTCStatsType)inbound-rtp, id=(string)audio, kind=(string)audio, "
       "packets-received=(guint64)50, bytes-received=(guint64)500;\", "
       "rin=(structure)\"remote-inbound-rtp, type=(GstWebRTCStatsType)remote-inbound-rtp, id=(string)rin, "
       "round-trip-time=(double)0.025;\", "
       "a=(structure)\"candidate-pair, type=(GstWebRTCStatsType)candidate-pair, id=(string)a, "
       "local-candidate-id=(string)l1, remote-candidate-id=(string)r1;\", "
       "b=(structure)\"candidate-pair, type=(GstWebRTCStatsType)candidate-pair, id=(string)b, "
       "local-candidate-id=(string)l2, remote-candidate-id=(string)r2;\", "
       "t=(structure)\"transport, type=(GstWebRTCStatsType)transport, id=(string)t, selected-candidate-pair-id=(string)b;\", "
       "l1=(structure)\"local-candidate, type=(GstWebRTCStatsType)local-candidate, id=(string)l1, candidate-type=(string)host;\", "
       "r1=(structure)\"remote-candidate, type=(GstWebRTCStatsType)remote-candidate, id=(string)r1, candidate-type=(string)host;\", "
       "l2=(structure)\"local-candidate, type=(GstWebRTCStatsType)local-candidate, id=(string)l2, candidate-type=(string)srflx;\", "
       "r2=(structure)\"remote-candidate, type=(GstWebRTCStatsType)remote-candidate, id=(string)r2, candidate-type=(string)relay;\";",
       25, 4, 90, 10, "srflx - relay"},
      {"a round trip of 0 is none yet; a negative loss counts as none",
       "application/x-webrtc-stats, "
       "in=(structure)\"inbound-rtp, type=(GstWebRTCStatsType)inbound-rtp, id=(string)in, kind=(string)video, "
       "packets-received=(guint64)5, packets-lost=(gint64)-1;\", "
       "rin=(structure)\"remote-inbound-rtp, type=(GstWebRTCStatsType)remote-inbound-rtp, id=(string)rin, "
       "round-trip-time=(double)0;\";",
       -1, -1, 5, 0, ""},
  };
  for (const auto& Case : Cases) {
    GstStructure* Structure = gst_structure_from_string(Case.Structure, nullptr);
    ASSERT_NE(Structure, nullptr) << Case.Name;
    const TLinkStats Stats = ReadLinkStats(Structure);
    gst_structure_free(Structure);
    EXPECT_NEAR(Stats.RoundTripMs, Case.RoundTripMs, 1e-9) << Case.Name;
    EXPECT_NEAR(Stats.JitterMs, Case.JitterMs, 1e-9) << Case.Name;
    EXPECT_EQ(Stats.PacketsReceived, Case.Packets) << Case.Name;
    EXPECT_EQ(Stats.PacketsLost, Case.Lost) << Case.Name;
    EXPECT_EQ(Stats.CandidatePair, Case.Pair) << Case.Name;
  }
  EXPECT_DOUBLE_EQ((TLinkStats{.PacketsReceived = 90, .PacketsLost = 10}).LossPercent(), 10.0);
}
