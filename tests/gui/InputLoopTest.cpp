// Every input leaves on its event: a key, a wheel's axis and an AI program's command each send
// the car a packet before the call that handled the event returns, with the loop idle (the
// event handled as it comes) or a redraw under way (the event waiting as the redraw runs).
// Not the timer's next pass, not the next picture: the event itself. A car without a picture
// is held (nothing the driver does moves it), so the video is on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <zmq.hpp>

#include "../input/VirtualDevices.h"
#include "TrackTest.h"
#include "Typing.h"

using namespace kva;
using namespace kva::test;
using namespace std::chrono_literals;

namespace {

// A command as an AI program publishes it.
std::string AiCommand(int64_t APacket, double ASteering) {
  return nlohmann::json{{"p", APacket}, {"c", 1}, {"g", 1}, {"s", ASteering}, {"t", 0.2}, {"b", 0}}.dump();
}

class InputLoopTest : public TrackTest {
protected:
  void SetUp() override {
    TrackTest::SetUp();
    if (IsSkipped()) return;
    StartLiveTrack();
    // The AI program's commands come from a port of its own, the agent's frames go to any free one.
    Programs.bind("tcp://127.0.0.1:*");
    // Keys move the steering at once.
    WriteFileBytes(Dir.File("KVAAgent.cfg"), nlohmann::json{{"keySteeringRampMs", 0},
                                                            {"zmqEnabled", true},
                                                            {"zmqDataQueue", "tcp://127.0.0.1:*"},
                                                            {"zmqControlsQueue", Programs.get(zmq::sockopt::last_endpoint)}}
                                                 .dump());
    TAgentOptions Options = WindowOptions();
    Options.Keyboard = nullptr;
    OpenWindow(std::move(Options));
    ASSERT_TRUE(PumpUntil([&] { return Form->ButtonNewSession->Enabled(); }));
    Form->ButtonNewSessionClick(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Form->ShownFrames() > 2 && TheCar()->State().CommandsApplied > 0; }, 30s))
        << DriveReport();
  }

  // The steering of the last packet sent to the car.
  double SentSteering() const {
    const auto Packet = nlohmann::json::parse(Form->CommandLoop().LastCommand(), nullptr, false);
    return Packet.is_object() && Packet["s"].is_number() ? Packet["s"].get<double>() : 0;
  }

  // Waits (without handling it) until an event of AType is in the window's queue.
  static bool Queued(uint32_t AType) {
    const auto Deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      SDL_PumpEvents();
      SDL_Event Event;
      if (SDL_PeepEvents(&Event, 1, SDL_PEEKEVENT, AType, AType) == 1) return true;
      if (std::chrono::steady_clock::now() > Deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  zmq::context_t Context;
  zmq::socket_t Programs{Context, zmq::socket_type::pub};
};

TEST_F(InputLoopTest, EveryInputLeavesOnItsEventAlsoDuringARedraw) {
  enum class TKind { Key, Wheel, Ai };
  const auto Named = [](TKind AKind) { return AKind == TKind::Key ? "a key" : AKind == TKind::Wheel ? "a wheel's axis" : "an AI command"; };
  int Sign = 1;
  int64_t AiPacket = 1000000;  // above the agent's numbers: the car sees the program's own
  for (const TKind Kind : {TKind::Key, TKind::Wheel, TKind::Ai}) {
    std::unique_ptr<TVirtualDevice> Wheel;
    if (Kind == TKind::Wheel) {
      Wheel = std::make_unique<TVirtualDevice>(TVirtualDevice::TDesc{.Name = "Thrustmaster T300RS", .Axes = 3});
      Wheel->SetAxis(1, 32767);  // the pedals up
      Wheel->SetAxis(2, 32767);
    }
    if (Kind == TKind::Ai) {
      Form->cbAI->SetIsChecked(true);
      // The program's subscription takes a moment to reach the bridge.
      ASSERT_TRUE(PumpUntil([&] {
        Programs.send(zmq::buffer(AiCommand(++AiPacket, 0)), zmq::send_flags::dontwait);
        const auto Sent = nlohmann::json::parse(Form->CommandLoop().LastCommand(), nullptr, false);
        return Sent.is_object() && Sent["p"].is_number() && Sent["p"].get<int64_t>() > 1000000;
      }, 10s));
    }
    PumpUntil([] { return false; }, 300ms);  // whatever the setup moved has been sent
    for (const bool DuringRedraw : {false, true}) {
      Sign = -Sign;
      std::this_thread::sleep_for(10ms);  // beyond the spacing of two input passes
      uint32_t Type = 0;
      switch (Kind) {
        case TKind::Key:
          PushKey(SDL_KEYUP, Sign > 0 ? SDL_SCANCODE_LEFT : SDL_SCANCODE_RIGHT, Form->WindowId());
          PushKey(SDL_KEYDOWN, Sign > 0 ? SDL_SCANCODE_RIGHT : SDL_SCANCODE_LEFT, Form->WindowId());
          Type = SDL_KEYDOWN;
          break;
        case TKind::Wheel:
          Wheel->SetAxis(0, static_cast<int16_t>(Sign * 20000));
          Type = SDL_JOYAXISMOTION;
          break;
        case TKind::Ai:
          Programs.send(zmq::buffer(AiCommand(++AiPacket, 0.5 * Sign)), zmq::send_flags::dontwait);
          Type = TApplication::InputWakeUpEvent();
          break;
      }
      ASSERT_TRUE(Queued(Type)) << Named(Kind);
      ASSERT_LT(SentSteering() * Sign, 0.1) << Named(Kind) << ": the car had it before the event";
      if (DuringRedraw) {
        Form->Redraw();
      } else {
        // The loop idle: the events waiting handled one by one, as the application does.
        SDL_Event Event;
        while (SDL_PeepEvents(&Event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) Form->HandleEvent(Event);
      }
      EXPECT_GT(SentSteering() * Sign, 0.1) << Named(Kind) << (DuringRedraw ? ", during a redraw" : ", the loop idle")
                                            << ": " << Form->CommandLoop().LastCommand();
    }
    if (Kind == TKind::Key) PushKey(SDL_KEYUP, Sign > 0 ? SDL_SCANCODE_RIGHT : SDL_SCANCODE_LEFT, Form->WindowId());
    if (Kind == TKind::Wheel) Wheel->SetAxis(0, 0);
    PumpUntil([] { return false; }, 100ms);
  }
}

}  // namespace
