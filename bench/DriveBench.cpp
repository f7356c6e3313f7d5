// A drive on loopback, the agent's window and the simulator's live car (1280x720 at 30 fps) in
// one process. Prints:
// - the set-up time from "New Session" to the first picture drawn (median of runs), with its
//   stages as the car saw them: queue and assignment, negotiation, ICE, DTLS, the first key
//   frame decoded, the redraw;
// - glass-to-glass, from the car capturing a picture to the swap that shows it (the frame
//   number the car draws into each picture is read back from the window's pixels), with the
//   share of each stage: encode, network and jitter buffer, decode, wait for the redraw, copy
//   into the frame texture, draw and swap;
// - command-to-car, from a command packet built to the car reading it, and command-to-picture,
//   from a packet built to the first drawn picture in which the car shows it applied;
// - glass-to-glass again with the driver's overlay on.
// Needs a display: run under xvfb-run.
//
//   bench/kva_drive_bench [set-up runs] [seconds of driving]
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "BenchUtil.h"
#include "DriveRig.h"

using namespace kva;
using namespace kva::bench;
using namespace std::chrono_literals;

namespace {

// Named samples, printed as medians with their share of the sum of the medians, and p99s.
struct TStages {
  std::vector<std::pair<const char*, std::vector<double>>> Stages;
  void Add(size_t AIndex, double AMs) { Stages[AIndex].second.push_back(std::max(0.0, AMs)); }
  void Print() {
    double Total = 0;
    for (auto& [Name, Samples] : Stages) Total += bench::Percentile(Samples, 50);
    for (auto& [Name, Samples] : Stages) {
      const double Median = bench::Percentile(Samples, 50);
      std::printf("    %-28s median %6.1f ms (%3.0f %%), p99 %6.1f ms\n", Name, Median,
                  Total > 0 ? 100 * Median / Total : 0, bench::Percentile(Samples, 99));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int Runs = argc > 1 ? std::atoi(argv[1]) : 10;
  const int DriveSeconds = argc > 2 ? std::atoi(argv[2]) : 30;
  TDriveRig Bench;
  if (!Bench.PumpUntil([&] { return Bench.Form->ButtonNewSession->Enabled(); })) return 1;

  // Set-up: each stage ends when the car (or the agent) got there.
  std::vector<double> Total;
  TStages SetUp{{{"queue and assignment", {}},
                 {"negotiation", {}},
                 {"ICE", {}},
                 {"DTLS", {}},
                 {"first key frame decoded", {}},
                 {"to the redraw", {}}}};
  for (int Run = 0; Run < Runs; ++Run) {
    const uint64_t Shown = Bench.Form->ShownFrames();
    const auto Pressed = Clock::now();
    Bench.Form->ButtonNewSessionClick(nullptr);
    if (!Bench.PumpUntil([&] { return Bench.Form->ShownFrames() > Shown; })) return 1;
    const auto Drawn = Clock::now();
    const sim::TCarSessionTimes Car = Bench.Car()->SessionTimes();
    const auto Decoded = Bench.Form->LastShownFrame().Decoded;
    Total.push_back(Ms(Drawn - Pressed));
    SetUp.Add(0, Ms(Car.Started - Pressed));
    SetUp.Add(1, Ms(Car.Negotiated - Car.Started));
    SetUp.Add(2, Ms(Car.Connection.IceConnected - Car.Negotiated));
    SetUp.Add(3, Ms(Car.Connection.Connected - std::max(Car.Connection.IceConnected, Car.Negotiated)));
    SetUp.Add(4, Ms(Decoded - std::max(Car.Connection.Connected, Car.Negotiated)));
    SetUp.Add(5, Ms(Drawn - Decoded));
    if (Run + 1 < Runs) {
      Bench.Form->ButtonNewSessionClick(nullptr);  // Close Session; the car is free again two keep-alives later
      Bench.PumpUntil([] { return false; }, 3s);
    }
  }
  std::printf("Set-up, New Session to the first picture drawn (median of %d): %.0f ms\n", Runs,
              bench::Percentile(Total, 50));
  SetUp.Print();

  // The drive: every packet from the moment the loop built it.
  std::mutex Lock;
  std::map<int64_t, Clock::time_point> Built, NotYetShown;
  std::vector<double> ToCar, ToPicture, GlassToGlass;
  Bench.Form->CommandLoop().SetOnCommandSent(TDrivingCommandLoop::TCommandSentEvent(
      [&](TDrivingCommandLoop* ALoop, const std::string&) {
        std::lock_guard Guard(Lock);
        Built[ALoop->ControlPacketNo()] = NotYetShown[ALoop->ControlPacketNo()] = Clock::now();
      }));
  Bench.Car()->SetOnCommand([&](int64_t APacket) {
    const auto Now = Clock::now();
    std::lock_guard Guard(Lock);
    if (const auto It = Built.find(APacket); It != Built.end()) ToCar.push_back(Ms(Now - It->second) * 1000);
  });
  TCodeReader Reader(*Bench.Form);
  Bench.Form->AddOverlay(&Reader);
  TStages Video{{{"encode", {}},
                 {"network and jitter buffer", {}},
                 {"decode", {}},
                 {"wait for the redraw", {}},
                 {"copy", {}},
                 {"draw and swap", {}}}};
  Bench.Keys.Set(TKey::Up, true);
  int Unread = 0;
  // Drives for ASeconds; each picture shown adds its glass-to-glass to AGlassToGlass and, with
  // AStages, its stages, and the packets it shows applied.
  const auto Drive = [&](int ASeconds, std::vector<double>& AGlassToGlass, bool AStages) {
    const auto End = Clock::now() + std::chrono::seconds(ASeconds);
    while (Clock::now() < End) {
      const uint64_t Shown = Bench.Form->ShownFrames();
      Bench.Application.HandleMessage();
      if (Bench.Form->ShownFrames() == Shown) continue;
      const auto Presented = Clock::now();
      if (!Reader.Code()) {
        ++Unread;
        continue;
      }
      const auto Car = Bench.Car()->FrameTimes(Reader.Code()->Frame);
      const TfrmKvaAgent3::TShownFrame& Frame = Bench.Form->LastShownFrame();
      if (Car && Car->Encoded != Clock::time_point{}) {
        AGlassToGlass.push_back(Ms(Presented - Car->Captured));
        if (AStages) {
          Video.Add(0, Ms(Car->Encoded - Car->Captured));
          Video.Add(1, Ms(Frame.Received - Car->Encoded));
          Video.Add(2, Ms(Frame.Decoded - Frame.Received));
          Video.Add(3, Ms(Frame.CopyStarted - Frame.Decoded));
          Video.Add(4, Ms(Frame.Copied - Frame.CopyStarted));
          Video.Add(5, Ms(Presented - Frame.Copied));
        }
      }
      std::lock_guard Guard(Lock);
      const auto Applied = static_cast<int64_t>(Reader.Code()->Packet);
      while (!NotYetShown.empty() && NotYetShown.begin()->first <= Applied) {
        if (AStages) ToPicture.push_back(Ms(Presented - NotYetShown.begin()->second));
        NotYetShown.erase(NotYetShown.begin());
      }
    }
  };
  const uint64_t ShownBefore = Bench.Form->ShownFrames();
  Drive(DriveSeconds, GlassToGlass, true);
  const uint64_t Shown = Bench.Form->ShownFrames() - ShownBefore;
  Bench.Car()->SetOnCommand({});
  // The same drive with the driver's overlay on (the code is read before ImGui draws it).
  std::vector<double> GlassToGlassWithFigures;
  Bench.Form->FiguresOverlay().SetVisible(true);
  Drive(std::max(5, DriveSeconds / 2), GlassToGlassWithFigures, false);
  Bench.Form->RemoveOverlay(&Reader);

  std::lock_guard Guard(Lock);
  std::printf("Glass to glass over %d s (%zu pictures, %d unread): median %.1f ms, p99 %.1f ms\n", DriveSeconds,
              GlassToGlass.size(), Unread, bench::Percentile(GlassToGlass, 50), bench::Percentile(GlassToGlass, 99));
  Video.Print();
  std::printf("Command to car (%zu packets): median %.0f us, p99 %.0f us\n", ToCar.size(), bench::Percentile(ToCar, 50),
              bench::Percentile(ToCar, 99));
  std::printf("Command to picture (%zu packets): median %.1f ms, p99 %.1f ms\n", ToPicture.size(),
              bench::Percentile(ToPicture, 50), bench::Percentile(ToPicture, 99));
  std::printf("%.1f frames drawn per second\n", static_cast<double>(Shown) / DriveSeconds);
  std::printf("Glass to glass with the driver's overlay on (%zu pictures, after the above): median %.1f ms, p99 %.1f ms\n",
              GlassToGlassWithFigures.size(), bench::Percentile(GlassToGlassWithFigures, 50),
              bench::Percentile(GlassToGlassWithFigures, 99));
  return 0;
}
