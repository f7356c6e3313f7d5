/*
 * A drive that steps itself about every 100 ms through the main thread's delayed calls: it waits
 * for the sign-in and an enabled "New Session" button, then for the first shown frame, then drives
 * for FDriveTime with held keys or by ticking "ZMQ" and "AI". Finish gathers telemetry, frame
 * counts and the recording files into a summary, sets the exit code and closes the form. Stepping
 * ends only when a pass calls Finish instead of queueing the next one. The destructor hands this
 * to Withdraw, the same key the delayed steps are queued under.
 */
#include "ScriptedDrive.h"

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "infra/JsonText.h"
#include "infra/LoggingThread.h"
#include "platform/MainThread.h"

namespace kva {

namespace {

using TClock = std::chrono::steady_clock;
// Longest wait for the sign-in, the queue and the first picture.
constexpr std::chrono::seconds SetUpLimit{60};

// The error_code overload of file_size does not throw; any error reads as " (missing)", otherwise
// the size is given, e.g. "x.json (1234 bytes)".
std::string FileSummary(const std::string& AFileName) {
  std::error_code Error;
  const auto Size = std::filesystem::file_size(AFileName, Error);
  return AFileName + (Error ? " (missing)" : " (" + std::to_string(Size) + " bytes)");
}

}  // namespace

TScriptedDrive::TScriptedDrive(TfrmKvaAgent3& AForm, TKeyboardState& AKeys, int ASeconds, std::string AScreenshot,
                               bool AAiDrives)
    : FForm(AForm), FKeys(AKeys), FDriveTime(ASeconds), FScreenshot(std::move(AScreenshot)), FAiDrives(AAiDrives) {}

TScriptedDrive::~TScriptedDrive() { MainThread().Withdraw(this); }

void TScriptedDrive::Start() {
  // FStarted is where the 60 s set-up limit is measured from, for the sign-in and the queue
  // together.
  FStarted = TClock::now();
  MainThread().QueueDelayed(this, 100, [this] { Step(); });
}

void TScriptedDrive::Step() {
  const auto Now = TClock::now();
  switch (FPhase) {
    case TPhase::SigningIn:
      // The phase moves on right after the click, so "New Session" is pressed once only.
      if (FForm.SignalingManager().ConnectionState() == TKvaConnectionState::CONNECTED &&
          FForm.ButtonNewSession->Enabled()) {
        FForm.ButtonNewSessionClick(FForm.ButtonNewSession);
        FPhase = TPhase::Queued;
      }
      break;
    case TPhase::Queued:
      // FDriving starts the drive's clock at the first shown picture, not at the click.
      if (FForm.ShownFrames() > 0) {
        FPhase = TPhase::Driving;
        FDriving = Now;
        if (FAiDrives) {
          FForm.cbZMQ->SetIsChecked(true);
          FForm.cbAI->SetIsChecked(true);
        }
      }
      break;
    case TPhase::Driving: {
      if (FAiDrives) {
        // With the AI driving, the keys are left alone; the pass only waits out the drive time.
        if (Now - FDriving >= FDriveTime) return Finish("");
        break;
      }
      // Into drive (W, once) and full throttle down the straight the local track starts with
      // (the keys steer at full lock: no script keeps a car on a bend).
      FKeys.Set(TKey::W, Now - FDriving < std::chrono::milliseconds(150));
      FKeys.Set(TKey::Up, true);
      if (Now - FDriving >= FDriveTime) return Finish("");
      break;
    }
  }
  // The limit is skipped once driving; a timeout while queued reports "no picture from the car".
  if (FPhase != TPhase::Driving && Now - FStarted > SetUpLimit) {
    return Finish(FPhase == TPhase::SigningIn ? "not signed in" : "no picture from the car");
  }
  MainThread().QueueDelayed(this, 100, [this] { Step(); });
}

void TScriptedDrive::Finish(const std::string& AProblem) {
  // Up is let go so that the key state does not keep the throttle down after the drive.
  FKeys.Set(TKey::Up, false);
  if (!FScreenshot.empty() && !FForm.SaveScreenshot(FScreenshot)) Log("KVAAgent", "Cannot save the screenshot " + FScreenshot);
  const std::string Telemetry = FForm.Drive().DataChannelString();
  const nlohmann::json Car = ParseJsonText(Telemetry);
  // "applied" is read only from a JSON object; otherwise, or when absent, it counts as 0.
  const int64_t Applied = Car.is_object() ? Car.value("applied", int64_t{0}) : 0;
  const std::string Base = FForm.Drive().RecordingBaseName();
  const std::string& RecordingProblem = FForm.Drive().RecordingProblem();
  // The first line says whether the drive did what the exit status says it did.
  std::string Problem = AProblem;
  if (Problem.empty() && FForm.ShownFrames() == 0) Problem = "no picture shown";
  if (Problem.empty() && Applied == 0) Problem = "the car reported no command taken";
  if (Problem.empty() && !RecordingProblem.empty()) Problem = "the drive was not recorded whole";
  std::string Summary = "Drive on the local track" + (Problem.empty() ? std::string() : ": FAILED, " + Problem) + "\n";
  Summary += "  frames shown:          " + std::to_string(FForm.ShownFrames()) + " (" +
             std::to_string(FForm.Drive().FrameCounter()) + " decoded)\n";
  Summary += "  commands the car took: " + std::to_string(Applied) + " (last sent: " +
             FForm.CommandLoop().LastCommand() + ")\n";
  Summary += "  last telemetry:        " + (Telemetry.empty() ? std::string("none") : Telemetry) + "\n";
  if (!Base.empty()) {
    Summary += "  recording:             " + FileSummary(Base + ".json") + "\n";
    Summary += "                         " + FileSummary(Base + ".h264") + "\n";
  }
  if (!RecordingProblem.empty()) Summary += "  RECORDING FAILED:      " + RecordingProblem + "\n";
  if (!FScreenshot.empty()) Summary += "  window:                " + FScreenshot + "\n";
  Log("KVAAgent", Summary);
  // Also printed to stdout and flushed, so the run script sees it before the window closes.
  std::fputs(Summary.c_str(), stdout);
  std::fflush(stdout);
  FExitCode = Problem.empty() ? 0 : 1;
  FForm.Close();
}

}  // namespace kva
