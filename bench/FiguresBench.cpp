// The driver's overlay: what drawing it adds to a redraw (a window showing a 1280x640 picture
// as during a drive, with the panel and its graphs full, against the same window without it,
// in the same run), and one poll of webrtcbin's statistics on a loopback session (the caller's
// cost, and the time until the figures come).
// Needs a display: run under xvfb-run.
//
//   bench/kva_figures_bench [redraws]
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "BenchUtil.h"
#include "Shared/libGsWebrtc.h"
#include "agent/DriverOverlay.h"
#include "platform/Application.h"
#include "platform/Context3D.h"
#include "platform/Texture.h"
#include "platform/MainThread.h"
#include "rtc/SdpRewriting.h"
#include "sim/WebRtcPeer.h"

using namespace kva;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration ADuration) { return std::chrono::duration<double, std::milli>(ADuration).count(); }

// Runs the main thread's calls until APredicate holds.
bool PumpUntil(const std::function<bool()>& APredicate, std::chrono::seconds ATimeout = std::chrono::seconds(15)) {
  const auto Deadline = Clock::now() + ATimeout;
  while (!APredicate()) {
    if (Clock::now() > Deadline) return false;
    MainThread().ProcessDue();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int Redraws = argc > 1 ? std::atoi(argv[1]) : 1000;
  {
    TApplication Application;
    TForm3D Form("bench", 591, 480);
    TFiguresSampler Figures;
    // Ten seconds of frames at 30 a second: the frame interval graph full.
    const auto Start = Clock::now();
    for (int I = 0; I < 300; ++I) Figures.FrameShown(Start + std::chrono::milliseconds(33 * I), Start + std::chrono::milliseconds(33 * I + 3));
    TDriverOverlay Overlay(Figures, 118);
    Form.AddOverlay(&Overlay);
    // The car's picture under the panel, fitted to the window as the agent draws it.
    TTexture Picture;
    std::vector<uint8_t> Pixels(1280 * 640 * 4);
    for (size_t I = 0; I < Pixels.size(); ++I) Pixels[I] = static_cast<uint8_t>(I / 4 % 1280 / 5);
    Form.SetOnRender({[&](TForm3D*, TContext3D& AContext) {
      auto& Context = dynamic_cast<TGLContext3D&>(AContext);
      if (!Picture.Handle()) {
        Picture.SetSize(1280, 640);
        Picture.Initialize();
        Picture.UpdateTexture(Pixels.data(), 1280 * 4);
      }
      const float W = static_cast<float>(Context.Width()), H = static_cast<float>(Context.Height());
      Context.BeginScene2D();
      for (const auto& [Part, Brightness] : Overlay.VideoParts({{0, 0, 1, 1}, {0, 118, W, H}})) {
        const TRectF &From = Part.Source, &To = Part.Destination;
        const TTexturedVertex Vertices[4] = {{To.Left, To.Top, 0, From.Left, From.Top},
                                             {To.Right, To.Top, 0, From.Right, From.Top},
                                             {To.Right, To.Bottom, 0, From.Right, From.Bottom},
                                             {To.Left, To.Bottom, 0, From.Left, From.Bottom}};
        const uint16_t Indices[6] = {0, 1, 3, 3, 1, 2};
        Context.DrawTexturedTriangles(Vertices, Indices, Picture.Handle(), 1.0f, Brightness);
      }
      Context.EndScene2D();
    }});
    Form.Show();
    std::vector<double> Without, With;
    for (int I = 0; I < Redraws; ++I) {
      Overlay.SetVisible(I % 2 == 1);
      const auto Begin = Clock::now();
      Form.Redraw();
      (Overlay.Visible() ? With : Without).push_back(Ms(Clock::now() - Begin));
    }
    Form.RemoveOverlay(&Overlay);
    const double Median = bench::Percentile(With, 50) - bench::Percentile(Without, 50);
    const double P99 = bench::Percentile(With, 99) - bench::Percentile(Without, 99);
    std::printf("Redraw of a 591x480 window, %d each: without the overlay median %.3f ms, p99 %.3f ms; with it "
                "median %.3f ms, p99 %.3f ms; the overlay's cost: median %.3f ms, p99 %.3f ms\n",
                Redraws / 2, bench::Percentile(Without, 50), bench::Percentile(Without, 99), bench::Percentile(With, 50),
                bench::Percentile(With, 99), Median, P99);
  }

  // One poll of the statistics, on a loopback session receiving 720p video.
  MainThread().BindToCurrentThread();
  sim::TWebRtcPeer Peer({.Width = 1280, .Height = 720});
  TGSWebRtcPipeline Pipeline("");
  std::mutex Lock;
  int Answers = 0;
  Clock::time_point Answered;
  Pipeline.SetOnStats([&](const TLinkStats&) {
    std::lock_guard Guard(Lock);
    ++Answers;
    Answered = Clock::now();
  });
  Pipeline.SetOnIceCandidate(TGSWebRtcPipeline::TIceCandidateEvent(
      [&](TGSWebRtcPipeline*, int32_t AIndex, const std::string& ACandidate) { Peer.AddIceCandidate(AIndex, ACandidate); }));
  Peer.SetOnIceCandidate([&](int AIndex, const std::string& ACandidate) { Pipeline.AddIceCandidate(AIndex, ACandidate); });
  Peer.Start();
  Pipeline.Init();
  if (!PumpUntil([&] { return Pipeline.AppState() == TAppState::APP_STATE_NEGOTIATION_NEEDED; })) return 1;
  std::string Offer;
  Pipeline.CreateOffer(TGSWebRtcPipeline::TSdpCreatedEvent(
      [&](TGSWebRtcPipeline*, const std::string&, const std::string& ASdp) { Offer = RewriteLocalDescription(ASdp); }));
  if (!PumpUntil([&] { return !Offer.empty(); })) return 1;
  Pipeline.SetLocalDescription("offer", Offer);
  Peer.SetRemoteDescription("offer", Offer);
  Pipeline.SetRemoteDescription("answer", Peer.CreateAnswer());
  if (!PumpUntil([&] { return Pipeline.FrameWidth() > 0; })) return 1;
  std::vector<double> Call, Answer;
  for (int I = 0; I < 50; ++I) {
    int Before;
    {
      std::lock_guard Guard(Lock);
      Before = Answers;
    }
    const auto Begin = Clock::now();
    Pipeline.RequestStats();
    Call.push_back(Ms(Clock::now() - Begin));
    if (!PumpUntil([&] {
          std::lock_guard Guard(Lock);
          return Answers > Before;
        })) {
      return 1;
    }
    std::lock_guard Guard(Lock);
    Answer.push_back(Ms(Answered - Begin));
  }
  std::printf("One statistics poll (50): the caller's share median %.3f ms, p99 %.3f ms; figures read after median "
              "%.2f ms, p99 %.2f ms (on webrtcbin's thread)\n",
              bench::Percentile(Call, 50), bench::Percentile(Call, 99), bench::Percentile(Answer, 50),
              bench::Percentile(Answer, 99));
  Pipeline.Release();
  return 0;
}
