// A drive on loopback, the agent's window and the simulator's live car (1280x720 at 30 fps) in
// one process: the set-up time from "New Session" to the first picture drawn (median of runs,
// with its stages), and command-to-car, the delay from a command packet built to the car
// reading it (median, p99, over the drive). Needs a display: run under xvfb-run.
//
//   bench/kva_drive_bench [set-up runs] [seconds of driving]
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "BenchUtil.h"
#include "agent/frmKvaAgent3.h"
#include "sim/TrackSimulator.h"

using namespace kva;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* ApiKey = "BenchKey000000000000000000000000000000x";

double Ms(Clock::duration ADuration) { return std::chrono::duration<double, std::milli>(ADuration).count(); }

struct TBench {
  TApplication Application;
  sim::TTrackSimulator Simulator{{.ApiKey = ApiKey,
                                  .Queue = {.KeepAliveSeconds = 1, .AssignDelay = 0ms},
                                  .LiveCars = true,
                                  .Car = {.Width = 1280, .Height = 720, .Framerate = 30}}};
  TKeyboardState Keys;
  std::unique_ptr<TfrmKvaAgent3> Form;

  TBench() {
    Simulator.Start(0);
    const std::string Base = Simulator.BaseUrl();
    Form = std::make_unique<TfrmKvaAgent3>(
        Application, TAgentOptions{"/tmp/kva_drive_bench.cfg", {Base, Base, Base, Base + "/db/", "", ApiKey}, &Keys,
                                   "/tmp/kva_drive_bench_rec/", sim::DemoEmail, sim::DemoPassword, "molvik",
                                   "molvik_i8_01"});
    Application.SetMainForm(Form.get());
    Form->Show();
  }
  bool PumpUntil(const std::function<bool()>& APredicate, std::chrono::seconds ATimeout = 30s) {
    const auto Deadline = Clock::now() + ATimeout;
    while (!APredicate()) {
      if (Clock::now() > Deadline) return false;
      Application.HandleMessage();
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int Runs = argc > 1 ? std::atoi(argv[1]) : 10;
  const int DriveSeconds = argc > 2 ? std::atoi(argv[2]) : 30;
  TBench Bench;
  if (!Bench.PumpUntil([&] { return Bench.Form->ButtonNewSession->Enabled(); })) return 1;

  // Set-up: queue and assignment (to the remote session), negotiation, ICE, DTLS and the first
  // key frame (to the first picture decoded), and the redraw that shows it.
  std::vector<double> Total, Queue, ToDecoded, ToDrawn;
  for (int Run = 0; Run < Runs; ++Run) {
    const uint64_t Shown = Bench.Form->ShownFrames();
    const auto Pressed = Clock::now();
    Bench.Form->ButtonNewSessionClick(nullptr);
    if (!Bench.PumpUntil([&] { return Bench.Form->Drive().SessionState() == TKvaSignalingSessionState::RemoteSession; })) return 1;
    const auto Assigned = Clock::now();
    if (!Bench.PumpUntil([&] { return Bench.Form->Drive().FrameCounter() > 0; })) return 1;
    const auto Decoded = Clock::now();
    if (!Bench.PumpUntil([&] { return Bench.Form->ShownFrames() > Shown; })) return 1;
    const auto Drawn = Clock::now();
    Total.push_back(Ms(Drawn - Pressed));
    Queue.push_back(Ms(Assigned - Pressed));
    ToDecoded.push_back(Ms(Decoded - Assigned));
    ToDrawn.push_back(Ms(Drawn - Decoded));
    if (Run + 1 < Runs) {
      Bench.Form->ButtonNewSessionClick(nullptr);  // Close Session; the car is free again two keep-alives later
      Bench.PumpUntil([] { return false; }, 3s);
    }
  }
  std::printf("Set-up, New Session to the first picture drawn (median of %d): %.0f ms\n", Runs,
              bench::Percentile(Total, 50));
  std::printf("  queue and assignment %.0f ms, negotiation + ICE + DTLS + first key frame decoded %.0f ms, "
              "to the redraw %.0f ms\n",
              bench::Percentile(Queue, 50), bench::Percentile(ToDecoded, 50), bench::Percentile(ToDrawn, 50));

  // Command to car: each packet from the moment the loop built it to the car reading it.
  std::mutex Lock;
  std::map<int64_t, Clock::time_point> Built;
  std::vector<double> ToCar;
  Bench.Form->CommandLoop().SetOnCommandSent(TDrivingCommandLoop::TCommandSentEvent(
      [&](TDrivingCommandLoop* ALoop, const std::string&) {
        std::lock_guard Guard(Lock);
        Built[ALoop->ControlPacketNo()] = Clock::now();
      }));
  Bench.Simulator.LiveCar("molvik_i8_01")->SetOnCommand([&](int64_t APacket) {
    const auto Now = Clock::now();
    std::lock_guard Guard(Lock);
    if (const auto It = Built.find(APacket); It != Built.end()) ToCar.push_back(Ms(Now - It->second) * 1000);
  });
  Bench.Keys.Set(TKey::Up, true);
  const uint64_t ShownBefore = Bench.Form->ShownFrames();
  Bench.PumpUntil([] { return false; }, std::chrono::seconds(DriveSeconds));
  const uint64_t Shown = Bench.Form->ShownFrames() - ShownBefore;
  Bench.Simulator.LiveCar("molvik_i8_01")->SetOnCommand({});
  std::lock_guard Guard(Lock);
  std::printf("Command to car over %d s (%zu packets): median %.0f us, p99 %.0f us; %.1f frames drawn per second\n",
              DriveSeconds, ToCar.size(), bench::Percentile(ToCar, 50), bench::Percentile(ToCar, 99),
              static_cast<double>(Shown) / DriveSeconds);
  return 0;
}
