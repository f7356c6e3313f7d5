// The driver's loop, measured outside the agent's code: the window and the simulator's live car
// (1280x720) run in this process, and a thread of the benchmark makes inputs at random moments
// (so that some fall while a picture is drawn): a key through XTest (as the X server delivers a
// person's), a wheel's axis through SDL's virtual joystick (the event path of a real device),
// an AI program's command through ZeroMQ. For each input: its time to the car (the car's own
// stamp as the command arrives, the first whose steering shows the input), and the whole loop,
// to the first picture on the screen (the X framebuffer, grabbed by the screen meter) whose
// code shows the car applied it; the loop less the car's wait for its next picture and that
// picture's glass-to-glass is what the agent adds. Also the command cadence: the longest gap
// between two packets at the car, and the share that follow the one before within 2 ms.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" bench/kva_loop_bench [--inputs N] [--rounds R] [--fps 2,30,60]
//                                                                [--screen on|off]
//
// The slowest rate stands for the video off: a car without pictures is held (the driver's
// input then changes nothing the car sees), so the quiet case is a car at 2 pictures a second,
// which draws almost nothing. --screen off leaves the screen meter out (no whole loop): its
// grabs load the X server that the agent's keys and pictures go through.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Status

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "BenchUtil.h"
#include "DriveRig.h"
#include "ScreenMeter.h"

using namespace kva;
using namespace kva::bench;
using namespace std::chrono_literals;

namespace {

enum class TInputKind { Key, Wheel, Ai };
const char* Named(TInputKind AKind) {
  return AKind == TInputKind::Key ? "key (Left/Right)" : AKind == TInputKind::Wheel ? "wheel axis" : "AI command";
}

// A command as the car took it.
struct TArrival {
  Clock::time_point At;
  int64_t Packet = 0;
  double Steering = 0;
};

struct TInput {
  Clock::time_point At;
  int Sign;  // the steering's sign the input asks for
};

struct TRowFigures {
  std::vector<double> ToCarMs, LoopMs, AddedMs;
  double LongestGapMs = 0, CloseShare = 0;
};

// Makes the inputs, on a thread of its own, at random moments 150 to 250 ms apart.
class TInputMaker {
public:
  TInputMaker(TInputKind AKind, int ACount, unsigned long AWindow, int AControlsPort, SDL_Joystick* AWheel)
      : FKind(AKind), FCount(ACount), FWindow(AWindow), FWheel(AWheel) {
    if (AKind == TInputKind::Ai) {
      FPublisher = std::make_unique<zmq::socket_t>(FContext, zmq::socket_type::pub);
      FPublisher->set(zmq::sockopt::linger, 0);
      FPublisher->bind("tcp://127.0.0.1:" + std::to_string(AControlsPort));
    }
  }
  void Start() { FThread = std::thread([this] { Run(); }); }
  ~TInputMaker() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  bool Done() const { return FDone; }
  std::vector<TInput> Inputs() {
    std::lock_guard Guard(FLock);
    return FInputs;
  }
  // Before the measured inputs: the program's commands reach the bridge (its subscription).
  void Warm() {
    if (FPublisher) Send(0.0, 1);
  }

private:
  void Send(double ASteering, int64_t APacket) {
    const std::string Text = "{\"p\":" + std::to_string(APacket) + ",\"c\":1,\"g\":1,\"s\":" + std::to_string(ASteering) +
                             ",\"t\":0.2,\"b\":0}";
    FPublisher->send(zmq::buffer(Text), zmq::send_flags::dontwait);
  }
  void Run() {
    Display* X = XOpenDisplay(nullptr);
    std::mt19937 Random(7);
    std::uniform_int_distribution<int> Pause(150, 250);
    if (X && FKind == TInputKind::Key) {
      // The pointer over the window: it has the keyboard's focus (no window manager here).
      XWindowAttributes Attributes;
      XGetWindowAttributes(X, FWindow, &Attributes);
      Window Child;
      int Left = 0, Top = 0;
      XTranslateCoordinates(X, FWindow, DefaultRootWindow(X), 0, 0, &Left, &Top, &Child);
      XTestFakeMotionEvent(X, -1, Left + Attributes.width / 2, Top + Attributes.height - 20, CurrentTime);
      XSetInputFocus(X, FWindow, RevertToParent, CurrentTime);
      XSync(X, False);
    }
    std::this_thread::sleep_for(500ms);
    for (int Input = 0; Input < FCount && !FStop; ++Input) {
      const int Sign = Input % 2 == 0 ? 1 : -1;
      const auto At = Clock::now();
      switch (FKind) {
        case TInputKind::Key: {
          const KeyCode Key = XKeysymToKeycode(X, Sign > 0 ? XK_Right : XK_Left);
          XTestFakeKeyEvent(X, Key, True, CurrentTime);
          XFlush(X);
          std::this_thread::sleep_for(120ms);
          XTestFakeKeyEvent(X, Key, False, CurrentTime);
          XFlush(X);
          break;
        }
        case TInputKind::Wheel: SDL_JoystickSetVirtualAxis(FWheel, 0, static_cast<Sint16>(Sign * 20000)); break;
        case TInputKind::Ai: Send(0.5 * Sign, 1000000 + Input); break;
      }
      {
        std::lock_guard Guard(FLock);
        FInputs.push_back({At, Sign});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(Pause(Random)));
    }
    if (X) XCloseDisplay(X);
    FDone = true;
  }

