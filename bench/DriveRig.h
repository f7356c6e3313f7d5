// What the drive benchmarks share: the agent's window against the simulator's live car in one
// process, and a reader of the frame number and packet the car draws into its pictures.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/frmKvaAgent3.h"
#include "platform/GL.h"
#include "sim/PictureCode.h"
#include "sim/TrackSimulator.h"

namespace kva::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* ApiKey = "BenchKey000000000000000000000000000000x";
constexpr const char* CarId = "molvik_i8_01";

inline double Ms(Clock::duration ADuration) { return std::chrono::duration<double, std::milli>(ADuration).count(); }

// The height of the agent's strip in its window of AWidth x AHeight, at the window's scale: the
// picture is drawn below it.
inline float AgentStripHeight(int AWidth, int AHeight) {
  return TfrmKvaAgent3::StripHeight * TForm3D::UiScaleFor(AWidth, AHeight, TfrmKvaAgent3::DesignClientWidth,
                                                           TfrmKvaAgent3::DesignClientHeight);
}

// Reads the car's picture code from the back buffer of each redraw, after the video is drawn
// and before the swap: only the rows of the code's two bands.
class TCodeReader : public IOverlay {
public:
  explicit TCodeReader(TfrmKvaAgent3& AForm) : FForm(AForm) {}
  void DrawOverlay(const TDrawContext&) override {
    FCode.reset();
    const int Width = FForm.ClientWidth(), Height = FForm.ClientHeight();
    TVideoFit Fit;
    const TPictureSize Size = FForm.LastShownFrame().Picture;
    if (!FitVideo(static_cast<float>(Size.Width), static_cast<float>(Size.Height), Width, Height,
                  TfrmKvaAgent3::StripHeight, Fit)) {
      return;
    }
    const TRectF& Picture = Fit.Destination;
    const int Top = static_cast<int>(Picture.Top), Rows = static_cast<int>(Picture.Height() / 12) + 2;
    FRows.resize(static_cast<size_t>(Width) * Rows * 4);
    glReadPixels(0, Height - Top - Rows, Width, Rows, GL_RGBA, GL_UNSIGNED_BYTE, FRows.data());
    // GL's rows go upwards; the reader's go down.
    std::vector<uint8_t> Flipped(FRows.size());
    for (int Row = 0; Row < Rows; ++Row) {
      std::copy_n(&FRows[static_cast<size_t>(Rows - 1 - Row) * Width * 4], Width * 4, &Flipped[static_cast<size_t>(Row) * Width * 4]);
    }
    FCode = sim::ReadPictureCode(Flipped.data(), Width * 4, Picture.Left, Picture.Top - Top, Picture.Width(),
                                 Picture.Height());
  }
  const std::optional<sim::TPictureCode>& Code() const { return FCode; }

private:
  TfrmKvaAgent3& FForm;
  std::vector<uint8_t> FRows;
  std::optional<sim::TPictureCode> FCode;
};

struct TDriveRigOptions {
  bool AssignAtOnce = true;  // false: Assign does it
  int KeepAliveSeconds = 1;  // a queue entry lives two periods without a keep-alive
  int Framerate = 30;
  // The configuration the agent starts with, written to its file (none: the file as it is).
  nlohmann::json Config;
  // The window's own keyboard (keys from its event queue, as XTest sends them) instead of Keys.
  bool WindowKeys = false;
};

// The agent's window signed in to the simulator, whose live car sends 1280x720.
struct TDriveRig {
  TApplication Application;
  sim::TTrackSimulator Simulator;
  TKeyboardState Keys;
  std::unique_ptr<TfrmKvaAgent3> Form;

  explicit TDriveRig(const TDriveRigOptions& AOptions = {})
      : Simulator({.ApiKey = ApiKey,
                   .Queue = {.KeepAliveSeconds = AOptions.KeepAliveSeconds,
                             .AssignDelay = AOptions.AssignAtOnce ? 0ms : -1ms},
                   .LiveCars = true,
                   .Car = {.Width = 1280, .Height = 720, .Framerate = AOptions.Framerate}}) {
    Simulator.Start(0);
    const std::string Base = Simulator.BaseUrl();
    constexpr const char* ConfigFile = "/tmp/kva_drive_bench.cfg";
    if (!AOptions.Config.is_null()) std::ofstream(ConfigFile, std::ios::trunc) << AOptions.Config.dump();
    Form = std::make_unique<TfrmKvaAgent3>(
        Application, TAgentOptions{ConfigFile, TKvaServiceSettings::AllAt(Base, ApiKey),
                                   AOptions.WindowKeys ? nullptr : &Keys, "/tmp/kva_drive_bench_rec/", sim::DemoEmail,
                                   sim::DemoPassword, "molvik", CarId});
    Application.SetMainForm(Form.get());
    Form->Show();
  }
  std::shared_ptr<sim::TLiveCar> Car() const { return Simulator.LiveCar(CarId); }
  // The one entry of the queue (the agent's), or empty.
  std::string Entry() {
    const auto Entries = Simulator.Queue().EntryIds();
    return Entries.size() == 1 ? Entries.front() : std::string();
  }
  void Inject(const char* AFault) {
    if (const std::string Error = Simulator.InjectFault(nlohmann::json::parse(AFault)); !Error.empty()) {
      throw std::runtime_error(Error);
    }
  }
  bool PumpUntil(const std::function<bool()>& APredicate, std::chrono::milliseconds ATimeout = 30s) {
    const auto Deadline = Clock::now() + ATimeout;
    while (!APredicate()) {
      if (Clock::now() > Deadline) return false;
      Application.HandleMessage();
    }
    return true;
  }
};

}  // namespace kva::bench
