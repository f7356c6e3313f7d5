// Recovery from faults, the agent's window against the simulator's live car (1280x720 at
// 30 fps) in one process. Prints:
// - from the end of a 2 s service outage to the queue's stream open again, the driver still
//   queued in the same place;
// - from the end of a 500 ms total loss of the car's video to the next picture shown, and
//   the car's key frames asked for;
// or, with --memory MINUTES, the resident memory of a drive of that length, once a minute.
// Needs a display: run under xvfb-run.
//
//   bench/kva_fault_bench [rounds]
//   bench/kva_fault_bench --memory MINUTES
#include <cstdio>
#include <cstring>
#include <fstream>

#include "BenchUtil.h"
#include "DriveRig.h"
#include "infra/LoggingThread.h"

using namespace kva;
using namespace kva::bench;

namespace {

double ResidentMiB() {
  std::ifstream Statm("/proc/self/statm");
  long Pages = 0, Resident = 0;
  Statm >> Pages >> Resident;
  return static_cast<double>(Resident) * 4096 / (1024 * 1024);
}

void Print(const char* AWhat, std::vector<double> ASamples) {
  const size_t Count = ASamples.size();
  std::printf("%s (%zu rounds): median %.0f ms, worst %.0f ms\n", AWhat, Count, Percentile(ASamples, 50),
              Percentile(ASamples, 100));
}

// Says where the run stopped, with the status text, and gives the exit status.
int Failed(TDriveRig& ARig, const char* AWaitingFor) {
  std::fprintf(stderr, "kva_fault_bench: no %s\n%s\n", AWaitingFor, ARig.Form->Label1->Text().c_str());
  return 1;
}

int Memory(int AMinutes) {
  // The log goes to a file, as the program's does: lines wait in memory until one is set.
  LoggingThread().SaveToFile("/tmp/kva_fault_bench.log");
  TDriveRig Rig;
  if (!Rig.PumpUntil([&] { return Rig.Form->ButtonNewSession->Enabled(); })) return Failed(Rig, "sign-in");
  Rig.Form->ButtonNewSessionClick(nullptr);
  if (!Rig.PumpUntil([&] { return Rig.Form->ShownFrames() > 0; })) return Failed(Rig, "pictures");
  Rig.Keys.Set(TKey::Up, true);
  std::vector<double> Samples{ResidentMiB()};
  std::printf("minute  0: %.1f MiB resident\n", Samples.back());
  for (int Minute = 1; Minute <= AMinutes; ++Minute) {
    // Now and then a turn, so that the car stays on its road and the picture keeps changing.
    Rig.Keys.Set(TKey::Left, Minute % 2 == 0);
    Rig.PumpUntil([] { return false; }, 60s);
    Samples.push_back(ResidentMiB());
    std::printf("minute %2d: %.1f MiB resident, %llu frames shown\n", Minute, Samples.back(),
                static_cast<unsigned long long>(Rig.Form->ShownFrames()));
    std::fflush(stdout);
  }
  // After the first minute, when the pipeline, the decoder and the caches have grown.
  const auto [Low, High] = std::minmax_element(Samples.begin() + std::min<size_t>(1, Samples.size() - 1), Samples.end());
  std::printf("From minute 1 on: %.1f to %.1f MiB, a spread of %.1f %%\n", *Low, *High, 100 * (*High - *Low) / *Low);
  return Rig.Form->Drive().HasSession() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--memory") == 0) return Memory(std::atoi(argv[2]));
  const int Rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  TDriveRig Rig({.AssignAtOnce = false, .KeepAliveSeconds = 30});  // the queue's usual keep-alive period
  if (!Rig.PumpUntil([&] { return Rig.Form->ButtonNewSession->Enabled(); })) return Failed(Rig, "sign-in");

  // The outage, while queued.
  Rig.Form->ButtonNewSessionClick(nullptr);
  if (!Rig.PumpUntil([&] { return !Rig.Entry().empty() && Rig.Simulator.OpenStreams() == 1; })) {
    return Failed(Rig, "place in the queue");
  }
  const std::string Place = Rig.Entry();
  std::vector<double> Outage;
  for (int Round = 0; Round < Rounds; ++Round) {
    Rig.Inject(R"({"outageMs":2000})");
    const auto Over = Clock::now() + 2s;
    if (!Rig.PumpUntil([&] { return Rig.Form->Label1->Text().find("reconnecting") != std::string::npos; })) {
      return Failed(Rig, "reconnecting");
    }
    if (!Rig.PumpUntil([&] {
          return Clock::now() > Over && Rig.Form->Label1->Text().find("reconnecting") == std::string::npos &&
                 Rig.Simulator.OpenStreams() == 1;
        })) {
      return Failed(Rig, "stream after the outage");
    }
    Outage.push_back(Ms(Clock::now() - Over));
    if (Rig.Entry() != Place) return Failed(Rig, "same place in the queue");
    Rig.PumpUntil([] { return false; }, 1s);
  }
  Print("From the end of a 2 s outage to the queue's stream open again, still queued", Outage);

  // The loss burst, while driving.
  Rig.Simulator.Queue().Assign(Place);
  if (!Rig.PumpUntil([&] { return Rig.Form->ShownFrames() > 30; })) return Failed(Rig, "pictures");
  std::vector<double> Burst;
  const uint64_t Requests = Rig.Car()->KeyFrameRequests();
  for (int Round = 0; Round < Rounds; ++Round) {
    Rig.Inject(R"({"car":"molvik_i8_01","media":{"loss":1}})");
    Rig.PumpUntil([] { return false; }, 500ms);
    const uint64_t Shown = Rig.Form->ShownFrames();
    Rig.Inject(R"({"car":"molvik_i8_01","media":{"loss":0}})");
    const auto Over = Clock::now();
    // A picture decoded after the loss may still be broken: the next one shown is whole.
    if (!Rig.PumpUntil([&] { return Rig.Form->ShownFrames() > Shown; })) {
      return Failed(Rig, "picture after the loss");
    }
    Burst.push_back(Ms(Clock::now() - Over));
    Rig.PumpUntil([] { return false; }, 2s);
  }
  Print("From the end of a 500 ms total video loss to the next picture shown", Burst);
  std::printf("Key frames the agent asked for: %llu\n",
              static_cast<unsigned long long>(Rig.Car()->KeyFrameRequests() - Requests));
  return 0;
}