  const TInputKind FKind;
  const int FCount;
  const unsigned long FWindow;
  SDL_Joystick* const FWheel;
  zmq::context_t FContext;
  std::unique_ptr<zmq::socket_t> FPublisher;
  std::thread FThread;
  std::atomic<bool> FStop{false}, FDone{false};
  std::mutex FLock;
  std::vector<TInput> FInputs;
};

int FreePort() {
  zmq::context_t Context;
  zmq::socket_t Socket(Context, zmq::socket_type::pub);
  Socket.bind("tcp://127.0.0.1:*");
  const std::string Endpoint = Socket.get(zmq::sockopt::last_endpoint);
  return std::stoi(Endpoint.substr(Endpoint.rfind(':') + 1));
}

// The X window of the agent's SDL window.
unsigned long XWindowOf(TfrmKvaAgent3& AForm) {
  SDL_SysWMinfo Info;
  SDL_VERSION(&Info.version);
  if (!SDL_GetWindowWMInfo(SDL_GetWindowFromID(AForm.WindowId()), &Info) || Info.subsystem != SDL_SYSWM_X11) return 0;
  return Info.info.x11.window;
}

TRowFigures Row(TInputKind AKind, int AFps, int AInputs, bool AScreen) {
  const int DataPort = FreePort(), ControlsPort = FreePort();
  std::mutex Lock;
  // Keys move the controls at once (no ramp), and the bridge runs on ports of its own.
  TDriveRig Rig({.KeepAliveSeconds = 2,
                 .Framerate = AFps,
                 .Config = {{"keySteeringRampMs", 0},
                            {"keyThrottleRampMs", 0},
                            {"keyBrakingRampMs", 0},
                            {"zmqEnabled", true},
                            {"zmqDataQueue", "tcp://127.0.0.1:" + std::to_string(DataPort)},
                            {"zmqControlsQueue", "tcp://127.0.0.1:" + std::to_string(ControlsPort)}},
                 .WindowKeys = true});
  TfrmKvaAgent3& Form = *Rig.Form;
  std::unique_ptr<SDL_Joystick, void (*)(SDL_Joystick*)> Wheel(nullptr, SDL_JoystickClose);
  if (AKind == TInputKind::Wheel) {
    SDL_VirtualJoystickDesc Desc;
    SDL_zero(Desc);
    Desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    Desc.type = SDL_JOYSTICK_TYPE_WHEEL;
    Desc.naxes = 3;
    Desc.nbuttons = 16;
    Desc.name = "Thrustmaster T300RS";  // a built-in profile: steering on axis 0
    Wheel.reset(SDL_JoystickOpen(SDL_JoystickAttachVirtualEx(&Desc)));
    if (!Wheel) throw std::runtime_error(std::string("virtual joystick: ") + SDL_GetError());
    for (int Axis = 1; Axis < 3; ++Axis) SDL_JoystickSetVirtualAxis(Wheel.get(), Axis, 32767);  // pedals up
  }
  if (!Rig.PumpUntil([&] { return Form.ButtonNewSession->Enabled(); })) throw std::runtime_error("not signed in");
  Form.ButtonNewSessionClick(nullptr);
  if (!Rig.PumpUntil([&] { return Form.ShownFrames() > 2; })) throw std::runtime_error("no picture");
  const auto Car = Rig.Car();
  std::vector<TArrival> Arrivals;
  Car->SetOnCommand([&](int64_t APacket) {
    const auto At = Clock::now();
    std::lock_guard Guard(Lock);
    Arrivals.push_back({At, APacket, 0});
  });
  TInputMaker Maker(AKind, AInputs, XWindowOf(Form), ControlsPort, Wheel.get());
  if (AKind == TInputKind::Ai) {
    Form.cbAI->SetIsChecked(true);
    Maker.Warm();
    Rig.PumpUntil([] { return false; }, 1s);  // the subscription reaches the program
  }
  TScreenMeter Meter;
  if (const auto Window = AScreen ? LargestWindow(Meter.XDisplay()) : std::nullopt) {
    TVideoFit Fit;
    if (FitVideo(1280, 720, static_cast<float>(Window->Width), static_cast<float>(Window->Height),
                 AgentStripHeight(Window->Width, Window->Height), Fit)) {
      const auto Left = static_cast<float>(Window->Left), Top = static_cast<float>(Window->Top);
      Meter.Start({Fit.Destination.Left + Left, Fit.Destination.Top + Top, Fit.Destination.Right + Left,
                   Fit.Destination.Bottom + Top});
    }
  }
  // When the car captured each picture, kept as it goes (the car keeps only its last few).
  std::map<uint32_t, Clock::time_point> Captured;
  uint32_t NextFrame = 0;
  const auto Collect = [&] {
    for (;;) {
      const auto Times = Car->FrameTimes(NextFrame);
      if (!Times) {
        if (Captured.empty() && NextFrame < 100000) {  // the first ones are gone: look further on
          ++NextFrame;
          continue;
        }
        return;
      }
      Captured[NextFrame++] = Times->Captured;
    }
  };
  Maker.Start();
  Rig.PumpUntil([&] {
    Collect();
    return Maker.Done();
  }, std::chrono::seconds(AInputs));
  Rig.PumpUntil([&] {
    Collect();
    return false;
  }, 500ms);
  Meter.Stop();
  Car->SetOnCommand(nullptr);

  // What the car took, by packet number: its steering.
  std::map<int64_t, double> Steering;
  for (const std::string& Text : Car->Commands()) {
    const auto Command = nlohmann::json::parse(Text, nullptr, false);
    if (Command.is_object() && Command["p"].is_number() && Command["s"].is_number()) {
      Steering[Command["p"].get<int64_t>()] = Command["s"].get<double>();
    }
  }
  const std::vector<TSeenPicture> Seen = Meter.Seen();
  TRowFigures Figures;
  std::lock_guard Guard(Lock);
  for (TArrival& Arrival : Arrivals) {
    const auto It = Steering.find(Arrival.Packet);
    Arrival.Steering = It == Steering.end() ? 0 : It->second;
  }
  for (const TInput& Input : Maker.Inputs()) {
    const auto Arrival = std::find_if(Arrivals.begin(), Arrivals.end(), [&](const TArrival& A) {
      return A.At > Input.At && A.Steering * Input.Sign > 0.1;
    });
    if (Arrival == Arrivals.end()) continue;
    Figures.ToCarMs.push_back(Ms(Arrival->At - Input.At));
    const auto Shown = std::find_if(Seen.begin(), Seen.end(), [&](const TSeenPicture& S) {
      return S.At > Arrival->At && S.Packet &&
             ((*S.Packet - static_cast<uint32_t>(Arrival->Packet)) % sim::PictureCodeModulo) < sim::PictureCodeModulo / 2;
    });
    if (Shown == Seen.end() || !Shown->Top) continue;
    const auto Frame = Captured.find(*Shown->Top);
    const auto Next = std::find_if(Captured.begin(), Captured.end(), [&](const auto& C) { return C.second > Arrival->At; });
    if (Frame == Captured.end() || Next == Captured.end()) continue;
    const double Loop = Ms(Shown->At - Input.At);
    Figures.LoopMs.push_back(Loop);
    Figures.AddedMs.push_back(Loop - Ms(Next->second - Arrival->At) - Ms(Shown->At - Frame->second));
  }
  size_t Close = 0;
  for (size_t I = 1; I < Arrivals.size(); ++I) {
    const double Gap = Ms(Arrivals[I].At - Arrivals[I - 1].At);
    Figures.LongestGapMs = std::max(Figures.LongestGapMs, Gap);
    if (Gap < 2) ++Close;
  }
  if (Arrivals.size() > 1) Figures.CloseShare = static_cast<double>(Close) / static_cast<double>(Arrivals.size() - 1);
  return Figures;
}

}  // namespace

