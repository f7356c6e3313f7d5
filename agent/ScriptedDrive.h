// A drive without anybody at the keyboard, for the run script on a machine without a display:
// once signed in it presses "New Session", and from the car's first picture on drives for a
// while, with scripted keys (drive, full throttle) or by ticking "ZMQ" and "AI" so that the AI
// program on the bridge drives; then it saves a picture of the window, prints a summary of the
// drive and closes the window.
//
// Threads: UI thread; it steps from the main thread's delayed calls.
#pragma once

#include <chrono>
#include <string>

#include "agent/frmKvaAgent3.h"
#include "platform/Keyboard.h"

namespace kva {

class TScriptedDrive {
public:
  // AKeys must be the keyboard the window reads.
  TScriptedDrive(TfrmKvaAgent3& AForm, TKeyboardState& AKeys, int ASeconds, std::string AScreenshot,
                 bool AAiDrives = false);
  ~TScriptedDrive();

  void Start();
  // 0 when the car's picture was shown, the car took commands and the drive was recorded.
  int ExitCode() const { return FExitCode; }

private:
  enum class TPhase { SigningIn, Queued, Driving };
  void Step();
  void Finish(const std::string& AProblem);

  TfrmKvaAgent3& FForm;
  TKeyboardState& FKeys;
  const std::chrono::seconds FDriveTime;
  const std::string FScreenshot;
  const bool FAiDrives;
  TPhase FPhase = TPhase::SigningIn;
  std::chrono::steady_clock::time_point FStarted, FDriving;
  int FExitCode = 1;
};

}  // namespace kva
