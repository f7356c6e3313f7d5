// The car's picture through the whole receiving path: a peer's video over WebRTC, decoded by
// the session, converted by the window's painter into the frame texture.
#include "rtc/libKVARTC2.GStreamer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "../gui/GuiTest.h"
#include "RtcObserver.h"
#include "TestUtil.h"
#include "platform/Form3D.h"
#include "rtc/SdpRewriting.h"
#include "sim/WebRtcPeer.h"
#include "video/FMXTextureBitmap.h"
#include "video/PicturePainter.h"

using namespace kva;
using namespace std::chrono_literals;

namespace {

class RtcSessionGstreamerGuiTest : public test::GuiTest {};

TEST_F(RtcSessionGstreamerGuiTest, TheCarsPictureReachesTheFrameTexture) {
  if (IsSkipped()) return;
  TForm3D Form("session", 320, 240);
  sim::TWebRtcPeer Peer({.Width = 320, .Height = 240, .Pattern = "smpte"});
  auto Observer = std::make_shared<test::TRtcObserver>();
  TKvaRtcSessionGstreamer Session("");
  std::atomic<int> NewFrames = 0;
  Session.SetOnNewFrame(TKvaRtcSession::TNotifyEvent([&](TKvaRtcSession*) { ++NewFrames; }));
  Session.SetObserver(Observer);
  Peer.SetOnIceCandidate([&](int AIndex, const std::string& ACandidate) { Session.AddIceCandidate({ACandidate, AIndex, ""}); });
  Peer.Start();
  Session.CreatePeerConnection();
  Session.CreateOffer();
  ASSERT_TRUE(test::PumpUntil([&] { return Observer->DescriptionCount() == 1; }, 10000ms));
  const std::string Offer = RewriteLocalDescription(Observer->Descriptions.front().second);
  Session.SetLocalDescription("offer", Offer);
  Peer.SetRemoteDescription("offer", Offer);
  Session.SetRemoteDescription("answer", Peer.CreateAnswer());
  // Our candidates go to the peer as they come.
  size_t Forwarded = 0;
  ASSERT_TRUE(test::PumpUntil([&] {
    std::lock_guard Guard(Observer->Lock);
    for (; Forwarded < Observer->Candidates.size(); ++Forwarded) {
      Peer.AddIceCandidate(Observer->Candidates[Forwarded].first, Observer->Candidates[Forwarded].second);
    }
    // The units sent before the connection was up are lost, the first key frame with them:
    // the pictures are whole from the next key frame on (the peer sends one a second).
    return NewFrames > 45;
  }, 15000ms)) << "no picture decoded";

  TFMXTextureBitmap Bitmap(PIXELFORMAT_ABGR, true, TMultisample::None);
  Bitmap.SetSize(1280, 640);
  Bitmap.ApplyContext(Form.Context());
  TPicturePainter Painter;
  int64_t TimeStamp = 0;
  ASSERT_TRUE(Painter.CopyFrame(*Session.Pictures(), &TimeStamp));
  ASSERT_TRUE(Painter.DrawInto(Bitmap.Texture2D()));
  EXPECT_GT(TimeStamp, 0);
  // The SMPTE bars: light grey at the top left, dark at the bottom left, across the texture.
  Bitmap.RenderTargetContext()->Bind();
  uint8_t TopLeft[4] = {}, BottomLeft[4] = {}, TopRight[4] = {};
  glReadPixels(40, 40, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, TopLeft);
  glReadPixels(40, 620, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, BottomLeft);
  glReadPixels(1240, 40, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, TopRight);
  TTextureRenderTarget::Unbind();
  EXPECT_GT(TopLeft[0], 150);
  EXPECT_GT(TopLeft[1], 150);
  EXPECT_LT(BottomLeft[0], 100);
  EXPECT_LT(TopRight[0], 60) << "the blue bar at the right";
  EXPECT_GT(TopRight[2], 150);
}

}  // namespace
