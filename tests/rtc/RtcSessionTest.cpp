#include "rtc/libKVARTC2.h"
#include "rtc/SdpRewriting.h"

#include <gtest/gtest.h>

using namespace kva;

namespace {

struct TObserver : IKvaRtcSessionObserver {
  std::vector<std::string> Calls;
  void SdpReadyToSend(const std::string& AType, const std::string& ASdp) override { Calls.push_back("sdp " + AType); }
  void IceCandidateReadyToSend(const std::string& ACandidate, int32_t AIndex, const std::string& AMid) override {
    Calls.push_back("candidate " + ACandidate + " " + std::to_string(AIndex) + " " + AMid);
  }
  void DataFromDataChannel(const std::string& AMsg) override { Calls.push_back("data " + AMsg); }
  void DataChannelStateChanged(TDataChannelDataState AState) override {
    Calls.push_back("channel " + std::to_string(static_cast<int>(AState)));
  }
  void PeerConnectionStatusChanged(TPeerConnectionSignalingState AStatus) override {
    Calls.push_back("peer " + std::to_string(static_cast<int>(AStatus)));
  }
};

// The abstract session with nothing behind it.
struct TBareSession : TKvaRtcSession {
  bool SetLocalDescription(const std::string&, const std::string&) override { return true; }
  bool SetRemoteDescription(const std::string&, const std::string&) override { return true; }
  bool AddStream(bool) override { return true; }
  bool AddDataChannel() override { return true; }
  bool CreateOffer() override { return true; }
  bool CreateAnswer() override { return true; }
  bool AddIceCandidate(const std::string&, int32_t, const std::string&) override { return true; }
  bool CreatePeerConnection() override { return true; }
  void ClosePeerConnection() override {}
};

TEST(RtcSessionTest, RaisersReachTheObserverAndTheCallback) {
  TBareSession Session;
  auto Observer = std::make_shared<TObserver>();
  const std::weak_ptr<TObserver> Watched = Observer;
  int PeerChanges = 0;
  Session.SetOnPeerConnectionChanged(TKvaRtcSession::TNotifyEvent([&](TKvaRtcSession* ASender) {
    const auto Heard = Watched.lock();
    if (Heard && !Heard->Calls.empty()) {
      EXPECT_EQ(Heard->Calls.back(), "peer 1") << "the observer hears it first";
    }
    ++PeerChanges;
  }));

  // Before an observer is set: the state is still stored and the callback still called.
  Session.DoPeerConnectionStatusChanged(TPeerConnectionSignalingState::Stable);
  EXPECT_EQ(PeerChanges, 0) << "Stable is the initial state";
  Session.DoPeerConnectionStatusChanged(TPeerConnectionSignalingState::HaveRemoteOffer);
  EXPECT_EQ(Session.PeerConnectionState(), TPeerConnectionSignalingState::HaveRemoteOffer);
  EXPECT_EQ(PeerChanges, 1);
  PeerChanges = 0;

  Session.SetObserver(Observer);
  Session.DoOnSdpReadyToSend("offer", "v=0");
  Session.DoOnIceCandidateReadyToSend("candidate:1", 0, "");
  Session.DoOnDataFromDataChannel("{\"v\":1}");
  Session.DoPeerConnectionStatusChanged(TPeerConnectionSignalingState::HaveLocalOffer);
  Session.DoPeerConnectionStatusChanged(TPeerConnectionSignalingState::HaveLocalOffer);
  Session.DoDataChannelStateChaged(TDataChannelDataState::Open);
  Session.DoDataChannelStateChaged(TDataChannelDataState::Open);
  EXPECT_EQ(Observer->Calls, (std::vector<std::string>{"sdp offer", "candidate candidate:1 0 ", "data {\"v\":1}",
                                                        "peer 1", "channel 1", "channel 1"}));
  EXPECT_EQ(PeerChanges, 1) << "a peer-connection state is reported on change only";
  EXPECT_EQ(Session.DataChannelState(), TDataChannelDataState::Open);

  // A gone observer is skipped; the rest of the raiser still runs.
  Observer.reset();
  Session.DoOnSdpReadyToSend("answer", "v=0");
  Session.DoPeerConnectionStatusChanged(TPeerConnectionSignalingState::Closed);
  EXPECT_EQ(Session.PeerConnectionState(), TPeerConnectionSignalingState::Closed);
}

TEST(RtcSessionTest, TheAbstractSessionDoesNothingOfItsOwn) {
  TBareSession Session;
  EXPECT_EQ(Session.GetStatesDebugString(), "");
  Session.SendData("x");
  Session.SaveRawVideoToFile("/nonexistent/dir/x.h264");
  int64_t TimeStamp = 42;
  Session.CopyFrame(nullptr, &TimeStamp);
  EXPECT_EQ(TimeStamp, 42) << "the time stamp is left untouched";
  EXPECT_EQ(Session.DataChannelState(), TDataChannelDataState::Connecting);
}

TEST(SdpRewritingTest, OnlyBundleOnlySectionsWithPortZeroAreClaimed) {
  const std::string Head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2\r\n";
  struct TCase {
    const char* Name;
    std::string Sdp, Expected;
  };
  const TCase Cases[] = {
      {"an offer's bundled sections",
       Head + "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:0\r\nm=video 0 UDP/TLS/RTP/SAVPF 96\r\na=bundle-only\r\na=mid:1\r\n"
              "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=bundle-only\r\na=mid:2\r\n",
       Head + "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\na=mid:0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n"
              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n"},
      {"a refused section stays refused",
       Head + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=inactive\r\n",
       Head + "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=inactive\r\n"},
      {"audio with port 0 is left", Head + "m=audio 0 RTP/AVP 0\r\na=bundle-only\r\n", Head + "m=audio 0 RTP/AVP 0\r\n"},
      {"ports already set", Head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", Head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"},
      {"a line ended by LF alone is not matched", Head + "m=video 0 RTP/AVP 96\na=bundle-only\n",
       Head + "m=video 0 RTP/AVP 96\na=bundle-only\n"},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(RewriteLocalDescription(Case.Sdp), Case.Expected) << Case.Name;
}

TEST(SdpRewritingTest, TheMediaIdOfAMediaLine) {
  const std::string Sdp = "v=0\r\na=group:BUNDLE audio0 video1\r\nm=audio 9 X 97\r\na=mid:audio0\r\n"
                          "m=video 9 X 96\r\na=rtcp-mux\r\na=mid:video1\r\nm=application 9 X\r\n";
  EXPECT_EQ(MidOfMediaLine(Sdp, 0), "audio0");
  EXPECT_EQ(MidOfMediaLine(Sdp, 1), "video1");
  EXPECT_EQ(MidOfMediaLine(Sdp, 2), "") << "a section without an id";
  EXPECT_EQ(MidOfMediaLine(Sdp, 3), "");
  EXPECT_EQ(MidOfMediaLine("m=video 9 X 96\na=mid:0\n", 0), "0");
}

}  // namespace
