// One pass of the driving command loop as a redraw runs it: a wheel attached (SDL virtual
// joystick, read through its profile) and four pads polled in the four slots, the packet
// built, and sent to a session that takes it. Prints the median and p99 of a pass.
//
//   bench/kva_command_loop_bench [passes]
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "../tests/input/VirtualDevices.h"
#include "BenchUtil.h"
#include "agent/CommandLoop.h"

using namespace kva;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int Passes = argc > 1 ? std::atoi(argv[1]) : 20000;
  test::TSdlJoysticks Sdl;
  test::TVirtualDevice Wheel({.Name = "Thrustmaster T300RS", .Axes = 3, .Buttons = 12});
  std::vector<std::unique_ptr<test::TVirtualDevice>> Pads;
  for (int Slot = 0; Slot < 4; ++Slot) {
    Pads.push_back(std::make_unique<test::TVirtualDevice>(test::TVirtualDevice::TDesc{
        .Name = "Wireless Controller", .Kind = test::TVirtualDevice::TDesc::TKind::PlayStationPad}));
  }
  TKeyboardState Keys;
  TGameController Controller(Keys);
  TXInputPads XInput;
  TDrivingCommandLoop Loop(XInput, Controller);
  Controller.Init();
  size_t Sent = 0;
  const TDrivingCommandLoop::TSend Send = [&](const std::string&, bool) {
    ++Sent;
    return true;
  };
  std::vector<double> Microseconds;
  Microseconds.reserve(static_cast<size_t>(Passes));
  for (int Pass = 0; Pass < Passes; ++Pass) {
    Wheel.SetAxis(0, static_cast<int16_t>(Pass * 7));  // the wheel turns
    const auto Start = Clock::now();
    Loop.ProcessInput(Send, false);
    Microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - Start).count());
  }
  std::printf("ProcessInput, a wheel and four pads (%d passes, %zu packets sent): median %.1f us, p99 %.1f us\n",
              Passes, Sent, bench::Percentile(Microseconds, 50), bench::Percentile(Microseconds, 99));
  return Controller.IsConnected() ? 0 : 1;
}
