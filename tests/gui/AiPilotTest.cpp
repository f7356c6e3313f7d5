// The example AI pilot drives a simulated car through the agent's bridge for 30 s: the car
// never leaves its road, and the recording holds the pilot's packets as the car received them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "ChildProcess.h"
#include "TrackTest.h"
#include "agent/Recording.h"

using namespace kva;
using namespace kva::test;
using namespace std::chrono_literals;

namespace {

// A loopback endpoint with a port nobody uses now.
std::string FreeEndpoint() {
  zmq::context_t Context;
  zmq::socket_t Socket(Context, zmq::socket_type::pub);
  Socket.set(zmq::sockopt::linger, 0);
  Socket.bind("tcp://127.0.0.1:*");
  return Socket.get(zmq::sockopt::last_endpoint);
}

class AiPilotTest : public TrackTest {
protected:
  void SetUp() override {
    TrackTest::SetUp();
    if (IsSkipped()) return;
    sim::TTrackSimulatorOptions Track = LiveTrack();
    Track.Car.Width = 640;
    Track.Car.Height = 360;
    StartLiveTrack(std::move(Track));
    Commands = FreeEndpoint();
    WriteFileBytes(Dir.File("KVAAgent.cfg"), nlohmann::json{{"zmqEnabled", true},
                                                            {"zmqDataQueue", "tcp://127.0.0.1:*"},
                                                            {"zmqControlsQueue", Commands}}
                                                 .dump());
    OpenWindow(WindowOptions());
  }
  void TearDown() override {
    Pilot.reset();
    TrackTest::TearDown();
  }
  void StartPilot() {
    // Debian's own Python, with the packages the install script brings.
    Pilot = std::make_unique<TChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", KVA_SOURCE_DIR "/examples/ai_pilot.py", "--frames", Form->Bridge().DataEndpoint(),
        "--commands", Commands, "--seconds", "60"});
  }
  // A session with the AI box ticked, once the car's picture shows.
  void DriveWithTheAi() {
    ASSERT_TRUE(Form->Bridge().Running());
    ASSERT_TRUE(PumpUntil([&] { return Form->ButtonNewSession->Enabled(); }, 20s));
    Form->ButtonNewSessionClick(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Form->ShownFrames() > 0; }, 20s));
    Form->cbAI->SetIsChecked(true);
  }
  std::string Commands;
  std::unique_ptr<TChildProcess> Pilot;
};

}  // namespace

TEST_F(AiPilotTest, ThePilotKeepsTheCarOnItsRoad) {
  StartPilot();
  DriveWithTheAi();
  const auto Car = TheCar();
  ASSERT_TRUE(PumpUntil([&] { return Car->State().Controls.Gear == 1; }, 10s)) << "the pilot puts the car in drive";

  // Thirty seconds of the pilot's driving, watched at every redraw.
  int OffRoad = 0;
  PumpUntil(
      [&] {
        OffRoad += !Car->State().Pose.OnRoad();
        return false;
      },
      30s);
  const sim::TCarState State = Car->State();
  EXPECT_TRUE(Pilot->Running());
  EXPECT_EQ(OffRoad, 0) << "redraws with the car off its road";
  EXPECT_GT(State.Pose.Distance, 40.0) << "through the bends after the 20 m straight";
  const std::string Recording = Form->Drive().RecordingBaseName();
  const std::vector<std::string> Received = Car->Commands();
  Form->ButtonNewSessionClick(nullptr);  // Close Session

  // The recording's "D" records are what the car received: the driver's packets until the AI
  // box was ticked, then only the pilot's (in drive, while the driver's gear stays neutral),
  // each recorded with its source; a hold of the agent's while the pilot was slow to speak
  // is the agent's own packet.
  std::vector<std::string> Sent;
  std::vector<int> Sources;
  for (const auto& Record : nlohmann::ordered_json::parse(ReadFileBytes(Recording + ".json"))) {
    if (Record["t"] != "D") continue;
    Sent.push_back(Record["j"].dump());
    Sources.push_back(Record["s"]);
  }
  EXPECT_EQ(Form->CommandLoop().Gear(), 0);
  ASSERT_LE(Received.size(), Sent.size());
  size_t PilotPackets = 0;
  for (size_t I = 0; I < Received.size(); ++I) {
    ASSERT_EQ(Sent[I], Received[I]) << I;
    const nlohmann::json Packet = nlohmann::json::parse(Sent[I]);
    if (Packet["t"] == 0 && Packet["b"] == 1 && Sources[I] == DriverCommandSource) continue;  // a hold
    const bool Pilot = Packet["g"] == 1;
    ASSERT_TRUE(Pilot || PilotPackets == 0) << "the driver's packet after the pilot's: " << Sent[I];
    EXPECT_EQ(Sources[I], Pilot ? AiCommandSource : DriverCommandSource) << Sent[I];
    PilotPackets += Pilot;
  }
  EXPECT_GT(PilotPackets, 300u);
}

