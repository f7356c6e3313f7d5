#include "rtc/libKVARTC2.GStreamer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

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

const uint8_t* Bytes(const std::string& AUnit) { return reinterpret_cast<const uint8_t*>(AUnit.data()); }

TEST(RtcSessionGstreamerTest, TheRecordingIsEveryUnitAsReceivedAndDecodesToThePicturesCounted) {
  test::TTempDir Dir;
  test::TLogCapture Log;
  const auto Units = sim::MakeH264Sample({.Width = 320, .Height = 240, .Frames = 25, .KeyInterval = 10});
  // What a car may send besides whole units: a unit of nothing but a start code, one whose
  // start code has three bytes, one that completes no picture.
  std::vector<std::string> Sent;
  for (size_t I = 0; I < Units.size(); ++I) {
    Sent.push_back(Units[I]);
    if (I == 5) Sent.emplace_back("\0\0\0\1", 4);
    if (I == 8) Sent.emplace_back("\0\0\0\1\x09\xF0", 6);  // an access unit delimiter alone
  }
  Sent[7].erase(0, 1);  // 00 00 01 ...
  int NewFrames = 0;
  {
    TKvaRtcSessionGstreamer Session("");
    Session.SetOnNewFrame(TKvaRtcSession::TNotifyEvent([&](TKvaRtcSession*) { ++NewFrames; }));
    Session.SaveRawVideoToFile(Dir.File("drive.h264"));
    for (const std::string& Unit : Sent) Session.OnNewH264Sample(Bytes(Unit), static_cast<int32_t>(Unit.size()));
    EXPECT_EQ(Session.StatsDecode().Count() + static_cast<int64_t>(Session.StatsDecode().TopIgnored().size()), 25)
        << "one decode time per unit that gave a picture";
  }
  EXPECT_EQ(NewFrames, 25);
  std::string All;
  for (const std::string& Unit : Sent) All += Unit;
  const std::string Recorded = test::ReadFileBytes(Dir.File("drive.h264"));
  EXPECT_EQ(Recorded, All) << "every unit, one after the other, as received";
  EXPECT_EQ(test::PicturesIn(Recorded), NewFrames);
  EXPECT_EQ(test::Count(Log.Text(), "Decoder: No frame decoded"), 2u);
}

TEST(RtcSessionGstreamerTest, TheReportAtTheEndAlsoWithoutAPicture) {
  test::TLogCapture Log;
  { TKvaRtcSessionGstreamer Session(""); }
  const std::string Text = Log.Text();
  EXPECT_NE(Text.find("Init: Found GStreamer "), std::string::npos) << Text;
  EXPECT_NE(Text.find("Report: \tDecodeFrame (us)\r\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Report: \t2147483647.0\r\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Report: Worst decode \r\n"), std::string::npos) << Text;
  EXPECT_LT(Text.find("DecodeFrame (us)"), Text.find("Worst decode"));
}

TEST(RtcSessionGstreamerTest, WithoutAPipelineTheSessionSaysSoAndDoesNothing) {
  TKvaRtcSessionGstreamer Session("");
  EXPECT_EQ(Session.GetStatesDebugString(), "Not initialized");
  EXPECT_TRUE(Session.SetRemoteDescription("offer", "v=0\r\n"));
  EXPECT_TRUE(Session.AddIceCandidate("0", 0, "candidate:1 1 UDP 1 127.0.0.1 9 typ host"));
  Session.SendData("{}");
  EXPECT_FALSE(Session.CopyFrame(nullptr, nullptr));
  EXPECT_TRUE(Session.CreatePeerConnection());
  EXPECT_FALSE(Session.CreatePeerConnection()) << "the second changes nothing";
  EXPECT_NE(Session.GetStatesDebugString(), "Not initialized");
  Session.ClosePeerConnection();
  Session.ClosePeerConnection();
  EXPECT_EQ(Session.GetStatesDebugString(), "Not initialized");
}

TEST(RtcSessionGstreamerTest, AnOfferAskedForAtAnyMomentIsMadeExactlyOnce) {
  MainThread().BindToCurrentThread();
  for (int Round = 0; Round < 15; ++Round) {
    auto Observer = std::make_shared<test::TRtcObserver>();
    TKvaRtcSessionGstreamer Session("");
    Session.SetObserver(Observer);
    testing::internal::CaptureStderr();
    Session.CreatePeerConnection();
    // Asked for while webrtcbin's thread may be entering negotiation-needed, or before.
    if (Round % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(Round * 100));
    Session.CreateOffer();
    ASSERT_TRUE(test::PumpUntil([&] { return Observer->DescriptionCount() == 1; }, 10000ms)) << "round " << Round;
    test::PumpUntil([] { return false; }, 50ms);
    EXPECT_EQ(Observer->DescriptionCount(), 1u) << "round " << Round;
    EXPECT_EQ(Observer->Descriptions.front().first, "offer");
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Wrong state"), std::string::npos) << "round " << Round;
    EXPECT_NE(Session.WebRtcPipeline()->AppState(), TAppState::APP_STATE_ERROR);
  }
}

}  // namespace
