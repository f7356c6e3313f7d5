// The AI bridge's sockets, with real ZeroMQ sockets on loopback: the chain of sizes, commands
// in (newest wins, first part only, size limit), the AI driving through the command loop,
// endpoints that cannot be used, and closing and reopening. The published pictures are tested
// with GL in the window tests.
#include "agent/AiBridge.h"

#include <gtest/gtest.h>

#include <zmq.hpp>

#include <thread>

#include <unistd.h>

#include "../input/VirtualDevices.h"
#include "TestUtil.h"
#include "agent/CommandLoop.h"

using namespace kva;
using namespace kva::test;
using namespace std::chrono_literals;

namespace {

// The AI program's side: a publisher the bridge's subscriber connects to.
struct TAiProgram {
  // The context owns the publisher socket and is declared before it, so it outlives the socket.
  zmq::context_t Context;
  zmq::socket_t Commands{Context, zmq::socket_type::pub};
  std::string Endpoint;

  TAiProgram() {
    // Linger 0 lets the socket close at once, without waiting on unsent messages.
    Commands.set(zmq::sockopt::linger, 0);
    // The wildcard port takes a free one, and last_endpoint reads back the actual address for the
    // bridge to connect to.
    Commands.bind("tcp://127.0.0.1:*");
    Endpoint = Commands.get(zmq::sockopt::last_endpoint);
  }
  void Send(const std::string& AText, const std::string& AMore = {}) {
    // With a second part, the first is sent with sndmore, so both go out as one two-part message.
    Commands.send(zmq::buffer(AText), AMore.empty() ? zmq::send_flags::none : zmq::send_flags::sndmore);
    if (!AMore.empty()) Commands.send(zmq::buffer(AMore), zmq::send_flags::none);
  }
};

TAiBridgeSettings LocalSettings(const std::string& AControls) {
  // A wildcard data port keeps the tests from colliding; the controls queue is the AI program's
  // endpoint.
  return {.DataQueue = "tcp://127.0.0.1:*", .ControlsQueue = AControls};
}

// Sends AText until the bridge's subscriber has joined and drained it (a subscriber misses
// what was published before it connected).
void DeliverFirst(TAiProgram& AAi, TAiBridge& ABridge, const std::string& AText) {
  std::string Received;
  // Each round publishes again, because messages sent before the subscriber joined are lost. It
  // stops once a drain returns exactly AText.
  ASSERT_TRUE(WaitUntil([&] {
    AAi.Send(AText);
    std::this_thread::sleep_for(5ms);
    ABridge.DrainCommands(Received);
    return Received == AText;
  }));
}

}  // namespace

// Expected chains: by default 1280x640 goes straight to 160x80. With ScaleLinear the sizes halve
// toward the target, and a last step goes to a target such as 100x50. A target of 1000x500 is
// reached in one step because half of 1280x640 would already be smaller. ScaleLinearSingleStep
// again gives a single step.
TEST(AiBridgeTest, ScalingChains) {
  const struct {
    TAiBridgeSettings Settings;
    std::vector<TFrameSize> Chain;
  } Cases[] = {
      {{}, {{1280, 640}, {160, 80}}},
      {{.ScaleLinear = true}, {{1280, 640}, {640, 320}, {320, 160}, {160, 80}}},
      {{.FrameWidth = 100, .FrameHeight = 50, .ScaleLinear = true},
       {{1280, 640}, {640, 320}, {320, 160}, {160, 80}, {100, 50}}},
      {{.FrameWidth = 1000, .FrameHeight = 500, .ScaleLinear = true}, {{1280, 640}, {1000, 500}}},
      {{.ScaleLinear = true, .ScaleLinearSingleStep = true}, {{1280, 640}, {160, 80}}},
  };
  for (const auto& Case : Cases) EXPECT_EQ(ScalingChain(Case.Settings), Case.Chain) << Case.Settings.FrameWidth;
  EXPECT_EQ(FrameShapeText({160, 80}), R"({"dtype":"uint8","shape":[80,160,3]})");
  // Without telemetry, the packet carries frame 0 and a null telemetry.
  EXPECT_EQ(FramePacketText(1797089802750, R"({"p":5})"), R"([{"conn_time":1797089802750,"frame":0,"telemetry":null},{"p":5}])");
  EXPECT_EQ(FramePacketText(1797089802750, R"({"p":5})", {42, R"({"speed":1.5})"}),
            R"([{"conn_time":1797089802750,"frame":42,"telemetry":{"speed":1.5}},{"p":5}])");
}

