// What a driver sees, measured from the screen: the agent's window and a plain GStreamer viewer
// (kva_plain_viewer) take turns on the same live car of a track simulator held by this process,
// while a meter here grabs the X server's framebuffer under the picture's code about every
// 1.5 ms (MIT-SHM), reads the frame number the car drew into it and takes the time the car
// captured that frame, by the same clock. Per row: glass-to-glass (the capture to the first
// grab showing the frame) p50 and p95, frames shown per second against the frames the car sent
// meanwhile, and the receiver's whole process CPU (cores, and ms per frame shown); for the agent
// also its own in-process glass-to-glass (--stats-json) beside the screen's.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" bench/kva_screen_bench [--seconds N] [--rounds R]
//       [--agent LABEL=PATH]... [--fps 30,60]
//
// Rows of a round, for each agent given (the build tree's KVAAgent by default) and each frame
// rate: the default window, the window at 1280x1024, and the default window with the AI bridge
// publishing every frame; then the viewer, showing each picture as soon as it is decoded, and
// again with its sink synchronised to the pipeline's clock (ximagesink's default). The rounds
// alternate the receivers in this order.
// First, each agent idle: signed in, no drive, its share of a core.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "BenchUtil.h"
#include "DriveRig.h"
#include "ScreenMeter.h"
#include "agent/VideoFit.h"
#include "platform/Process.h"
#include "tests/ChildProcess.h"

// Last: X11's macros (None, Status) would rename the names above.
#include <X11/Xlib.h>

using namespace kva;
using namespace kva::bench;

