// A fixture for whole drives in one process: the agent's window against the track simulator
// with cars that really drive; the test is skipped when there is no display.
#pragma once

#include <memory>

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

  std::shared_ptr<sim::TLiveCar> TheCar() const { return Simulator->LiveCar(TrackCar); }

  TTempDir Dir;
  TKeyboardState Keys;
  std::unique_ptr<sim::TTrackSimulator> Simulator;
  std::unique_ptr<TfrmKvaAgent3> Form;
};

}  // namespace kva::test
