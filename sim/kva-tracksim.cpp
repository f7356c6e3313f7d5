// kva-tracksim: the local track simulator.
//
//   kva-tracksim [--port N] [--account EMAIL:PASSWORD]... [--token-lifetime SECONDS]
//                [--rotate-refresh-tokens] [--api-key KEY] [--queue-keep-alive SECONDS]
//                [--assign-after MILLISECONDS] [--car-offers] [--stream-keep-alive SECONDS]
//                [--video WIDTHxHEIGHT@FPS] [--telemetry-ms N] [--scripted-cars] [--stun-port N]
//                [--host ADDRESS] [--public-url URL] [--linked-car CAR]... [--frame-log FILE]
//                [--code-at-bottom]
//
// The cars drive for real (WebRTC, live video, telemetry) unless --scripted-cars; a STUN
// server answers on UDP 127.0.0.1:19302 (--stun-port, -1 for none). --host serves on another
// address than loopback (a test network's), and --public-url names another base in the URLs
// the service hands out (where a relay forwards to it). A --linked-car is driven by a program outside over
// the car's link (/_sim/cars/CAR/link). --frame-log writes a line "FRAME UNIX_US" as each
// picture of a car goes to its encoder; --code-at-bottom draws the picture's code at its bottom
// too, so that a picture broken in its lower part can be told on the screen. --telemetry-ms
// sets how often the cars report (100 ms by default). POST /_sim/cars/CAR/reset puts a live car
// back at its start, stopped ({"seed": N} for a start of its own, see sim::StartPose).
// The web API key is "KvaLocalTrackSimulatorWebApiKey00000000" unless --api-key names another.
// Port 0 picks a free port. The port is printed as "kva-tracksim listening on
// http://127.0.0.1:<port> (demo account E / P, track T, car C)" once the server accepts
// connections. Stops on SIGINT or SIGTERM.
//
//   kva-tracksim --fault JSON [--port N]
//
// injects a fault into the simulator running on the port instead (see TTrackSimulator::
// InjectFault), e.g. --fault '{"streams":"cut"}' or --fault '{"endpoint":"token","status":503}'.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

#include "sim/TrackSimulator.h"