namespace {

// A program started by the benchmark, silent, or with pipes to its standard input and output.
class TChild {
public:
  TChild(const std::vector<std::string>& AArguments, const std::vector<std::string>& AEnvironment, bool APipes)
      : FNull(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    int In[2] = {-1, -1}, Out[2] = {-1, -1};
    if (APipes && (::pipe2(In, O_CLOEXEC) != 0 || ::pipe2(Out, O_CLOEXEC) != 0)) throw std::runtime_error("pipe");
    FProcess.emplace(AArguments, AEnvironment, "", test::TChildStreams{In[0], APipes ? Out[1] : FNull, FNull});
    if (APipes) {
      ::close(In[0]);
      ::close(Out[1]);
      FInput = In[1];
      FOutput = Out[0];
    }
    if (!FProcess->Started()) throw std::runtime_error("cannot start " + AArguments[0]);
  }
  ~TChild() {
    CloseInput();
    FProcess.reset();  // stopped with SIGTERM
    if (FOutput >= 0) ::close(FOutput);
    ::close(FNull);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  void WriteLine(const std::string& ALine) {
    std::lock_guard Guard(FInputLock);
    const std::string Text = ALine + "\n";
    if (FInput >= 0 && ::write(FInput, Text.data(), Text.size()) < 0) {
      std::fprintf(stderr, "kva_screen_bench: the viewer's input: %s\n", std::strerror(errno));
    }
  }
  void CloseInput() {
    std::lock_guard Guard(FInputLock);
    if (FInput >= 0) ::close(FInput);
    FInput = -1;
  }
  int Output() const { return FOutput; }
  // Seconds of CPU the process has used, all its threads.
  double CpuSeconds() const {
    std::ifstream Stat("/proc/" + std::to_string(FProcess->Pid()) + "/stat");
    std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
    std::istringstream Fields(Text.substr(Text.rfind(')') + 2));
    std::string Field;
    unsigned long long UserTicks = 0, SystemTicks = 0;
    for (int Index = 3; Fields >> Field; ++Index) {
      if (Index == 14) UserTicks = std::stoull(Field);
      if (Index == 15) {
        SystemTicks = std::stoull(Field);
        break;
      }
    }
    return static_cast<double>(UserTicks + SystemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

private:
  int FNull;
  std::optional<test::TChildProcess> FProcess;
  std::mutex FInputLock;
  int FInput = -1, FOutput = -1;
};

struct TRowFigures {
  std::vector<double> GlassToGlassMs;
  double ShownPerSecond = 0, SentPerSecond = 0, Cores = 0, CpuMsPerFrame = 0;
  double InProcessMs = -1;  // the agent's own median, when it reports one
};

struct TReceiver {
  std::string Label;
  std::string Agent;   // the agent's program; empty for the viewer
  bool Maximised = false, Bridge = false;
  bool Synchronised = false;  // the viewer's sink shows pictures at their time on its clock
};

class TScreenBench {
public:
  TScreenBench(int ASeconds, std::string AViewer) : FSeconds(ASeconds), FViewer(std::move(AViewer)) {}

  // One row against the car of ASimulator; empty when the receiver showed nothing readable.
  std::optional<TRowFigures> Row(sim::TTrackSimulator& ASimulator, const TReceiver& AReceiver) {
    const auto Car = ASimulator.LiveCar(CarId);
    std::unique_ptr<TChild> Receiver;
    std::string StatsFile;
    std::thread Relay;
    const std::string Session = "viewer-" + std::to_string(++FViewerSessions);
    if (AReceiver.Agent.empty()) {
      std::vector<std::string> Arguments{FViewer};
      if (AReceiver.Synchronised) Arguments.push_back("--sync");
      Receiver = std::make_unique<TChild>(Arguments, std::vector<std::string>{}, true);
      TChild* Viewer = Receiver.get();
      Car->SessionStarted(Session, false, [Viewer](const nlohmann::json& AMessage) { Viewer->WriteLine(AMessage.dump()); });
      Relay = std::thread([Viewer, Car, Session] {
        std::string Pending;
        char Buffer[4096];
        for (ssize_t Got; (Got = ::read(Viewer->Output(), Buffer, sizeof Buffer)) > 0;) {
          Pending.append(Buffer, static_cast<size_t>(Got));
          for (size_t End; (End = Pending.find('\n')) != std::string::npos; Pending.erase(0, End + 1)) {
            const auto Message = nlohmann::json::parse(Pending.substr(0, End), nullptr, false);
            if (Message.is_object()) Car->AgentMessage(Session, Message);
          }
        }
      });
    } else {
      StatsFile = StatsFileOf(AReceiver);
      Receiver = StartAgent(ASimulator, AReceiver, true);
    }
    auto Figures = Measure(*Car, *Receiver, AReceiver);
    if (AReceiver.Agent.empty()) {
      Receiver->CloseInput();
      Receiver.reset();
      Relay.join();
      Car->SessionEnded(Session);
    } else {
      Receiver.reset();
    }
    if (Figures && !StatsFile.empty()) AddInProcessFigure(StatsFile, *Figures);
    return Figures;
  }

  // The agent signed in, its track and car chosen, no drive: the share of a core it uses.
  double IdleCores(sim::TTrackSimulator& ASimulator, const TReceiver& AReceiver) {
    const auto Agent = StartAgent(ASimulator, AReceiver, false);
    const auto Deadline = Clock::now() + 30s;
    while (!LargestWindow(FMeter.XDisplay()) && Clock::now() < Deadline) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(3s);  // signed in by then
    const double Before = Agent->CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(FSeconds));
    return (Agent->CpuSeconds() - Before) / FSeconds;
  }

private:
  static std::filesystem::path FolderOf(const TReceiver& AReceiver) {
    return std::filesystem::temp_directory_path() / "kva_screen_bench" / AReceiver.Label;
  }
  static std::string StatsFileOf(const TReceiver& AReceiver) { return (FolderOf(AReceiver) / "stats.jsonl").string(); }

  // A copy of the agent in a folder of its own keeps its configuration there: the bridge runs
  // as the row says, whatever the developer's own configuration holds. It signs in to the
  // simulator with its track and car, and with ADrive drives them with scripted keys.
  std::unique_ptr<TChild> StartAgent(sim::TTrackSimulator& ASimulator, const TReceiver& AReceiver, bool ADrive) {
    const std::filesystem::path Folder = FolderOf(AReceiver);
    std::filesystem::create_directories(Folder);
    std::filesystem::copy_file(AReceiver.Agent, Folder / "KVAAgent", std::filesystem::copy_options::overwrite_existing);
    std::ofstream(Folder / "KVAAgent.cfg") << nlohmann::json{{"zmqEnabled", AReceiver.Bridge}}.dump();
    std::filesystem::remove(StatsFileOf(AReceiver));
    std::vector<std::string> Arguments{(Folder / "KVAAgent").string(),
                                       "--email", sim::DemoEmail, "--password", sim::DemoPassword,
                                       "--track", "molvik", "--car", CarId,
                                       "--rec-dir", (Folder / "rec").string(),
                                       "--stats-json", StatsFileOf(AReceiver)};
    if (ADrive) {
      Arguments.push_back("--drive");
      Arguments.push_back(std::to_string(FSeconds + 60));
    }
    const std::string Base = ASimulator.BaseUrl();
    return std::make_unique<TChild>(
        Arguments,
        std::vector<std::string>{"KVA_IDENTITY_HOST=" + Base, "KVA_SECURE_TOKEN_HOST=" + Base, "KVA_QUEUE_HOST=" + Base,
                                 "KVA_DATABASE_URL=" + Base + "/db/", "KVA_STUN_SERVER=",
                                 std::string("KVA_WEB_API_KEY=") + ApiKey},
        false);
  }

  std::optional<TRowFigures> Measure(sim::TLiveCar& ACar, TChild& AReceiver, const TReceiver& AWhat) {
    // The window, at its size, showing the picture's code.
    std::optional<TWindowPlace> Window;
    TRectF Picture;
    const auto Deadline = Clock::now() + 60s;
    for (;;) {
      if (Clock::now() > Deadline) return std::nullopt;
      std::this_thread::sleep_for(100ms);
      Window = LargestWindow(FMeter.XDisplay());
      if (!Window) continue;
      if (AWhat.Maximised && (Window->Width != 1280 || Window->Height != 1024)) {
        XMoveResizeWindow(FMeter.XDisplay(), Window->Id, 0, 0, 1280, 1024);
        XSync(FMeter.XDisplay(), False);
        continue;
      }
      if (!PictureIn(*Window, AWhat, Picture)) continue;
      FMeter.Start(Picture);
      std::this_thread::sleep_for(500ms);
      if (!FMeter.Seen().empty()) break;
    }
    // Settled: the measured span starts afresh.
    std::this_thread::sleep_for(2s);
    FMeter.Start(Picture);
    const double CpuBefore = AReceiver.CpuSeconds();
    const auto Start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(FSeconds));
    const double Cpu = AReceiver.CpuSeconds() - CpuBefore;
    const double Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
    FMeter.Stop();
    const std::vector<TSeenPicture> Seen = FMeter.Seen();
    if (Seen.size() < 2) return std::nullopt;
    TRowFigures Figures;
    for (const TSeenPicture& S : Seen) {
      if (const auto Times = ACar.FrameTimes(*S.Top); Times && Times->Frame == *S.Top) {
        Figures.GlassToGlassMs.push_back(Ms(S.At - Times->Captured));
      }
    }
    const double SeenSpan = std::chrono::duration<double>(Seen.back().At - Seen.front().At).count();
    Figures.ShownPerSecond = static_cast<double>(Seen.size() - 1) / SeenSpan;
    Figures.SentPerSecond = static_cast<double>((*Seen.back().Top - *Seen.front().Top) % sim::PictureCodeModulo) / SeenSpan;
    Figures.Cores = Cpu / Elapsed;
    Figures.CpuMsPerFrame = 1000.0 * Cpu / static_cast<double>(Seen.size());
    return Figures;
  }

  // Where the receiver draws the picture, in screen pixels: the viewer fills its window, the
  // agent fits it below its strip.
  static bool PictureIn(const TWindowPlace& AWindow, const TReceiver& AWhat, TRectF& APicture) {
    TVideoFit Fit;
    if (AWhat.Agent.empty()) {
      Fit.Destination = {0, 0, static_cast<float>(AWindow.Width), static_cast<float>(AWindow.Height)};
    } else if (!FitVideo(1280, 720, static_cast<float>(AWindow.Width), static_cast<float>(AWindow.Height),
                         AgentStripHeight(AWindow.Width, AWindow.Height), Fit)) {
      return false;
    }
    const float Left = static_cast<float>(AWindow.Left), Top = static_cast<float>(AWindow.Top);
    APicture = {Fit.Destination.Left + Left, Fit.Destination.Top + Top, Fit.Destination.Right + Left,
                Fit.Destination.Bottom + Top};
    return true;
  }

  // The median of the agent's own glass-to-glass over the seconds it wrote.
  static void AddInProcessFigure(const std::string& AStatsFile, TRowFigures& AFigures) {
    std::ifstream Stats(AStatsFile);
    std::vector<double> Values;
    for (std::string Line; std::getline(Stats, Line);) {
      const auto Second = nlohmann::json::parse(Line, nullptr, false);
      if (!Second.is_object()) continue;
      const auto Value = Second.value("/video/glassToGlassMs"_json_pointer, nlohmann::json());
      if (Value.is_number()) Values.push_back(Value.get<double>());
    }
    // The first seconds are the start of the drive, before the span measured.
    if (Values.size() > 3) Values.erase(Values.begin(), Values.begin() + 3);
    if (!Values.empty()) AFigures.InProcessMs = Percentile(Values, 50);
  }

  int FSeconds;
  std::string FViewer;
  int FViewerSessions = 0;
  TScreenMeter FMeter;
};

std::string Beside(const std::string& ARelative) {
  return (std::filesystem::path(ExecutablePath()).parent_path() / ARelative).lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  int Seconds = 10, Rounds = 3;
  std::vector<int> Rates{30, 60};
  std::vector<std::pair<std::string, std::string>> Agents;
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Option = argv[I], Value = argv[I + 1];
    if (Option == "--seconds") {
      Seconds = std::stoi(Value);
    } else if (Option == "--rounds") {
      Rounds = std::stoi(Value);
    } else if (Option == "--agent" && Value.find('=') != std::string::npos) {
      Agents.emplace_back(Value.substr(0, Value.find('=')), Value.substr(Value.find('=') + 1));
    } else if (Option == "--fps") {
      Rates.clear();
      std::istringstream List(Value);
      for (std::string Rate; std::getline(List, Rate, ',');) Rates.push_back(std::stoi(Rate));
    } else {
      std::fprintf(stderr, "usage: kva_screen_bench [--seconds N] [--rounds R] [--agent LABEL=PATH]... [--fps 30,60]\n");
      return 2;
    }
  }
  if (Agents.empty()) Agents.emplace_back("agent", Beside("../agent/KVAAgent"));
  try {
    TScreenBench Bench(Seconds, Beside("kva_plain_viewer"));
    std::vector<TReceiver> Receivers;
    for (const auto& [Label, Program] : Agents) {
      Receivers.push_back({Label + " 591x480", Program, false, false});
      Receivers.push_back({Label + " 1280x1024", Program, true, false});
      Receivers.push_back({Label + " 591x480 bridge", Program, false, true});
    }
    Receivers.push_back({"viewer 1280x720", "", false, false});
    Receivers.push_back({"viewer 1280x720 synced", "", false, false, true});
    std::printf("%-28s %4s %5s  %-15s %-13s %-9s %-14s %s\n", "receiver", "fps", "round", "g2g p50/p95 ms",
                "shown/sent/s", "cores", "CPU ms/frame", "in-process g2g ms");
    {
      sim::TTrackSimulator Simulator({.ApiKey = ApiKey, .LiveCars = true});
      Simulator.Start(0);
      for (const auto& [Label, Program] : Agents) {
        std::printf("%-28s idle, signed in, no drive: %.1f %% of a core\n", Label.c_str(),
                    100 * Bench.IdleCores(Simulator, {Label + " idle", Program}));
      }
    }
    for (const int Rate : Rates) {
      sim::TTrackSimulator Simulator({.ApiKey = ApiKey,
                                      .Queue = {.KeepAliveSeconds = 2, .AssignDelay = 0ms},
                                      .LiveCars = true,
                                      .Car = {.Width = 1280, .Height = 720, .Framerate = Rate}});
      Simulator.Start(0);
      for (int Round = 1; Round <= Rounds; ++Round) {
        for (const TReceiver& Receiver : Receivers) {
          const auto Figures = Bench.Row(Simulator, Receiver);
          if (!Figures) {
            std::printf("%-28s %4d %5d  nothing readable on the screen\n", Receiver.Label.c_str(), Rate, Round);
            continue;
          }
          auto Samples = Figures->GlassToGlassMs;
          char InProcess[32] = "-";
          if (Figures->InProcessMs >= 0) std::snprintf(InProcess, sizeof InProcess, "%.1f", Figures->InProcessMs);
          std::printf("%-28s %4d %5d  %6.1f / %6.1f  %5.1f / %5.1f  %-9.2f %-14.1f %s\n", Receiver.Label.c_str(), Rate,
                      Round, Percentile(Samples, 50), Percentile(Samples, 95), Figures->ShownPerSecond,
                      Figures->SentPerSecond, Figures->Cores, Figures->CpuMsPerFrame, InProcess);
          std::fflush(stdout);
        }
      }
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "kva_screen_bench: %s\n", E.what());
    return 1;
  }
  return 0;
}
