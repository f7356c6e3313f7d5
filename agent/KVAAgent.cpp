// Program entry of KVAAgent.
//
//   KVAAgent [-d] [--email E --password P] [--track T] [--car C] [--drive SECONDS] [--screenshot FILE]
//
// --drive runs a drive with scripted keys and closes the window after it (the run script's,
// on a machine without a display). KVA_SCREENSHOT=<file.png> in the environment saves a
// picture of the window about two seconds after it opens.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "agent/CommandLine.h"
#include "agent/ScriptedDrive.h"
#include "agent/frmKvaAgent3.h"
#include "infra/LoggingThread.h"
#include "platform/MainThread.h"
#include "platform/WorkerPool.h"

namespace {

void ScheduleScreenshot(kva::TfrmKvaAgent3& AForm) {
  const char* FileName = std::getenv("KVA_SCREENSHOT");
  if (!FileName || !*FileName) return;
  kva::MainThread().QueueDelayed(&AForm, 2000, [&AForm, Path = std::string(FileName)] {
    if (!AForm.SaveScreenshot(Path)) kva::Log("KVAAgent", "Cannot save the screenshot " + Path);
  });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kva;
  try {
    StartupLog();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "KVAAgent: cannot start the log: %s\n", E.what());
    return 1;
  }
  // A file size limit makes a write fail (the recording stops, whole) instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  const bool lHideDebugConsole = ShouldHideDebugConsole(argc, argv);
  if (lHideDebugConsole) {
    HideConsoleOutput();
  } else {
    LoggingThread().SetMirrorToStdErr(true);
  }

  // Errors that escape queued calls and background tasks go to the log.
  MainThread().SetOnError([](const char* AMessage) { Log("MainThread", AMessage); });
  WorkerPool().SetOnError([](const char* AMessage) { Log("WorkerPool", AMessage); });

  int ExitCode = 0;
  try {
    const TProgramOptions Program = ParseProgramOptions(argc, argv);
    TApplication Application;
    TKeyboardState ScriptedKeys;
    TAgentOptions Options;
    Options.SignInEmail = Program.Email;
    Options.SignInPassword = Program.Password;
    Options.Track = Program.Track;
    Options.Car = Program.Car;
    Options.StatsJsonFile = Program.StatsJson;
    Options.ShowFigures = Program.ShowFigures;
    if (Program.DriveSeconds > 0) Options.Keyboard = &ScriptedKeys;
    TfrmKvaAgent3 MainForm(Application, std::move(Options));
    std::unique_ptr<TScriptedDrive> Drive;
    if (Program.DriveSeconds > 0) {
      Drive = std::make_unique<TScriptedDrive>(MainForm, ScriptedKeys, Program.DriveSeconds, Program.Screenshot,
                                               Program.AiDrives);
      Drive->Start();
    } else {
      ScheduleScreenshot(MainForm);
    }
    Application.Run(MainForm);
    if (Drive) ExitCode = Drive->ExitCode();
  } catch (const std::exception& E) {
    Log("KVAAgent", std::string("Fatal: ") + E.what());
    std::fprintf(stderr, "KVAAgent: %s\n", E.what());
    ExitCode = 1;
  }
  FreeLoggingThread();
  return ExitCode;
}