TEST(AiBridgeTest, TheNewestCommandWinsByItsFirstPartAndOversizedOnesAreRefused) {
  TLogCapture Log;
  TAiProgram Ai;
  TAiBridge Bridge;
  ASSERT_TRUE(Bridge.Enable(LocalSettings(Ai.Endpoint)));
  DeliverFirst(Ai, Bridge, "hello");

  // A sentinel value shows that a drain with nothing waiting leaves the output as it was.
  std::string Command = "untouched";
  EXPECT_FALSE(Bridge.DrainCommands(Command));
  EXPECT_EQ(Command, "untouched") << "nothing waiting: nothing taken";

  // Both messages queue before the drain, and only the newest, "second", may come out; its second
  // part is ignored.
  Ai.Send("first");
  Ai.Send("second", "a second part nobody reads");
  ASSERT_TRUE(WaitUntil([&] {
    Bridge.DrainCommands(Command);
    return Command == "second";
  }));
  Ai.Send(std::string(TAiBridge::MaxCommandBytes, 'y'));
  ASSERT_TRUE(WaitUntil([&] {
    Bridge.DrainCommands(Command);
    return Command.size() == TAiBridge::MaxCommandBytes;
  })) << "a command of exactly the limit passes";

  // Far beyond the limit: the library refuses it as it comes in (and drops that connection,
  // which comes back), so the agent never holds it.
  Ai.Send(std::string(32 << 20, 'z'));
  // Twenty drains over about 200 ms give the oversized message every chance to arrive; the command
  // must keep its previous size.
  for (int Pass = 0; Pass < 20; ++Pass) {
    Bridge.DrainCommands(Command);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Command.size(), TAiBridge::MaxCommandBytes) << "never received";
  DeliverFirst(Ai, Bridge, "after");  // and the AI program is heard again
  // The log line shows that the dropped connection was opened again.
  EXPECT_TRUE(Log.Contains("ControlsSub: the connection to " + Ai.Endpoint + " ended; connecting again"));
}

TEST(AiBridgeTest, TheFramesStayOnThisMachineUnlessTheSettingsSayOtherwise) {
  // By default the data queue binds to loopback only.
  EXPECT_EQ(TAiBridgeSettings().DataQueue, "tcp://127.0.0.1:5551");
  TAiProgram Ai;
  struct TCase {
    std::string Data, Controls;
    bool Exposed;
  };
  const TCase Cases[] = {{"tcp://127.0.0.1:*", Ai.Endpoint, false},
                         {"tcp://*:*", Ai.Endpoint, true},
                         {"tcp://0.0.0.0:*", Ai.Endpoint, true},
                         {"ipc:///tmp/kva-bridge-test-" + std::to_string(::getpid()), Ai.Endpoint, false}};
  for (const TCase& Case : Cases) {
    TLogCapture Log;
    TAiBridge Bridge;
    ASSERT_TRUE(Bridge.Enable({.DataQueue = Case.Data, .ControlsQueue = Case.Controls})) << Case.Data;
    EXPECT_EQ(Log.Contains("reach other machines"), Case.Exposed) << Case.Data;
  }
}

