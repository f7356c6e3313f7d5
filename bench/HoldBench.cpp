// From an AI program's last command to the agent's hold at the car: an AI program on the
// bridge drives the simulator's live car (a command every 33 ms), falls silent, and speaks
// again a second later; the car stamps when each command arrives. Prints the median and p99
// over the silences, beside the silence the agent waits for before it holds the car.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" bench/kva_hold_bench [silences]
#include <cstdio>
#include <mutex>
#include <vector>

#include <zmq.hpp>

#include "BenchUtil.h"
#include "DriveRig.h"
#include "infra/kvaUtils.h"

using namespace kva;
using namespace kva::bench;

namespace {

// The AI program's packets are numbered from here: the agent's own (the hold) are below.
constexpr int64_t FirstAiPacket = 1'000'000'000;

}  // namespace

int main(int argc, char** argv) {
  const int Silences = argc > 1 ? std::atoi(argv[1]) : 20;
  TDriveRig Rig;
  zmq::context_t Context;
  zmq::socket_t Ai(Context, zmq::socket_type::pub);
  Ai.set(zmq::sockopt::linger, 0);
  Ai.bind("tcp://127.0.0.1:*");
  Rig.Form->Config().SetZmqDataQueue("tcp://127.0.0.1:*");
  Rig.Form->Config().SetZmqControlsQueue(Ai.get(zmq::sockopt::last_endpoint));
  Rig.Form->cbZMQ->SetIsChecked(true);

  std::mutex Lock;
  std::vector<std::pair<int64_t, Clock::time_point>> Arrivals;  // packet number, when the car took it
  if (!Rig.PumpUntil([&] { return Rig.Form->ButtonNewSession->Enabled(); })) return 1;
  Rig.Form->ButtonNewSessionClick(nullptr);
  if (!Rig.PumpUntil([&] { return Rig.Form->ShownFrames() > 0; })) return 1;
  Rig.Car()->SetOnCommand([&](int64_t APacket) {
    std::lock_guard Guard(Lock);
    Arrivals.emplace_back(APacket, Clock::now());
  });
  Rig.Form->cbAI->SetIsChecked(true);

  int64_t Packet = FirstAiPacket;
  const auto Speak = [&](Clock::duration AFor) {
    const auto Until = Clock::now() + AFor;
    auto Next = Clock::now();
    Rig.PumpUntil([&] {
      if (Clock::now() >= Next) {
        const std::string Command = "{\"p\":" + std::to_string(++Packet) + ",\"c\":" + std::to_string(GetUTCTimestamp()) +
                                    ",\"g\":1,\"s\":0.1,\"t\":0.3,\"b\":0}";
        Ai.send(zmq::buffer(Command), zmq::send_flags::dontwait);
        Next += 33ms;
      }
      return Clock::now() >= Until;
    });
  };
  std::vector<double> Gaps;
  for (int Silence = 0; Silence < Silences; ++Silence) {
    Speak(1s);
    const int64_t Last = Packet;
    std::optional<Clock::time_point> LastArrived, HoldArrived;
    Rig.PumpUntil([&] {
      std::lock_guard Guard(Lock);
      for (const auto& [Number, At] : Arrivals) {
        if (Number == Last) LastArrived = At;
        if (LastArrived && !HoldArrived && Number < FirstAiPacket) HoldArrived = At;
      }
      return HoldArrived.has_value();
    }, 5s);
    if (LastArrived && HoldArrived) Gaps.push_back(Ms(*HoldArrived - *LastArrived));
    std::lock_guard Guard(Lock);
    Arrivals.clear();
  }
  Rig.Car()->SetOnCommand(nullptr);
  Rig.Form->cbZMQ->SetIsChecked(false);
  const size_t Measured = Gaps.size();
  std::printf("AI program's last command to the hold at the car (%zu of %d silences, the agent holds after %d ms): "
              "median %.1f ms, p99 %.1f ms\n",
              Measured, Silences, Rig.Form->Config().AiSilenceHoldMs(), Percentile(Gaps, 50), Percentile(Gaps, 99));
  return Measured == static_cast<size_t>(Silences) ? 0 : 1;
}
