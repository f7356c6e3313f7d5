// The example AI pilot drives a simulated car through the agent's bridge for 30 s: the car
// never leaves its road, and the recording holds the pilot's packets as the car received them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "ChildProcess.h"
#include "GuiTest.h"
#include "TestUtil.h"
#include "agent/Recording.h"
#include "agent/frmKvaAgent3.h"
#include "sim/TrackSimulator.h"

using namespace kva;
using namespace kva::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* ApiKey = "TestWebApiKey0000000000000000000000000x";
constexpr const char* Car = "molvik_i8_01";

// A loopback endpoint with a port nobody uses now.
std::string FreeEndpoint() {
  zmq::context_t Context;
  zmq::socket_t Socket(Context, zmq::socket_type::pub);
  Socket.set(zmq::sockopt::linger, 0);
  Socket.bind("tcp://127.0.0.1:*");
  return Socket.get(zmq::sockopt::last_endpoint);
}

class AiPilotTest : public GuiTest {};

}  // namespace

TEST_F(AiPilotTest, ThePilotKeepsTheCarOnItsRoad) {
  sim::TTrackSimulator Simulator({.ApiKey = ApiKey,
                                  .Queue = {.KeepAliveSeconds = 1, .AssignDelay = 0ms},
                                  .LiveCars = true,
                                  .Car = {.Width = 640, .Height = 360, .Framerate = 30}});
  Simulator.Start(0);
  const std::string Commands = FreeEndpoint();
  TTempDir Dir;
  WriteFileBytes(Dir.File("KVAAgent.cfg"), nlohmann::json{{"zmqEnabled", true},
                                                          {"zmqDataQueue", "tcp://127.0.0.1:*"},
                                                          {"zmqControlsQueue", Commands}}
                                               .dump());
  const std::string Base = Simulator.BaseUrl();
  TKeyboardState Keys;
  auto Form = std::make_unique<TfrmKvaAgent3>(
      *Application, TAgentOptions{Dir.File("KVAAgent.cfg"), {Base, Base, Base, Base + "/db/", "", ApiKey}, &Keys,
                                  Dir.File("rec") + "/", sim::DemoEmail, sim::DemoPassword, "molvik", Car});
  Application->SetMainForm(Form.get());
  Form->Show();
  ASSERT_TRUE(Form->Bridge().Running());
  // Debian's own Python, with the packages the install script brings.
  TChildProcess Pilot({"/usr/bin/python3", KVA_SOURCE_DIR "/examples/ai_pilot.py", "--frames",
                       Form->Bridge().DataEndpoint(), "--commands", Commands, "--seconds", "60"});
  ASSERT_TRUE(PumpUntil([&] { return Form->ButtonNewSession->Enabled(); }, 20s));
  Form->ButtonNewSessionClick(nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Form->ShownFrames() > 0; }, 20s));
  Form->cbAI->SetIsChecked(true);
  const auto Car = Simulator.LiveCar(::Car);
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
  EXPECT_TRUE(Pilot.Running());
  EXPECT_EQ(OffRoad, 0) << "redraws with the car off its road";
  EXPECT_GT(State.Pose.Distance, 40.0) << "through the bends after the 20 m straight";
  const std::string Recording = Form->Drive().RecordingBaseName();
  const std::vector<std::string> Received = Car->Commands();
  Form->ButtonNewSessionClick(nullptr);  // Close Session

  // The recording's "D" records are what the car received: the driver's packets until the AI
  // box was ticked, then only the pilot's (in drive, while the driver's gear stays neutral),
  // each recorded with its source.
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
    const bool Pilot = nlohmann::json::parse(Sent[I])["g"] == 1;
    ASSERT_TRUE(Pilot || PilotPackets == 0) << "the driver's packet after the pilot's: " << Sent[I];
    EXPECT_EQ(Sources[I], Pilot ? AiCommandSource : DriverCommandSource) << Sent[I];
    PilotPackets += Pilot;
  }
  EXPECT_GT(PilotPackets, 300u);
}