namespace {

volatile std::sig_atomic_t gStop = 0;

void RequestStop(int) { gStop = 1; }

constexpr const char* Usage =
    "usage: kva-tracksim [--port N] [--account EMAIL:PASSWORD]... [--token-lifetime SECONDS]\n"
    "                    [--rotate-refresh-tokens] [--api-key KEY] [--queue-keep-alive SECONDS]\n"
    "                    [--assign-after MILLISECONDS] [--car-offers] [--stream-keep-alive SECONDS]\n"
    "                    [--video WIDTHxHEIGHT@FPS] [--telemetry-ms N] [--scripted-cars] [--stun-port N]\n"
    "                    [--host ADDRESS] [--public-url URL] [--linked-car CAR]... [--frame-log FILE]\n"
    "                    [--code-at-bottom]\n"
    "       kva-tracksim --fault JSON [--port N]\n"
    "  Serves on 127.0.0.1 what KVAAgent talks to, with cars that drive; port 0 picks a free one.\n"
    "  --fault injects a fault into the simulator running on the port (see the README).\n";

// A command line it does not understand: the reason and the usage, exit status 2.
[[noreturn]] void Fail(const std::string& AText) {
  std::fprintf(stderr, "kva-tracksim: %s\n%s", AText.c_str(), Usage);
  std::exit(2);
}

// Posts the fault to the running simulator; the exit status says whether it took it.
int InjectFault(int APort, const std::string& AFault) {
  httplib::Client Client("127.0.0.1", APort);
  Client.set_connection_timeout(5);
  Client.set_read_timeout(10);
  const auto Result = Client.Post("/_sim/faults", AFault, "application/json");
  if (!Result) {
    std::fprintf(stderr, "kva-tracksim: no simulator answers on port %d\n", APort);
    return 1;
  }
  std::printf("%s\n", Result->body.c_str());
  return Result->status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kva::sim;
  TTrackSimulatorOptions Options;
  Options.ApiKey = "KvaLocalTrackSimulatorWebApiKey00000000";
  Options.LiveCars = true;
  Options.StunPort = 19302;
  int Port = KVA_DEFAULT_SIM_PORT;
  std::string Fault, FrameLogName;
  for (int I = 1; I < argc; ++I) {
    const std::string Argument = argv[I];
    const auto Value = [&]() -> std::string {
      if (I + 1 >= argc) Fail(Argument + " needs a value");
      return argv[++I];
    };
    if (Argument == "--port") {
      Port = std::atoi(Value().c_str());
    } else if (Argument == "--account") {
      const std::string Account = Value();
      const size_t Colon = Account.find(':');
      if (Colon == std::string::npos) Fail("--account takes EMAIL:PASSWORD");
      Options.Accounts.emplace_back(Account.substr(0, Colon), Account.substr(Colon + 1));
    } else if (Argument == "--token-lifetime") {
      Options.TokenLifetimeSeconds = std::atoi(Value().c_str());
    } else if (Argument == "--rotate-refresh-tokens") {
      Options.RotateRefreshTokens = true;
    } else if (Argument == "--api-key") {
      Options.ApiKey = Value();
    } else if (Argument == "--queue-keep-alive") {
      Options.Queue.KeepAliveSeconds = std::atoi(Value().c_str());
    } else if (Argument == "--assign-after") {
      Options.Queue.AssignDelay = std::chrono::milliseconds(std::atoi(Value().c_str()));
    } else if (Argument == "--car-offers") {
      Options.Queue.CreateOffer = false;
    } else if (Argument == "--stream-keep-alive") {
      Options.StreamKeepAliveSeconds = std::atoi(Value().c_str());
    } else if (Argument == "--video") {
      TLiveCarOptions& Car = Options.Car;
      const std::string Text = Value();
      if (std::sscanf(Text.c_str(), "%dx%d@%d", &Car.Width, &Car.Height, &Car.Framerate) != 3 || Car.Width < 16 ||
          Car.Height < 16 || Car.Width % 2 || Car.Height % 2 || Car.Framerate < 1 || Car.Framerate > 120) {
        Fail("--video takes WIDTHxHEIGHT@FPS, not " + Text);
      }
    } else if (Argument == "--telemetry-ms") {
      const int Period = std::atoi(Value().c_str());
      if (Period < 10 || Period > 10000) Fail("--telemetry-ms takes 10 to 10000");
      Options.Car.TelemetryPeriod = std::chrono::milliseconds(Period);
    } else if (Argument == "--scripted-cars") {
      Options.LiveCars = false;
    } else if (Argument == "--stun-port") {
      Options.StunPort = std::atoi(Value().c_str());
    } else if (Argument == "--host") {
      Options.Host = Value();
    } else if (Argument == "--public-url") {
      Options.PublicUrl = Value();
    } else if (Argument == "--linked-car") {
      Options.LinkedCars.push_back(Value());
    } else if (Argument == "--code-at-bottom") {
      Options.Car.CodeAtBottom = true;
    } else if (Argument == "--frame-log") {
      FrameLogName = Value();
    } else if (Argument == "--fault") {
      Fault = Value();
    } else if (Argument == "--help" || Argument == "-h") {
      std::fputs(Usage, stdout);
      return 0;
    } else {
      Fail("unknown option " + Argument);
    }
  }

  if (!Fault.empty()) return InjectFault(Port, Fault);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> FrameLog(nullptr, &std::fclose);
  std::mutex FrameLogLock;
  if (!FrameLogName.empty()) {
    FrameLog.reset(std::fopen(FrameLogName.c_str(), "w"));
    if (!FrameLog) Fail("cannot write " + FrameLogName);
    Options.Car.OnFrameCaptured = [&](uint32_t AFrame) {
      const auto Now = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      std::lock_guard Lock(FrameLogLock);
      std::fprintf(FrameLog.get(), "%u %lld\n", AFrame, static_cast<long long>(Now.count()));
      std::fflush(FrameLog.get());
    };
  }
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  TTrackSimulator Simulator(Options);
  try {
    Simulator.Start(Port);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
  // The agent's --local-track reads this line: where, who, and a car to drive.
  std::printf("kva-tracksim listening on %s (demo account %s / %s, track %s, car %s)\n", Simulator.BaseUrl().c_str(),
              DemoEmail, DemoPassword, DemoTrack, DemoCar);
  std::fflush(stdout);
  while (!gStop) pause();
  Simulator.Stop();
  return 0;
}
