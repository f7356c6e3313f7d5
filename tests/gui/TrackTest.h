// A fixture for whole drives in one process: the agent's window against the track simulator
// with cars that really drive; the test is skipped when there is no display.
#pragma once

#include <memory>
#include <sstream>

#include "GuiTest.h"
#include "TestUtil.h"
#include "agent/frmKvaAgent3.h"
#include "sim/TrackSimulator.h"

namespace kva::test {

constexpr const char* TrackApiKey = "TestWebApiKey0000000000000000000000000x";
constexpr const char* TrackCar = "molvik_i8_01";

class TrackTest : public GuiTest {
protected:
  void TearDown() override {
    Form.reset();
    Simulator.reset();
    GuiTest::TearDown();
  }

  // The simulator's options for live cars sending 320x240 at 30 fps, a car assigned at once, free
  // again a second after its driver left.
  static sim::TTrackSimulatorOptions LiveTrack() {
    using namespace std::chrono_literals;
    return {.ApiKey = TrackApiKey,
            .Queue = {.KeepAliveSeconds = 1, .AssignDelay = 0ms},
            .LiveCars = true,
            .Car = {.Width = 320, .Height = 240, .Framerate = 30}};
  }
  void StartLiveTrack(sim::TTrackSimulatorOptions AOptions = LiveTrack()) {
    Simulator = std::make_unique<sim::TTrackSimulator>(std::move(AOptions));
    Simulator->Start(0);
  }
  // The window's options against the running simulator, its configuration and recordings in the
  // test's folder, the test's keyboard: signed in at start, set for the track's car, unless
  // ASignIn is false.
  TAgentOptions WindowOptions(bool ASignIn = true) {
    TAgentOptions Options{Dir.File("KVAAgent.cfg"), Service(), &Keys, Dir.File("rec") + "/"};
    if (ASignIn) {
      Options.SignInEmail = sim::DemoEmail;
      Options.SignInPassword = sim::DemoPassword;
      Options.Track = "molvik";
      Options.Car = TrackCar;
    }
    return Options;
  }
  // The window, made with AOptions, the application's main form and shown.
  void OpenWindow(TAgentOptions AOptions) {
    Form = std::make_unique<TfrmKvaAgent3>(*Application, std::move(AOptions));
    Application->SetMainForm(Form.get());
    Form->Show();
  }
  // Where the running simulator serves the service.
  TKvaServiceSettings Service() const {
    const std::string Base = Simulator->BaseUrl();
    return TKvaServiceSettings::AllAt(Base, TrackApiKey);
  }

  std::shared_ptr<sim::TLiveCar> TheCar() const { return Simulator->LiveCar(TrackCar); }

  // A drive seen from both ends, for the message of a wait that ran out: the status text (with
  // the session's states), whether the car's video reached the agent, and how far the car got.
  std::string DriveReport() const {
    std::ostringstream Report;
    Report << "status \"" << Form->Label1->Text() << "\", pictures decoded " << Form->Drive().FrameCounter();
    if (const auto Link = Form->Drive().LinkStats()) {
      Report << ", video packets " << Link->PacketsReceived << " (" << Link->BytesReceived << " bytes), pair \""
             << Link->CandidatePair << "\"";
    }
    if (const auto Car = TheCar()) {
      const sim::TCarSessionTimes Times = Car->SessionTimes();
      const auto Reached = [](std::chrono::steady_clock::time_point AAt) { return AAt != std::chrono::steady_clock::time_point{}; };
      Report << "; the car: negotiated " << Reached(Times.Negotiated) << ", ICE connected "
             << Reached(Times.Connection.IceConnected) << ", connected " << Reached(Times.Connection.Connected)
             << ", commands applied " << Car->State().CommandsApplied << ", key frames asked for "
             << Car->KeyFrameRequests();
    }
    return Report.str();
  }

  TTempDir Dir;
  TKeyboardState Keys;
  std::unique_ptr<sim::TTrackSimulator> Simulator;
  std::unique_ptr<TfrmKvaAgent3> Form;
};

}  // namespace kva::test