TEST(AiBridgeTest, TheAiDrivesThroughTheCommandLoopOncePerText) {
  TSdlJoysticks Sdl;
  TKeyboardState Keys;
  TGameController Controller{Keys};
  TXInputPads Pads;
  TDrivingCommandLoop Loop{Pads, Controller};
  // The clock stands still: however slow the delivery, the AI program is never silent here.
  const auto Start = std::chrono::steady_clock::now();
  // With the clock stopped, no time passes between commands, whatever the delivery takes.
  Loop.SetClock([Start] { return Start; });
  TAiProgram Ai;
  TAiBridge Bridge;
  ASSERT_TRUE(Bridge.Enable(LocalSettings(Ai.Endpoint)));
  // The loop takes the AI's commands through this hook on each pass.
  Loop.SetBridgeDrain([&](std::string& AAiCommand) { return Bridge.DrainCommands(AAiCommand); });
  std::vector<std::string> Sent;
  const auto Pass = [&](bool AAiDrives) {
    // Each text the loop sends is recorded, and returning true accepts it.
    Loop.ProcessInput([&](const std::string& ACommand, bool) {
      Sent.push_back(ACommand);
      return true;
    }, AAiDrives);
  };
  DeliverFirst(Ai, Bridge, "joined");

  const std::string Command = R"({"p":1,"c":2,"g":1,"s":0.5,"t":1,"b":0})";
  // Two identical commands are sent; with the five extra passes below, the loop must still send
  // the text only once.
  Ai.Send(Command);
  Ai.Send(Command);
  ASSERT_TRUE(WaitUntil([&] {
    Pass(true);
    return !Sent.empty();
  }));
  for (int I = 0; I < 5; ++I) Pass(true);
  EXPECT_EQ(Sent, std::vector<std::string>{Command}) << "the AI's text replaces the driver's, once";
  // A pass with the AI unticked must send the driver's own expert drive command.
  Pass(false);
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent.back(), Loop.ExpertDriveCommand()) << "unticked, the driver drives again";
}

TEST(AiBridgeTest, AnEndpointThatCannotBeUsedLeavesTheBridgeStopped) {
  zmq::context_t Context;
  zmq::socket_t Holder(Context, zmq::socket_type::pub);
  // Holder keeps the port bound, so the bridge's bind to the same endpoint must fail.
  Holder.set(zmq::sockopt::linger, 0);
  Holder.bind("tcp://127.0.0.1:*");
  const std::string Taken = Holder.get(zmq::sockopt::last_endpoint);

  const struct {
    TAiBridgeSettings Settings;
    std::string Logged;
  } Cases[] = {
      {{.DataQueue = Taken}, "ZMQ cannot bind " + Taken},
      {{.DataQueue = "tcp://127.0.0.1:*", .ControlsQueue = "not an endpoint"}, "ZMQ cannot connect to not an endpoint"},
      {{.DataQueue = "tcp://127.0.0.1:*", .FrameWidth = 0}, "ZMQ frame size 0x80 is out of range"},
      {{.DataQueue = "tcp://127.0.0.1:*", .FrameHeight = 100000}, "ZMQ frame size 160x100000 is out of range"},
  };
  for (const auto& Case : Cases) {
    TLogCapture Log;
    TAiBridge Bridge;
    EXPECT_FALSE(Bridge.Enable(Case.Settings)) << Case.Logged;
    EXPECT_FALSE(Bridge.Running());
    EXPECT_TRUE(Log.Contains(Case.Logged)) << Log.Text();
    std::string Command;
    // Draining and sending on a bridge that failed to enable must return without a frame sent.
    Bridge.DrainCommands(Command);  // a stopped bridge is never polled
    EXPECT_FALSE(Bridge.SendFrame(1, "{}"));
    Bridge.Disable();
    EXPECT_FALSE(Log.Contains("Disabled ZMQ")) << "a bridge that never ran is not closed";
  }
}

TEST(AiBridgeTest, ClosingAndReopeningFreesAndTakesTheEndpointsAgain) {
  TLogCapture Log;
  TAiBridge Bridge;
  ASSERT_TRUE(Bridge.Enable({.DataQueue = "tcp://127.0.0.1:*"}));
  const std::string Endpoint = Bridge.DataEndpoint();
  Bridge.Disable();
  // The second Disable does nothing: "Disabled ZMQ" is logged once.
  Bridge.Disable();
  EXPECT_EQ(Count(Log.Text(), "Disabled ZMQ"), 1u);
  EXPECT_EQ(Bridge.DataEndpoint(), "");
  // Binding the exact endpoint again succeeds only if the first Disable gave the port back.
  ASSERT_TRUE(Bridge.Enable({.DataQueue = Endpoint})) << "the port was given back";
  EXPECT_EQ(Bridge.DataEndpoint(), Endpoint);
}
