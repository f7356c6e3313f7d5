/*
 * Tests the GStreamer-backed session. H.264 units are fed straight into OnNewH264Sample, and the
 * tests check the raw recording, the decode counts and the log lines. Other tests cover the report
 * written at destruction, the rate limit on logging a car's binary messages, what the session does
 * with no pipeline, that an offer is made exactly once, and the video terms of offers and answers.
 * The tests that negotiate bind the main thread and pump it with test::PumpUntil, so webrtcbin's
 * results reach the test observer. TermsOf reads those results through VideoSection.
 */
#include "rtc/libKVARTC2.GStreamer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "H264Pictures.h"
#include "RtcObserver.h"
#include "TestUtil.h"
#include "platform/MainThread.h"
#include "rtc/SdpRewriting.h"
#include "sim/H264Samples.h"
#include "sim/WebRtcPeer.h"

using namespace kva;
using namespace std::chrono_literals;

namespace {

// Views the string's own storage, so the pointer is valid only while that string lives unchanged;
// every caller passes an element that outlives the call.
const uint8_t* Bytes(const std::string& AUnit) { return reinterpret_cast<const uint8_t*>(AUnit.data()); }

TEST(RtcSessionGstreamerTest, TheRecordingIsEveryUnitAsReceivedAndDecodesToThePicturesCounted) {
  test::TTempDir Dir;
  test::TLogCapture Log;
  const auto Units = sim::MakeH264Sample({.Width = 320, .Height = 240, .Frames = 25, .KeyInterval = 10});
  // What a car may send besides whole units: a unit of nothing but a start code, one whose
  // start code has three bytes, one that completes no picture.
  std::vector<std::string> Sent;
  // After Units[5] a lone four-byte start code is inserted, and after Units[8] a unit holding only
  // a delimiter, so Sent ends up with Units.size() + 2 entries.
  for (size_t I = 0; I < Units.size(); ++I) {
    Sent.push_back(Units[I]);
    if (I == 5) Sent.emplace_back("\0\0\0\1", 4);
    if (I == 8) Sent.emplace_back("\0\0\0\1\x09\xF0", 6);  // an access unit delimiter alone
  }
  // Because of the unit inserted after index 5, Sent[7] is Units[6]; dropping its first byte
  // leaves it with a three-byte start code.
  Sent[7].erase(0, 1);  // 00 00 01 ...
  int NewFrames = 0;
  {
    // The session lives only in this block, so the file and the counts are checked after its
    // destructor has run.
    TKvaRtcSessionGstreamer Session("");
    Session.SetOnNewFrame(TKvaRtcSession::TNotifyEvent([&](TKvaRtcSession*) { ++NewFrames; }));
    Session.SaveRawVideoToFile(Dir.File("drive.h264"));
    for (const std::string& Unit : Sent) Session.OnNewH264Sample(Bytes(Unit), static_cast<int32_t>(Unit.size()));
    // Every unit that produced a picture is counted once, either in the decode statistics or among
    // the ignored top values. The total must be 25, the sample's frame count, so the extra units
    // add no pictures.
    EXPECT_EQ(Session.StatsDecode().Count() + static_cast<int64_t>(Session.StatsDecode().TopIgnored().size()), 25)
        << "one decode time per unit that gave a picture";
  }
  // The two units that complete no picture (the lone start code and the lone delimiter) raise no
  // new-frame event. The unit with the shortened start code still decodes.
  EXPECT_EQ(NewFrames, 25);
  std::string All;
  for (const std::string& Unit : Sent) All += Unit;
  const std::string Recorded = test::ReadFileBytes(Dir.File("drive.h264"));
  // The recording must hold every unit exactly as received, including the bare start code, the
  // delimiter and the three-byte start code.
  EXPECT_EQ(Recorded, All) << "every unit, one after the other, as received";
  EXPECT_EQ(test::PicturesIn(Recorded), NewFrames);
  // One "No frame decoded" line for each of the two units that gave no picture.
  EXPECT_EQ(test::Count(Log.Text(), "Decoder: No frame decoded"), 2u);
}

// A session that never decoded anything must still log its GStreamer version on creation and the
// decode report on destruction.
TEST(RtcSessionGstreamerTest, TheReportAtTheEndAlsoWithoutAPicture) {
  test::TLogCapture Log;
  { TKvaRtcSessionGstreamer Session(""); }
  const std::string Text = Log.Text();
  EXPECT_NE(Text.find("Init: Found GStreamer "), std::string::npos) << Text;
  EXPECT_NE(Text.find("Report: \tDecodeFrame (us)\r\n"), std::string::npos) << Text;
  // The report must contain this exact value even when no decode time was ever recorded.
  EXPECT_NE(Text.find("Report: \t2147483647.0\r\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Report: Worst decode \r\n"), std::string::npos) << Text;
  // The decode-time table must come before the worst-decode line.
  EXPECT_LT(Text.find("DecodeFrame (us)"), Text.find("Worst decode"));
}

// 500 messages of 2048 bytes each must give at least one log line, but no more than one line per
// started second.
TEST(RtcSessionGstreamerTest, ACarsBinaryMessagesAreLoggedALineASecondAtMost) {
  test::TLogCapture Log;
  const std::string Binary(2048, '\x7f');
  const auto Start = std::chrono::steady_clock::now();
  {
    TKvaRtcSessionGstreamer Session("");
    for (int I = 0; I < 500; ++I) Session.OnCarBinary(Bytes(Binary), static_cast<int32_t>(Binary.size()));
  }
  // The cast to whole seconds truncates. A run of 1.9 s gives 1, which allows 2 lines.
  const auto Seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - Start).count();
  const std::string Text = Log.Text();
  EXPECT_GE(test::Count(Text, "WebRTC: DoOnDataFromDataChannel: "), 1u);
  EXPECT_LE(test::Count(Text, "WebRTC: DoOnDataFromDataChannel: "), static_cast<size_t>(Seconds) + 1) << Text.size();
}