TEST_F(AiPilotTest, ThePythonPackagesBridgeReadsTheFramesAndDrives) {
  DriveWithTheAi();
  // The package's own test against this agent, with Debian's Python.
  TChildProcess Program({"/usr/bin/python3", "-m", "unittest", "-v", "test_bridge_live"},
                        {"KVA_BRIDGE_FRAMES=" + Form->Bridge().DataEndpoint(), "KVA_BRIDGE_COMMANDS=" + Commands,
                         "PYTHONPATH=" KVA_SOURCE_DIR "/python"},
                        KVA_SOURCE_DIR "/python/tests");
  ASSERT_TRUE(Program.Started());
  ASSERT_TRUE(PumpUntil([&] { return !Program.Running(); }, 60s));
  EXPECT_TRUE(WIFEXITED(Program.Status()) && WEXITSTATUS(Program.Status()) == 0) << Program.Status();
  // The car took the program's commands, as the AI program's.
  const std::vector<std::string> Received = TheCar()->Commands();
  EXPECT_TRUE(std::any_of(Received.begin(), Received.end(), [](const std::string& APacket) {
    const nlohmann::json Packet = nlohmann::json::parse(APacket);
    return Packet["g"] == 1 && Packet["t"] == 0.3 && Packet["s"] == 0;
  }));
}

TEST_F(AiPilotTest, ASilentPilotOrAStalledPictureHoldsTheCar) {
  StartPilot();
  DriveWithTheAi();
  const auto Car = TheCar();
  // When the car took each command.
  std::mutex Lock;
  std::vector<std::pair<int64_t, std::chrono::steady_clock::time_point>> Arrivals;
  Car->SetOnCommand([&](int64_t APacket) {
    std::lock_guard Guard(Lock);
    Arrivals.emplace_back(APacket, std::chrono::steady_clock::now());
  });
  const auto Driving = [&] { return Car->State().Controls.Throttle > 0 && Car->State().Pose.Speed > 0.5; };
  const auto Held = [&] {
    const sim::TCarControls Controls = Car->State().Controls;
    return Controls.Throttle == 0 && Controls.Braking == 1;
  };
  const auto Stopped = [&] { return Car->State().Pose.Speed == 0 && Car->State().Pose.OnRoad(); };
  const auto Shows = [&](const char* AText) { return Form->Label1->Text().find(AText) != std::string::npos; };
  ASSERT_TRUE(PumpUntil(Driving, 20s)) << "the pilot drives";

  // The pilot is killed: after its silence the car gets the hold and stops on its road.
  const size_t Before = Car->Commands().size();
  Pilot->Stop(SIGKILL);
  ASSERT_TRUE(PumpUntil(Held, 10s)) << Form->Label1->Text();
  EXPECT_TRUE(PumpUntil([&] { return Shows("AI silent: car held"); }, 5s)) << Form->Label1->Text();
  const std::vector<std::string> Received = Car->Commands();
  size_t FirstHold = Before;
  while (FirstHold < Received.size() && nlohmann::json::parse(Received[FirstHold])["b"] != 1) ++FirstHold;
  ASSERT_LT(FirstHold, Received.size());
  ASSERT_GT(FirstHold, 0u);
  const nlohmann::json LastPilot = nlohmann::json::parse(Received[FirstHold - 1]);
  const nlohmann::json Hold = nlohmann::json::parse(Received[FirstHold]);
  EXPECT_EQ(LastPilot["b"], 0) << "the pilot's packet came last before the hold";
  EXPECT_GE(Hold["c"].get<int64_t>() - LastPilot["c"].get<int64_t>(), 299) << "not before the pilot's silence";
  EXPECT_EQ(Hold["g"], LastPilot["g"]);
  EXPECT_EQ(Hold["s"], LastPilot["s"]) << "held as headed";
  {
    std::lock_guard Guard(Lock);
    const auto Arrival = [&](int64_t APacket) {
      return std::find_if(Arrivals.begin(), Arrivals.end(), [&](const auto& A) { return A.first == APacket; })->second;
    };
    const auto Gap = Arrival(Hold["p"]) - Arrival(LastPilot["p"]);
    std::printf("from the pilot's last command to the hold, at the car: %.0f ms\n",
                std::chrono::duration<double, std::milli>(Gap).count());
  }
  ASSERT_TRUE(PumpUntil(Stopped, 10s)) << "speed " << Car->State().Pose.Speed;

  // Back: the pilot drives again, and the status no longer says the car is held.
  StartPilot();
  ASSERT_TRUE(PumpUntil(Driving, 20s));
  EXPECT_TRUE(PumpUntil([&] { return !Shows("car held"); }, 5s)) << Form->Label1->Text();

  // The driver takes over; then the car stops its video: the picture stalls and the car is
  // held until pictures return, whoever drives.
  Form->cbAI->SetIsChecked(false);
  Keys.Set(TKey::W, true);
  Keys.Set(TKey::W, false);
  Keys.Set(TKey::Up, true);
  ASSERT_TRUE(PumpUntil([&] { return Driving() && Car->State().Controls.Throttle == 1; }, 20s));
  ASSERT_EQ(Simulator->InjectFault({{"car", TrackCar}, {"leave", "video"}}), "");
  ASSERT_TRUE(PumpUntil([&] { return Shows("video stalled"); }, 10s));
  ASSERT_TRUE(PumpUntil(Held, 10s)) << Form->Label1->Text();
  ASSERT_TRUE(PumpUntil(Stopped, 10s));
  EXPECT_TRUE(PumpUntil([&] { return Shows("car held"); }, 5s)) << Form->Label1->Text();
  ASSERT_EQ(Simulator->InjectFault({{"car", TrackCar}, {"resume", "video"}}), "");
  ASSERT_TRUE(PumpUntil(Driving, 20s)) << Form->Label1->Text();
  EXPECT_TRUE(PumpUntil([&] { return !Shows("car held"); }, 5s)) << Form->Label1->Text();
  Car->SetOnCommand(nullptr);
}
