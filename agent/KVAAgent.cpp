// Program entry of KVAAgent: the command line (ProgramUsage), the folders of its files
// (AppPaths.h), the log, and the window. --help and --version answer without a window or a
// log; a command line the program does not understand is said on standard error with the
// usage, exit status 2; what stops the program at start is said on standard error, with or
// without "-d", exit status 1 (no display among it): also where the service lives (the configuration, then the
// KVA_* variables) when it is not set or not safe to use. KVA_SCREENSHOT=<file.png> in the environment saves a picture
// of the window about two seconds after it opens.
#include <SDL2/SDL_hints.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "agent/AppPaths.h"
#include "agent/CommandLine.h"
#include "agent/KvaAgentConfig.h"
#include "agent/LocalTrack.h"
#include "agent/ScriptedDrive.h"
#include "agent/frmKvaAgent3.h"
#include "infra/LoggingThread.h"
#include "infra/Win.Utils.h"
#include "platform/MainThread.h"
#include "platform/WorkerPool.h"
#include "rtc/MediaPrints.h"

namespace {

void ScheduleScreenshot(kva::TfrmKvaAgent3& AForm) {
  const char* FileName = std::getenv("KVA_SCREENSHOT");
  if (!FileName || !*FileName) return;
  kva::MainThread().QueueDelayed(&AForm, 2000, [&AForm, Path = std::string(FileName)] {
    if (!AForm.SaveScreenshot(Path)) kva::Log("KVAAgent", "Cannot save the screenshot " + Path);
  });
}

std::string VersionText() {
  int Major = 0, Minor = 0, Release = 0, Build = 0;
  if (!kva::GetModuleVersion(0, Major, Minor, Release, Build)) return "";
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Release) + "." +
         std::to_string(Build);
}

// Says why the program cannot go on, where the user sees it whatever the console shows.
void SayAtStart(int AStdErr, const std::string& AText) {
  const std::string Line = "KVAAgent: " + AText + "\n";
  if (AStdErr >= 0 && ::write(AStdErr, Line.data(), Line.size()) < 0) return;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kva;
  // A file size limit makes a write fail (the recording stops, whole) instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  TProgramOptions Program;
  try {
    Program = ParseProgramOptions(argc, argv);
  } catch (const TUsageError& E) {
    std::fprintf(stderr, "KVAAgent: %s\n%s", E.what(), ProgramUsage().c_str());
    return 2;
  }
  if (Program.Help) {
    std::fputs(ProgramUsage().c_str(), stdout);
    return 0;
  }
  if (Program.Version) {
    std::printf("KVAAgent %s\n", VersionText().c_str());
    return 0;
  }

  const TAppPaths Paths = ChooseAppPaths(ThisProcessForAppPaths());
  try {
    StartupLog(Paths.LogFolder);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "KVAAgent: cannot start the log: %s\n", E.what());
    return 1;
  }
  const std::string ConfigFile = Program.ConfigFile.empty() ? Paths.ConfigFile : Program.ConfigFile;
  Log("KVAAgent", "Configuration: " + ConfigFile);
  Log("KVAAgent", "Recordings: " + (Program.RecordingFolder.empty() ? Paths.RecordingFolder : Program.RecordingFolder));
  Log("KVAAgent", "Logs: " + Paths.LogFolder);
  int StdErr = STDERR_FILENO;
  // Standard output carries what the user asked for (a drive's summary), never the media
  // library's prints: those go to the log (and with it to standard error with -d).
  RouteMediaPrintsToLog();
  if (ShouldHideDebugConsole(argc, argv)) {
    StdErr = HideConsoleOutput(Program.DriveSeconds > 0);
  } else {
    LoggingThread().SetMirrorToStdErr(true);
  }

  // Errors that escape queued calls and background tasks go to the log.
  MainThread().SetOnError([](const char* AMessage) { Log("MainThread", AMessage); });
  WorkerPool().SetOnError([](const char* AMessage) { Log("WorkerPool", AMessage); });

  int ExitCode = 0;
  try {
    TAgentOptions Options;
    Options.ConfigFileName = ConfigFile;
    Options.RecordingFolder = Program.RecordingFolder;
    Options.DefaultRecordingFolder = Paths.RecordingFolder;
    Options.SignInEmail = Program.Email;
    Options.SignInPassword = Program.Password;
    Options.Track = Program.Track;
    Options.Car = Program.Car;
    Options.StatsJsonFile = Program.StatsJson;
    Options.ShowFigures = Program.ShowFigures;
    std::unique_ptr<TLocalTrack> LocalTrack;
    if (Program.LocalTrack) {
      LocalTrack = std::make_unique<TLocalTrack>();
      Log("KVAAgent", "Local track at " + LocalTrack->Service().QueueHost);
      Options.Service = LocalTrack->Service();
      // Its own configuration, unless one was given: the local track's sign-in must not replace
      // the service's.
      if (Program.ConfigFile.empty()) Options.ConfigFileName = LocalTrackConfigFile(Paths.ConfigFile);
      if (Options.SignInEmail.empty()) {
        Options.SignInEmail = LocalTrack->Email();
        Options.SignInPassword = LocalTrack->Password();
      }
      if (Options.Track.empty()) Options.Track = LocalTrack->Track();
      if (Options.Car.empty()) Options.Car = LocalTrack->Car();
    } else {
      TKvaAgentConfig Config(ConfigFile);
      Config.LoadFromFile("");
      Options.Service = TKvaServiceSettings::Resolve(Config.Service(), [](const char* AName) {
        const char* Value = std::getenv(AName);
        return Value ? std::optional<std::string>(Value) : std::nullopt;
      });
      if (const std::string Problem = Options.Service.Problem(ConfigFile); !Problem.empty()) {
        throw std::runtime_error(Problem);
      }
    }
    // The window's class, as the desktop entries name it.
    SDL_SetHint("SDL_VIDEO_X11_WMCLASS", "KVAAgent");
    SDL_SetHint("SDL_VIDEO_WAYLAND_WMCLASS", "KVAAgent");
    TApplication Application;
    TKeyboardState ScriptedKeys;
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
    SayAtStart(StdErr, E.what());
    ExitCode = 1;
  }
  FreeLoggingThread();
  return ExitCode;
}