int main(int argc, char** argv) {
  int Inputs = 200, Rounds = 1;
  bool Screen = true;
  std::vector<int> Rates{2, 30, 60};
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Option = argv[I], Value = argv[I + 1];
    if (Option == "--inputs") {
      Inputs = std::stoi(Value);
    } else if (Option == "--rounds") {
      Rounds = std::stoi(Value);
    } else if (Option == "--screen" && (Value == "on" || Value == "off")) {
      Screen = Value == "on";
    } else if (Option == "--fps") {
      Rates.clear();
      std::istringstream List(Value);
      for (std::string Rate; std::getline(List, Rate, ',');) Rates.push_back(std::stoi(Rate));
    } else {
      std::fprintf(stderr, "usage: kva_loop_bench [--inputs N] [--rounds R] [--fps 2,30,60] [--screen on|off]\n");
      return 2;
    }
  }
  std::printf("%-18s %5s %5s  %-18s %-12s %-18s %-14s %s\n", "input", "video", "round", "to car p50/p95 ms",
              "loop p50 ms", "agent's part p50", "longest gap ms", "packets within 2 ms of the one before");
  try {
    for (int Round = 1; Round <= Rounds; ++Round) {
      for (const int Fps : Rates) {
        for (const TInputKind Kind : {TInputKind::Key, TInputKind::Wheel, TInputKind::Ai}) {
          TRowFigures Figures = Row(Kind, Fps, Inputs, Screen);
          const std::string Video = std::to_string(Fps);
          if (std::getenv("KVA_LOOP_DETAIL")) {
            std::printf("  to car: p25 %.2f p75 %.2f p90 %.2f p99 %.2f max %.2f\n", Percentile(Figures.ToCarMs, 25),
                        Percentile(Figures.ToCarMs, 75), Percentile(Figures.ToCarMs, 90), Percentile(Figures.ToCarMs, 99),
                        Percentile(Figures.ToCarMs, 100));
          }
          std::printf("%-18s %5s %5d  %7.2f / %-7.2f  %-12.1f %-18.2f %-14.1f %.1f %% (%zu inputs, %zu to the screen)\n",
                      Named(Kind), Video.c_str(), Round, Percentile(Figures.ToCarMs, 50), Percentile(Figures.ToCarMs, 95),
                      Figures.LoopMs.empty() ? 0.0 : Percentile(Figures.LoopMs, 50),
                      Figures.AddedMs.empty() ? 0.0 : Percentile(Figures.AddedMs, 50), Figures.LongestGapMs,
                      100 * Figures.CloseShare, Figures.ToCarMs.size(), Figures.LoopMs.size());
          std::fflush(stdout);
        }
      }
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "kva_loop_bench: %s\n", E.what());
    return 1;
  }
  return 0;
}
