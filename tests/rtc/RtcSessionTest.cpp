/*
 * Tests the abstract session through a subclass that does nothing, then tests the SDP rewriting
 * functions. The session tests check that the Do… raisers store the state, inform the observer
 * before the callback, suppress repeated peer-connection states and skip an observer that is gone.
 * Each rewriting test is a table of named cases compared against exact output text.
 */
#include "rtc/libKVARTC2.h"
#include "rtc/SdpRewriting.h"

#include <gtest/gtest.h>

using namespace kva;

namespace {

// Records every callback as one text, so the order and content of calls can be compared with a
// single vector.
struct TObserver : IKvaRtcSessionObserver {
  std::vector<std::string> Calls;
  void SdpReadyToSend(const std::string& AType, const std::string& ASdp) override { Calls.push_back("sdp " + AType); }
  void IceCandidateReadyToSend(const TIceCandidate& ACandidate) override {
    Calls.push_back("candidate " + ACandidate.Candidate + " " + std::to_string(ACandidate.SdpMLineIndex) + " " +
                    ACandidate.SdpMid);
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
  bool AddIceCandidate(const TIceCandidate&) override { return true; }
  bool CreatePeerConnection() override { return true; }
  void ClosePeerConnection() override {}
};

TEST(RtcSessionTest, RaisersReachTheObserverAndTheCallback) {
  TBareSession Session;
  auto Observer = std::make_shared<TObserver>();
  // A weak reference, so the callback does not keep the observer alive once it is reset below.
  const std::weak_ptr<TObserver> Watched = Observer;
  int PeerChanges = 0;
  Session.SetOnPeerConnectionChanged(TKvaRtcSession::TNotifyEvent([&](TKvaRtcSession* ASender) {
    const auto Heard = Watched.lock();
    // Whenever the observer has already heard something, its last entry must be this change. This
    // shows the observer is told before the callback runs.
    if (Heard && !Heard->Calls.empty()) {
      EXPECT_EQ(Heard->Calls.back(), "peer 1") << "the observer hears it first";
    }
    ++PeerChanges;
  }));

  // Before an observer is set: the state is still stored and the callback still called.
  Session.DoPeerConnectionStatusChanged(TPeerConnectionSignalingState::Stable);
  // Stable is already the stored state, so nothing counts as a change and the callback is not
  // called.
  EXPECT_EQ(PeerChanges, 0) << "Stable is the initial state";
  Session.DoPeerConnectionStatusChanged(TPeerConnectionSignalingState::HaveRemoteOffer);
  EXPECT_EQ(Session.PeerConnectionState(), TPeerConnectionSignalingState::HaveRemoteOffer);
  EXPECT_EQ(PeerChanges, 1);
  PeerChanges = 0;

  Session.SetObserver(Observer);
  Session.DoOnSdpReadyToSend("offer", "v=0");
  // The empty mid leaves a trailing space in the recorded entry.
  Session.DoOnIceCandidateReadyToSend({"candidate:1", 0, ""});
  Session.DoOnDataFromDataChannel("{\"v\":1}");
  Session.DoPeerConnectionStatusChanged(TPeerConnectionSignalingState::HaveLocalOffer);
  // The repeated HaveLocalOffer reaches neither the observer nor the callback a second time. The
  // repeated Open, by contrast, reaches the observer twice, as the expected list shows.
  Session.DoPeerConnectionStatusChanged(TPeerConnectionSignalingState::HaveLocalOffer);
  Session.DoDataChannelStateChaged(TDataChannelDataState::Open);
  Session.DoDataChannelStateChaged(TDataChannelDataState::Open);
  EXPECT_EQ(Observer->Calls, (std::vector<std::string>{"sdp offer", "candidate candidate:1 0 ", "data {\"v\":1}",
                                                        "peer 1", "channel 1", "channel 1"}));
  EXPECT_EQ(PeerChanges, 1) << "a peer-connection state is reported on change only";
  EXPECT_EQ(Session.DataChannelState(), TDataChannelDataState::Open);

  // A gone observer is skipped; the rest of the raiser still runs.
  Observer.reset();
  // The observer is gone, yet the raisers run without it, and the Closed state is still stored.
  Session.DoOnSdpReadyToSend("answer", "v=0");
  Session.DoPeerConnectionStatusChanged(TPeerConnectionSignalingState::Closed);
  EXPECT_EQ(Session.PeerConnectionState(), TPeerConnectionSignalingState::Closed);
}

TEST(RtcSessionTest, TheAbstractSessionDoesNothingOfItsOwn) {
  TBareSession Session;
  EXPECT_EQ(Session.GetStatesDebugString(), "");
  Session.SendData("x");
  // A path in a directory that does not exist; the base class must accept it without failing.
  Session.SaveRawVideoToFile("/nonexistent/dir/x.h264");
  EXPECT_EQ(Session.Pictures(), nullptr) << "no pictures to hand on";
  // A fresh session's data channel starts in Connecting.
  EXPECT_EQ(Session.DataChannelState(), TDataChannelDataState::Connecting);
}

// A video or application section with port 0 and bundle-only gets port 9, and its bundle-only line
// is removed. A section with port 0 but no bundle-only is refused and stays as it is. An audio
// section keeps port 0, although its bundle-only line still goes.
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

// Media lines are counted from 0. The result is the a=mid value within that section, or empty when
// the section has no id or the index is past the last section.
TEST(SdpRewritingTest, TheMediaIdOfAMediaLine) {
  const std::string Sdp = "v=0\r\na=group:BUNDLE audio0 video1\r\nm=audio 9 X 97\r\na=mid:audio0\r\n"
                          "m=video 9 X 96\r\na=rtcp-mux\r\na=mid:video1\r\nm=application 9 X\r\n";
  EXPECT_EQ(MidOfMediaLine(Sdp, 0), "audio0");
  EXPECT_EQ(MidOfMediaLine(Sdp, 1), "video1");
  EXPECT_EQ(MidOfMediaLine(Sdp, 2), "") << "a section without an id";
  EXPECT_EQ(MidOfMediaLine(Sdp, 3), "");
  EXPECT_EQ(MidOfMediaLine("m=video 9 X 96\na=mid:0\n", 0), "0");
}

TEST(SdpRewritingTest, AnOfferKeepsTheH264PayloadsTheAgentDecodesWithTheirRtx) {
  const std::string Head = "v=0\r\ns=-\r\na=group:BUNDLE 0 1\r\n";
  const std::string Data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
  // Builds the rtpmap and nack lines, plus an fmtp line only when parameters are given.
  const auto H264 = [](int APayload, const std::string& AParameters) {
    const std::string P = std::to_string(APayload);
    return "a=rtpmap:" + P + " H264/90000\r\na=rtcp-fb:" + P + " nack\r\n" +
           (AParameters.empty() ? "" : "a=fmtp:" + P + " " + AParameters + "\r\n");
  };
  const auto Rtx = [](int APayload, int AServed) {
    return "a=rtpmap:" + std::to_string(APayload) + " rtx/90000\r\na=fmtp:" + std::to_string(APayload) +
           " apt=" + std::to_string(AServed) + "\r\n";
  };
  const std::string Vp8 = "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\n" + Rtx(97, 96);
  const std::string Fec = "a=rtpmap:116 red/90000\r\n" + Rtx(117, 116) + "a=rtpmap:118 ulpfec/90000\r\n";
  struct TCase {
    const char* Name;
    std::string Offer, Expected;
  };
  // In the first case the m-line "96 97 102 103 116 117 118" becomes "102 103". An rtx payload is
  // kept or dropped together with the payload its apt names.
  const TCase Cases[] = {
      {"VP8, red and ulpfec go; H.264 and its rtx stay, in order",
       Head + "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 116 117 118\r\na=mid:0\r\n" + Vp8 +
           H264(102, "packetization-mode=1;profile-level-id=42e01f") + Rtx(103, 102) + Fec + "a=sendonly\r\n" + Data,
       Head + "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\na=mid:0\r\n" +
           H264(102, "packetization-mode=1;profile-level-id=42e01f") + Rtx(103, 102) + "a=sendonly\r\n" + Data},
      {"profiles: Main and High stay, High 10 and 4:4:4 go, no profile is Baseline",
       Head + "m=video 9 RTP/SAVPF 100 101 102 103 104\r\n" + H264(100, "profile-level-id=4d001f") +
           H264(101, "profile-level-id=6e001f") + H264(102, "profile-level-id=640c1f") +
           H264(103, "profile-level-id=f4001f") + H264(104, "packetization-mode=1"),
       Head + "m=video 9 RTP/SAVPF 100 102 104\r\n" + H264(100, "profile-level-id=4d001f") +
           H264(102, "profile-level-id=640c1f") + H264(104, "packetization-mode=1")},
      {"packetization mode 2 goes, with its rtx",
       Head + "m=video 9 RTP/SAVPF 100 101 102\r\n" + H264(100, "packetization-mode=2") + Rtx(101, 100) +
           H264(102, "packetization-mode=0"),
       Head + "m=video 9 RTP/SAVPF 102\r\n" + H264(102, "packetization-mode=0")},
      {"nothing decodable: the section is left as it came",
       Head + "m=video 9 RTP/SAVPF 96 97\r\n" + Vp8 + Data, Head + "m=video 9 RTP/SAVPF 96 97\r\n" + Vp8 + Data},
      {"lines ended by LF alone stay so", "v=0\nm=video 9 RTP/AVP 96 98\na=rtpmap:96 VP8/90000\na=rtpmap:98 H264/90000\n",
       "v=0\nm=video 9 RTP/AVP 98\na=rtpmap:98 H264/90000\n"},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(KeepDecodableVideo(Case.Offer), Case.Expected) << Case.Name;
}

// The offer's payload 102 carries profile 4d0032. The audio fmtp line does not affect the video
// section.
TEST(SdpRewritingTest, AnAnswerNamesTheProfileItsOfferGave) {
  const std::string Offer = "v=0\r\nm=audio 9 X 111\r\na=fmtp:111 minptime=10\r\nm=video 9 X 102 103\r\n"
                            "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d0032\r\n"
                            "a=fmtp:103 apt=102\r\n";
  struct TCase {
    const char* Name;
    std::string Answer, Expected;
  };
  // An answer fmtp without a profile gets the offer's profile appended at its end. An answer that
  // already names a profile keeps its own, even when it differs from the offer's. A payload the
  // offer lacked is left untouched.
  const TCase Cases[] = {
      {"left out: the offered one is added",
       "v=0\r\nm=audio 9 X 111\r\nm=video 9 X 102 103\r\na=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1\r\n"
       "a=fmtp:103 apt=102\r\n",
       "v=0\r\nm=audio 9 X 111\r\nm=video 9 X 102 103\r\n"
       "a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=4d0032\r\na=fmtp:103 apt=102\r\n"},
      {"named already: kept", "v=0\r\nm=audio 9 X 111\r\nm=video 9 X 102\r\na=fmtp:102 profile-level-id=42e01f\r\n",
       "v=0\r\nm=audio 9 X 111\r\nm=video 9 X 102\r\na=fmtp:102 profile-level-id=42e01f\r\n"},
      {"a payload the offer did not have is left", "v=0\r\nm=audio 9 X 111\r\nm=video 9 X 96\r\na=fmtp:96 x=1\r\n",
       "v=0\r\nm=audio 9 X 111\r\nm=video 9 X 96\r\na=fmtp:96 x=1\r\n"},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(AnswerWithOfferedProfiles(Case.Answer, Offer), Case.Expected) << Case.Name;
}

// The first mid of the BUNDLE group is the tag. Its ice-ufrag, ice-pwd and candidates replace
// those of every other section in the group.
TEST(SdpRewritingTest, ABundleGroupTakesItsTaggedSectionsTransport) {
  struct TCase {
    const char* Name;
    std::string Offer, Expected;
  };
  const std::string Video = "m=video 40001 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n";
  const std::string Data = "m=application 40002 DTLS/SCTP 5000\r\na=mid:1\r\n";
  const std::string Audio = "m=audio 40003 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\n";
  const auto Ice = [](const char* AUfrag) {
    return std::string("a=ice-ufrag:") + AUfrag + "\r\na=ice-pwd:" + AUfrag + "-secret\r\na=candidate:1 1 udp 1 10.0.0.2 4000 typ host\r\n";
  };
  // In the second case the group is "1 0", so the tag is the data section: video takes bbbb, and
  // audio, outside the group, keeps cccc.
  const TCase Cases[] = {
      {"each section its own transport, as aiortc offers: the tag's for all",
       "v=0\r\na=group:BUNDLE 0 1\r\n" + Video + Ice("naZr") + Data + Ice("1wyq"),
       "v=0\r\na=group:BUNDLE 0 1\r\n" + Video + Ice("naZr") + Data + Ice("naZr")},
      {"a section outside the group keeps its own",
       "v=0\r\na=group:BUNDLE 1 0\r\n" + Video + Ice("aaaa") + Data + Ice("bbbb") + Audio + Ice("cccc"),
       "v=0\r\na=group:BUNDLE 1 0\r\n" + Video + Ice("bbbb") + Data + Ice("bbbb") + Audio +
           Ice("cccc")},
      {"one transport already: unchanged", "v=0\r\na=group:BUNDLE 0 1\r\n" + Video + Ice("same") + Data + Ice("same"),
       "v=0\r\na=group:BUNDLE 0 1\r\n" + Video + Ice("same") + Data + Ice("same")},
      {"no group: unchanged", "v=0\r\n" + Video + Ice("aaaa") + Data + Ice("bbbb"),
       "v=0\r\n" + Video + Ice("aaaa") + Data + Ice("bbbb")},
      {"a tag without credentials of its own: unchanged", "v=0\r\na=group:BUNDLE 0 1\r\n" + Video + Data + Ice("bbbb"),
       "v=0\r\na=group:BUNDLE 0 1\r\n" + Video + Data + Ice("bbbb")},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(BundleOnTaggedTransport(Case.Offer), Case.Expected) << Case.Name;
}

// Each a=candidate line yields the candidate without "a=", the index of the media line it follows
// (counted from 0), and that section's mid.
TEST(SdpRewritingTest, CandidatesInADescriptionGoToTheirSection) {
  using TCandidates = std::vector<TIceCandidate>;
  struct TCase {
    const char* Name;
    std::string Sdp;
    TCandidates Expected;
  };
  const std::string Candidate = "candidate:1 1 UDP 2015363327 192.0.2.2 41394 typ host";
  // The line-ends case separates lines with a lone CR and ends the last line with no terminator at
  // all. In the case with an id before any media line, that id is ignored; the candidate before
  // any m-line and the one in the first section (which has no mid) both get index 0 and an empty
  // mid.
  const TCase Cases[] = {
      {"numbered ids", "v=0\r\nm=audio 9 X 0\r\na=mid:0\r\nm=video 9 X 0\r\na=mid:1\r\na=" + Candidate + "\r\n",
       {{Candidate, 1, "1"}}},
      {"named ids by position", "m=audio 9 X 0\na=mid:audio0\na=" + Candidate + "\nm=video 9 X 0\na=mid:video1\na=" +
                                    Candidate + "\n",
       {{Candidate, 0, "audio0"}, {Candidate, 1, "video1"}}},
      {"line ends of every kind", "m=a\ra=mid:data\r\na=" + Candidate, {{Candidate, 0, "data"}}},
      {"an id before any media line names no section",
       "v=0\r\na=mid:session\r\na=" + Candidate + "\r\nm=video 9 X 0\r\na=" + Candidate + "\r\n",
       {{Candidate, 0, ""}, {Candidate, 0, ""}}},
      {"no candidates", "v=0\r\nm=video 9 X 0\r\na=mid:0\r\n", {}},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(CandidatesOf(Case.Sdp), Case.Expected) << Case.Name;
}

}  // namespace
