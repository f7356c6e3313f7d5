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

  // The simulator with live cars sending 320x240 at 30 fps, a car assigned at once, free again a
  // second after its driver left.
  void StartLiveTrack() {
    using namespace std::chrono_literals;
    Simulator = std::make_unique<sim::TTrackSimulator>(
        sim::TTrackSimulatorOptions{.ApiKey = TrackApiKey,
                                    .Queue = {.KeepAliveSeconds = 1, .AssignDelay = 0ms},
                                    .LiveCars = true,
                                    .Car = {.Width = 320, .Height = 240, .Framerate = 30}});
    Simulator->Start(0);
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
