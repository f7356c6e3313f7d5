// The car's video over a lossy link, the agent's window against the simulator's live car
// (1280x720 at 30 fps) in one process. The car's packets are lost after its retransmission
// store, as a network loses them, with a round trip of 40 ms (each media packet and each of the
// car's reports 40 ms late, a further 0 to 10 ms of jitter on the media). For each loss level:
// - whole pictures drawn per second (the agent draws no other);
// - the share of the car's frames drawn, by the frame numbers read from the window;
// - glass-to-glass, the car's capture to the picture on the back buffer, median and p99;
// - the bitrate received, relative to the lossless row's;
// - key frames the agent asked for, retransmissions asked for and received, pictures decoded
//   broken (never drawn) and pictures replaced by a newer one before a redraw took them.
// Needs a display: run under xvfb-run.
//
//   bench/kva_loss_bench [seconds per row [loss in % ...]]   (0 1 5 10 by default; the first row is
//                                                          the bitrate's reference)
#include <cstdio>
#include <cstdlib>
#include <set>

#include "BenchUtil.h"
#include "DriveRig.h"

using namespace kva;
using namespace kva::bench;

namespace {

struct TRow {
  double Loss;
  double WholePerSecond = 0, ShareDrawn = 0, Median = 0, P99 = 0, Kbps = 0;
  uint64_t KeyFrames = 0, Asked = 0, Retransmitted = 0, Broken = 0, Replaced = 0;
};

TLinkStats Link(TDriveRig& ARig) { return ARig.Form->Drive().LinkStats().value_or(TLinkStats{}); }
TVideoFigures Video(TDriveRig& ARig) { return ARig.Form->Drive().VideoFigures().value_or(TVideoFigures{}); }

void Measure(TDriveRig& ARig, TCodeReader& AReader, int ASeconds, TRow& ARow) {
  char Fault[160];
  std::snprintf(Fault, sizeof Fault, R"({"car":"%s","media":{"loss":%.2f,"delayMs":40,"jitterMs":10}})", CarId,
                ARow.Loss);
  ARig.Inject(Fault);
  ARig.PumpUntil([] { return false; }, 3s);  // the link's figures and the jitter buffer settle
  const uint64_t Shown = ARig.Form->ShownFrames(), KeyFrames = ARig.Car()->KeyFrameRequests();
  const TLinkStats Before = Link(ARig);
  const TVideoFigures VideoBefore = Video(ARig);
  std::set<uint32_t> Drawn;
  std::vector<double> GlassToGlass;
  const auto Start = Clock::now(), End = Start + std::chrono::seconds(ASeconds);
  while (Clock::now() < End) {
    const uint64_t Count = ARig.Form->ShownFrames();
    ARig.Application.HandleMessage();
    if (ARig.Form->ShownFrames() == Count || !AReader.Code()) continue;
    const uint32_t Frame = AReader.Code()->Frame;
    Drawn.insert(Frame);
    const auto Car = ARig.Car()->FrameTimes(Frame);
    if (Car && Car->Encoded != Clock::time_point{}) GlassToGlass.push_back(Ms(Clock::now() - Car->Captured));
  }
  const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  const TLinkStats After = Link(ARig);
  ARow.WholePerSecond = static_cast<double>(ARig.Form->ShownFrames() - Shown) / Seconds;
  // The car's frames from the first drawn to the last (its numbers count every frame encoded).
  ARow.ShareDrawn = Drawn.size() < 2 ? 0 : 100.0 * Drawn.size() / (*Drawn.rbegin() - *Drawn.begin() + 1);
  ARow.Median = Percentile(GlassToGlass, 50);
  ARow.P99 = Percentile(GlassToGlass, 99);
  ARow.Kbps = static_cast<double>(After.BytesReceived - Before.BytesReceived) * 8 / 1000 / Seconds;
  ARow.KeyFrames = ARig.Car()->KeyFrameRequests() - KeyFrames;
  ARow.Asked = After.RetransmissionsAsked - Before.RetransmissionsAsked;
  ARow.Retransmitted = After.Retransmitted - Before.Retransmitted;
  ARow.Broken = Video(ARig).Broken - VideoBefore.Broken;
  ARow.Replaced = Video(ARig).Replaced - VideoBefore.Replaced;
}

}  // namespace

int main(int argc, char** argv) {
  const int Seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  TDriveRig Rig;
  if (!Rig.PumpUntil([&] { return Rig.Form->ButtonNewSession->Enabled(); })) return 1;
  Rig.Form->ButtonNewSessionClick(nullptr);
  if (!Rig.PumpUntil([&] { return Rig.Form->ShownFrames() > 30; })) {
    std::fprintf(stderr, "kva_loss_bench: no pictures\n%s\n", Rig.Form->Label1->Text().c_str());
    return 1;
  }
  TCodeReader Reader(*Rig.Form);
  Rig.Form->AddOverlay(&Reader);
  Rig.Keys.Set(TKey::Up, true);
  std::vector<TRow> Rows;
  for (int I = 2; I < argc; ++I) Rows.push_back({std::atof(argv[I]) / 100});
  if (Rows.empty()) Rows = {{0}, {0.01}, {0.05}, {0.10}};
  std::printf("1280x720 at 30 fps, %d s a row, round trip 40 ms, jitter 10 ms\n", Seconds);
  std::printf("loss  whole/s  car frames drawn  g2g median  g2g p99  bitrate  key frames  rtx asked/came  broken  replaced\n");
  for (TRow& Row : Rows) {
    Measure(Rig, Reader, Seconds, Row);
    std::printf("%3.0f %%  %7.1f  %14.1f %%  %7.1f ms  %5.1f ms  %6.2fx  %10llu  %8llu/%-5llu  %6llu  %8llu\n", Row.Loss * 100,
                Row.WholePerSecond, Row.ShareDrawn, Row.Median, Row.P99, Row.Kbps / Rows.front().Kbps,
                static_cast<unsigned long long>(Row.KeyFrames), static_cast<unsigned long long>(Row.Asked),
                static_cast<unsigned long long>(Row.Retransmitted), static_cast<unsigned long long>(Row.Broken),
                static_cast<unsigned long long>(Row.Replaced));
    std::fflush(stdout);
  }
  Rig.Form->RemoveOverlay(&Reader);
  return 0;
}