// No CreatePeerConnection is called first, so every call below runs with no pipeline behind it.
TEST(RtcSessionGstreamerTest, WithoutAPipelineTheSessionSaysSoAndDoesNothing) {
  TKvaRtcSessionGstreamer Session("");
  EXPECT_EQ(Session.GetStatesDebugString(), "Not initialized");
  // With no pipeline, these calls still report success.
  EXPECT_TRUE(Session.SetRemoteDescription("offer", "v=0\r\n"));
  EXPECT_TRUE(Session.AddIceCandidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host", 0, "0"}));
  Session.SendData("{}");
  // With no pipeline, Pictures may be null or empty, and either way there is nothing to take.
  EXPECT_TRUE(!Session.Pictures() || !Session.Pictures()->Take()) << "no picture";
  EXPECT_TRUE(Session.CreatePeerConnection());
  // A second CreatePeerConnection returns false and leaves the session as it was.
  EXPECT_FALSE(Session.CreatePeerConnection()) << "the second changes nothing";
  EXPECT_NE(Session.GetStatesDebugString(), "Not initialized");
  Session.ClosePeerConnection();
  // Closing twice is allowed, and afterwards the session is back to "Not initialized".
  Session.ClosePeerConnection();
  EXPECT_EQ(Session.GetStatesDebugString(), "Not initialized");
}

// Fifteen rounds vary when CreateOffer arrives relative to webrtcbin's own thread.
TEST(RtcSessionGstreamerTest, AnOfferAskedForAtAnyMomentIsMadeExactlyOnce) {
  MainThread().BindToCurrentThread();
  for (int Round = 0; Round < 15; ++Round) {
    auto Observer = std::make_shared<test::TRtcObserver>();
    TKvaRtcSessionGstreamer Session("");
    Session.SetObserver(Observer);
    // stderr is captured so that a "Wrong state" message from an offer asked for too early would
    // fail the round.
    testing::internal::CaptureStderr();
    Session.CreatePeerConnection();
    // Asked for while webrtcbin's thread may be entering negotiation-needed, or before.
    if (Round % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(Round * 100));
    Session.CreateOffer();
    ASSERT_TRUE(test::PumpUntil([&] { return Observer->DescriptionCount() == 1; }, 10000ms)) << "round " << Round;
    // Pumping another 50 ms lets a second, duplicate description arrive if one is pending, so the
    // count check below would see it.
    test::PumpUntil([] { return false; }, 50ms);
    EXPECT_EQ(Observer->DescriptionCount(), 1u) << "round " << Round;
    EXPECT_EQ(Observer->Descriptions.front().first, "offer");
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Wrong state"), std::string::npos) << "round " << Round;
    EXPECT_NE(Session.WebRtcPipeline()->AppState(), TAppState::APP_STATE_ERROR);
  }
}

// Offers as cars write them, down to the codecs: a browser (VP8 first, H.264 in several
// profiles, rtx for each, red and ulpfec) and aiortc (VP8 first, two H.264 profiles, each with
// its rtx).
std::string CarOffer(const std::string& AKind) {
  // Shared by both sections: the ICE credentials, the fingerprint and actpass setup.
  const std::string Transport =
      "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Qm9v\r\na=ice-pwd:c2VjcmV0c2VjcmV0c2VjcmV0\r\n"
      "a=ice-options:trickle\r\na=fingerprint:sha-256 "
      "7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
      "a=setup:actpass\r\n";
  // The data section takes mid 1; the video section is mid 0.
  const std::string Data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + Transport +
                           "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  std::string Video;
  // Any kind other than "browser" gives the aiortc-style section, which has no transport-wide
  // extension.
  if (AKind == "browser") {
    Video = "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 106 107 127 125 112 113 116 117 118\r\n" + Transport +
            "a=mid:0\r\na=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
            "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
            "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=sendonly\r\na=msid:- 5f1c\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
            "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 ccm fir\r\n"
            "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
            "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 transport-cc\r\n"
            "a=rtcp-fb:102 ccm fir\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
            "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
            "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
            "a=rtpmap:106 H264/90000\r\na=rtcp-fb:106 goog-remb\r\na=rtcp-fb:106 transport-cc\r\n"
            "a=rtcp-fb:106 ccm fir\r\na=rtcp-fb:106 nack\r\na=rtcp-fb:106 nack pli\r\n"
            "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
            "a=rtpmap:107 rtx/90000\r\na=fmtp:107 apt=106\r\n"
            "a=rtpmap:127 H264/90000\r\na=rtcp-fb:127 goog-remb\r\na=rtcp-fb:127 transport-cc\r\n"
            "a=rtcp-fb:127 ccm fir\r\na=rtcp-fb:127 nack\r\na=rtcp-fb:127 nack pli\r\n"
            "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
            "a=rtpmap:125 rtx/90000\r\na=fmtp:125 apt=127\r\n"
            "a=rtpmap:112 H264/90000\r\na=rtcp-fb:112 goog-remb\r\na=rtcp-fb:112 transport-cc\r\n"
            "a=rtcp-fb:112 ccm fir\r\na=rtcp-fb:112 nack\r\na=rtcp-fb:112 nack pli\r\n"
            "a=fmtp:112 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f\r\n"
            "a=rtpmap:113 rtx/90000\r\na=fmtp:113 apt=112\r\n"
            "a=rtpmap:116 red/90000\r\na=rtpmap:117 rtx/90000\r\na=fmtp:117 apt=116\r\na=rtpmap:118 ulpfec/90000\r\n"
            "a=ssrc-group:FID 2890844526 2890844527\r\na=ssrc:2890844526 cname:car\r\na=ssrc:2890844527 cname:car\r\n";
  } else {
    Video = "m=video 9 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102\r\n" + Transport +
            "a=sendrecv\r\na=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
            "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\na=mid:0\r\na=msid:car video\r\n"
            "a=rtcp-mux\r\na=ssrc-group:FID 1001 1002\r\na=ssrc:1001 cname:car\r\na=ssrc:1002 cname:car\r\n"
            "a=rtpmap:97 VP8/90000\r\na=rtcp-fb:97 nack\r\na=rtcp-fb:97 nack pli\r\na=rtcp-fb:97 goog-remb\r\n"
            "a=rtpmap:98 rtx/90000\r\na=fmtp:98 apt=97\r\n"
            "a=rtpmap:99 H264/90000\r\na=rtcp-fb:99 nack\r\na=rtcp-fb:99 nack pli\r\na=rtcp-fb:99 goog-remb\r\n"
            "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
            "a=rtpmap:100 rtx/90000\r\na=fmtp:100 apt=99\r\n"
            "a=rtpmap:101 H264/90000\r\na=rtcp-fb:101 nack\r\na=rtcp-fb:101 nack pli\r\na=rtcp-fb:101 goog-remb\r\n"
            "a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
            "a=rtpmap:102 rtx/90000\r\na=fmtp:102 apt=101\r\n";
  }
  // Video comes first and data second, both listed in one BUNDLE group.
  return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n" + Video + Data;
}


// The video section of a description, its lines without their ends.
std::vector<std::string> VideoSection(const std::string& ASdp) {
  // Collects the m=video line and every line up to the next m= line. Lines before the first m=
  // line are never included.
  std::vector<std::string> Lines;
  bool Inside = false;
  std::istringstream Stream(ASdp);
  for (std::string Line; std::getline(Stream, Line);) {
    // Removes the CR of a CRLF ending, so the comparisons work on both CRLF and LF text.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    // Each m= line resets Inside, so a following audio or application section ends the collection.
    if (Line.starts_with("m=")) Inside = Line.starts_with("m=video ");
    if (Inside) Lines.push_back(Line);
  }
  return Lines;
}

// What a description's video section says of its H.264 payload: that it asks for lost
// packets again, the rtx payload that serves it, its profile; and which codecs it names.
struct TVideoTerms {
  std::string Codecs;   // "H264 rtx": the rtpmap names in order
  bool Nack = false;    // "a=rtcp-fb:<H.264> nack"
  // True when some rtx payload's fmtp names the first H.264 payload as its apt.
  bool RtxServesH264 = false;
  std::string Profile;  // the H.264 payload's profile-level-id
  std::string TransportWideCc;  // the id of the transport-wide sequence-number extension; empty: none
};

// Works in two passes. The first pass finds the first H.264 payload and every rtx payload. The
// second pass, which needs them, matches the rtcp-fb, apt and fmtp lines wherever they appear.
TVideoTerms TermsOf(const std::string& ASdp) {
  const auto Lines = VideoSection(ASdp);
  TVideoTerms Terms;
  std::string H264;
  std::vector<std::string> Rtx;
  for (const std::string& Line : Lines) {
    if (!Line.starts_with("a=rtpmap:")) continue;
    // "a=rtpmap:" is 9 characters. For "a=rtpmap:102 H264/90000" the payload is "102" and the name
    // is "H264".
    const std::string Payload = Line.substr(9, Line.find(' ') - 9);
    const std::string Name = Line.substr(Line.find(' ') + 1, Line.find('/') - Line.find(' ') - 1);
    Terms.Codecs += (Terms.Codecs.empty() ? "" : " ") + Name;
    // Only the first H.264 payload counts, so in the browser offer the terms are those of payload
    // 102.
    if (Name == "H264" && H264.empty()) H264 = Payload;
    if (Name == "rtx") Rtx.push_back(Payload);
  }
  for (const std::string& Line : Lines) {
    if (Line == "a=rtcp-fb:" + H264 + " nack") Terms.Nack = true;
    for (const std::string& Payload : Rtx) Terms.RtxServesH264 |= Line == "a=fmtp:" + Payload + " apt=" + H264;
    if (Line.starts_with("a=extmap:") && Line.ends_with(TransportWideCcUri)) {
      Terms.TransportWideCc = Line.substr(9, Line.find(' ') - 9);
    }
    const size_t At = Line.find("profile-level-id=");
    // "profile-level-id=" is 17 characters, so the six characters after it are taken as the
    // profile.
    if (Line.starts_with("a=fmtp:" + H264 + " ") && At != std::string::npos) Terms.Profile = Line.substr(At + 17, 6);
  }
  return Terms;
}

// Retransmissions, a profile the car sends, and the transport-wide sequence numbers a car's
// congestion control needs the agent's feedback on: in the agent's offer, and in its answer
// where the car offered them (as the car numbered them).
TEST(RtcSessionGstreamerTest, OfferAndAnswerAskForRetransmissionsAndNameAProfileTheCarSends) {
  MainThread().BindToCurrentThread();
  // A simulated peer with a data channel, started so that Car.CreateOffer in the case table can
  // produce a real webrtcbin offer.
  sim::TWebRtcPeer Car({320, 240, 30, false, true, "telemetry"});
  Car.Start();
  struct TCase {
    const char* Name;
    std::string Offer;  // the car's; empty: the agent offers
    std::string Profile;
    std::string TransportWideCc;
  };
  // The browser offer numbers the transport-wide extension 3, and the answer must keep that
  // number. The aiortc and webrtcbin offers carry none, so the answer must name none.
  const TCase Cases[] = {
      {"the agent's offer", "", "42001f", "3"},
      {"answer to a browser", CarOffer("browser"), "42001f", "3"},
      {"answer to aiortc (abs-send-time and REMB, no transport-wide numbers)", CarOffer("aiortc"), "42001f", ""},
      {"answer to webrtcbin", Car.CreateOffer(), "42001f", ""},
  };
  for (const TCase& Case : Cases) {
    auto Observer = std::make_shared<test::TRtcObserver>();
    TKvaRtcSessionGstreamer Session("");
    Session.SetObserver(Observer);
    Session.CreatePeerConnection();
    // The offer or answer is applied only after webrtcbin reports that negotiation is needed, as
    // the pipeline tests do.
    ASSERT_TRUE(test::PumpUntil(
        [&] { return Session.WebRtcPipeline()->AppState() == TAppState::APP_STATE_NEGOTIATION_NEEDED; }, 10000ms));
    if (Case.Offer.empty()) {
      Session.CreateOffer();
    } else {
      Session.SetRemoteDescription("offer", Case.Offer);
      Session.CreateAnswer();
    }
    ASSERT_TRUE(test::PumpUntil([&] { return Observer->DescriptionCount() == 1; }, 10000ms)) << Case.Name;
    const TVideoTerms Terms = TermsOf(Observer->Descriptions.front().second);
    // H.264 must be the first codec named, and VP8 must be gone even when the car listed it first.
    EXPECT_TRUE(Terms.Codecs.starts_with("H264 ")) << Case.Name << ": " << Terms.Codecs;
    EXPECT_EQ(Terms.Codecs.find("VP8"), std::string::npos) << Case.Name << ": no codec the agent cannot decode";
    EXPECT_TRUE(Terms.Nack) << Case.Name;
    EXPECT_TRUE(Terms.RtxServesH264) << Case.Name;
    EXPECT_EQ(Terms.Profile, Case.Profile) << Case.Name;
    EXPECT_EQ(Terms.TransportWideCc, Case.TransportWideCc) << Case.Name;
  }
}

}  // namespace
