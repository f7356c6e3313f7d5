// The program as a user starts it: its command line, and where it writes, whatever the
// working directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>

#include "TestUtil.h"
#include "agent/AppPaths.h"

namespace {

using kva::test::ReadFileBytes;

// Holds one finished run: the exit code, or -1 when the program did not exit normally, and what it
// printed on each stream.
struct TRun {
  int Status = -1;
  std::string Out, Err;
};

// Runs the agent from AFolder with AArguments and AEnvironment ("NAME=value ..."), without a display.
TRun RunAgent(const std::string& AFolder, const std::string& AArguments, const std::string& AEnvironment = "",
         const std::string& AProgram = KVA_AGENT_EXECUTABLE) {
  // Standard output and error go to files in this folder, which are read back before the folder is
  // removed at the end of the call.
  kva::test::TTempDir Out;
  // The shell changes to AFolder first, so relative paths resolve there. env drops DISPLAY and
  // takes AEnvironment as its own arguments, so "-u NAME" entries unset more variables. Standard
  // input is /dev/null, so nothing waits for typing.
  const std::string Command = "cd '" + AFolder + "' && env -u DISPLAY " + AEnvironment + " '" + AProgram + "' " +
                              AArguments + " >'" + Out.File("out") + "' 2>'" + Out.File("err") + "' </dev/null";
  const int Status = std::system(Command.c_str());
  // WIFEXITED tells a normal exit from death by a signal, and the latter yields -1 here.
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, ReadFileBytes(Out.File("out")), ReadFileBytes(Out.File("err"))};
}

// Each switch gets an answer and ends the program: 0 for help and version, 2 for a usage error,
// with the message on standard error.
TEST(ProgramTest, HelpVersionAndWrongSwitchesAnswerWithoutAWindowOrALog) {
  struct TCase {
    const char* Arguments;
    int Status;
    const char* Out;  // in standard output
    const char* Err;  // in standard error
  };
  const TCase Cases[] = {
      {"--help", 0, "--local-track", ""},
      {"-d --help", 0, "--password-stdin", ""},
      {"--version", 0, "KVAAgent 3.0.0.0\n", ""},
      {"--no-such-switch", 2, "", "KVAAgent: unknown switch --no-such-switch\nusage: KVAAgent"},
      {"--email", 2, "", "KVAAgent: --email needs a value\nusage: KVAAgent"},
      {"-d --email", 2, "", "KVAAgent: --email needs a value"},
      {"--drive soon", 2, "", "--drive takes whole seconds, not \"soon\""},
      {"stray", 2, "", "unknown switch stray"},
  };
  // From a folder nobody may write, as a launcher starts it: nothing is written anywhere.
  kva::test::TTempDir Home;
  // Every case runs in /proc, where no file can be made, with HOME pointing at an empty folder, so
  // any attempt to write would show.
  for (const TCase& Case : Cases) {
    const TRun Result = RunAgent("/proc", Case.Arguments, "HOME=" + Home.Path().string());
    EXPECT_EQ(Result.Status, Case.Status) << Case.Arguments << "\n" << Result.Err;
    EXPECT_NE(Result.Out.find(Case.Out), std::string::npos) << Case.Arguments << "\n" << Result.Out;
    EXPECT_NE(Result.Err.find(Case.Err), std::string::npos) << Case.Arguments << "\n" << Result.Err;
    // A success must leave standard error empty, and a failure must leave standard output empty.
    EXPECT_EQ(Case.Status == 0 ? Result.Err : Result.Out, "") << Case.Arguments;
  }
  // HOME staying empty proves nothing was created under it either.
  EXPECT_TRUE(std::filesystem::is_empty(Home.Path())) << "no configuration, log or recording";
}

TEST(ProgramTest, ALogThatCannotBeWrittenEndsTheProgramWithAMessage) {
  // A copy outside the build tree with no configuration beside it is an installed program:
  // its log goes to $XDG_STATE_HOME, here a folder nobody may make.
  kva::test::TTempDir Dir;
  // The copy sits in a bin folder with no configuration beside it, so the agent treats itself as
  // installed.
  const auto Copy = Dir.Path() / "bin" / "KVAAgent";
  std::filesystem::create_directories(Copy.parent_path());
  std::filesystem::copy_file(KVA_AGENT_EXECUTABLE, Copy);
  for (const char* Console : {"", "-d"}) {
    // XDG_STATE_HOME lies under /proc, where the log folder cannot be made. With and without -d,
    // the run must end with status 1 and this message.
    const TRun Result = RunAgent(Dir.Path().string(), Console, "HOME=" + Dir.File("home") + " XDG_STATE_HOME=/proc/kva",
                            Copy.string());
    EXPECT_EQ(Result.Status, 1) << Console;
    EXPECT_NE(Result.Err.find("KVAAgent: cannot start the log: Cannot create folder \"/proc/kva\""), std::string::npos)
        << Console << ": " << Result.Err;
  }
}

// With the service variables unset, and a configuration that is missing or points at plain http on
// another machine, the agent ends with status 1 and a message.
TEST(ProgramTest, AnInstalledAgentWithoutASafeServiceSaysSoBeforeAnyConnection) {
  struct TCase {
    const char* Name;
    const char* Configuration;  // KVAAgent.cfg's text
    const char* Err;
  };
  const TCase Cases[] = {
      {"nothing configured", "",
       "no service configured: set \"queueHost\" and \"webApiKey\" in HOME/.config/kvaagent/KVAAgent.cfg (or "
       "KVA_QUEUE_HOST and KVA_WEB_API_KEY), or use --local-track\n"},
      {"plain http to another machine", R"({"queueHost": "http://192.0.2.7:8787", "webApiKey": "k"})",
       "queueHost \"http://192.0.2.7:8787\" uses plain http to another machine"},
  };
  for (const TCase& Case : Cases) {
    kva::test::TTempDir Dir;
    const auto Copy = Dir.Path() / "bin" / "KVAAgent";
    std::filesystem::create_directories(Copy.parent_path());
    std::filesystem::copy_file(KVA_AGENT_EXECUTABLE, Copy);
    const std::string Home = Dir.File("home");
    std::filesystem::create_directories(Home + "/.config/kvaagent");
    // An empty configuration text writes no file at all, so the first case has none.
    if (*Case.Configuration) kva::test::WriteFileBytes(Home + "/.config/kvaagent/KVAAgent.cfg", Case.Configuration);
    const TRun Result =
        RunAgent(Dir.Path().string(), "-d", "-u KVA_QUEUE_HOST -u KVA_WEB_API_KEY HOME=" + Home, Copy.string());
    EXPECT_EQ(Result.Status, 1) << Case.Name;
    std::string Expected = Case.Err;
    // The first "HOME" in the expected text is replaced by the real home path, since the message
    // names the full configuration path.
    if (const size_t At = Expected.find("HOME"); At != std::string::npos) Expected.replace(At, 4, Home);
    EXPECT_NE(Result.Err.find("KVAAgent: " + Expected), std::string::npos) << Case.Name << ": " << Result.Err;
  }
}

// Without a display the agent says so and ends, with or without its console; with one, a
// scripted drive's summary is all that reaches standard output (the media library's prints go
// to the log).
TEST(ProgramTest, NoDisplayEndsAtOnceAndADrivesSummaryIsAloneOnStandardOutput) {
  kva::test::TTempDir Dir;
  // WAYLAND_DISPLAY is unset here and RunAgent unsets DISPLAY, leaving no display. The service
  // comes from variables, so the run gets past the configuration check.
  const std::string Service = "-u WAYLAND_DISPLAY HOME=" + Dir.File("home") +
                              " KVA_QUEUE_HOST=http://127.0.0.1:9 KVA_WEB_API_KEY=ProgramTestKey";
  for (const char* Console : {"", "-d"}) {
    const auto Started = std::chrono::steady_clock::now();
    const TRun Result = RunAgent(Dir.Path().string(), Console, Service);
    EXPECT_EQ(Result.Status, 1) << Console;
    EXPECT_NE(Result.Err.find("KVAAgent: no display: neither DISPLAY (X11) nor WAYLAND_DISPLAY names one"),
              std::string::npos)
        << Console << ": " << Result.Err;
    // Ending within five seconds shows the missing display is found without a long wait.
    EXPECT_LT(std::chrono::steady_clock::now() - Started, std::chrono::seconds(5)) << Console;
  }

  const char* Display = std::getenv("DISPLAY");
  // The scripted drive needs an X11 display, so the rest is skipped when DISPLAY is unset or
  // empty.
  if (!Display || !*Display) GTEST_SKIP() << "the drive needs a display";
  // Built with the sanitizers, the program's own exit is not checked for leaks here: GLib's and
  // Mesa's are told from ours in the drive suite, which runs the same window in one process.
  const TRun Drive = RunAgent(Dir.Path().string(), "--local-track --drive 2",
                              "-u WAYLAND_DISPLAY HOME=" + Dir.File("home") + " DISPLAY=" + Display +
                                  " ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\"");
  // On a slow machine (the sanitizers' builds) the two seconds may show no picture: the summary
  // says so, and is still all there is on standard output.
  EXPECT_TRUE(Drive.Status == 0 || Drive.Out.starts_with("Drive on the local track: FAILED, ")) << Drive.Err;
  // Even a failed drive must print its summary, so the start of standard output is checked either
  // way.
  EXPECT_TRUE(Drive.Out.starts_with("Drive on the local track")) << Drive.Out;
  EXPECT_NE(Drive.Out.find("\n  frames shown:"), std::string::npos) << Drive.Out;
  // Neither of these texts may appear on standard output, since the media library's prints belong
  // in the log.
  EXPECT_EQ(Drive.Out.find("caps"), std::string::npos) << Drive.Out;
  EXPECT_EQ(Drive.Out.find("Data-channel"), std::string::npos) << Drive.Out;
}

// ChooseAppPaths is portable only when the executable's folder is writable and holds a
// configuration, or when it is a writable build tree. Portable keeps everything beside the
// executable; otherwise the XDG folders, or their defaults under Home, hold the configuration,
// recordings and log.
TEST(AppPathsTest, PortableBesideTheExecutableOtherwiseTheXdgFolders) {
  using kva::TAppPathsFacts;
  struct TCase {
    const char* Name;
    TAppPathsFacts Facts;
    bool Portable;
    const char *Config, *Recordings, *Logs;
  };
  // The base case is an executable under /usr/bin with only Home known.
  const TAppPathsFacts Installed{.ExecutablePath = "/usr/bin/KVAAgent", .Home = "/home/d"};
  // With copies the base case and lets a lambda change a few facts, so each case names only what
  // differs.
  const auto With = [&](auto AChange) {
    TAppPathsFacts Facts = Installed;
    AChange(Facts);
    return Facts;
  };
  const TCase Cases[] = {
      {"installed, XDG unset", Installed, false, "/home/d/.config/kvaagent/KVAAgent.cfg",
       "/home/d/.local/share/kvaagent/rec/", "/home/d/.local/state/kvaagent/log"},
      {"installed, XDG set",
       With([](TAppPathsFacts& F) {
         F.XdgConfigHome = "/x/config";
         F.XdgDataHome = "/x/data";
         F.XdgStateHome = "/x/state";
       }),
       false, "/x/config/kvaagent/KVAAgent.cfg", "/x/data/kvaagent/rec/", "/x/state/kvaagent/log"},
      {"XDG relative: as unset",
       With([](TAppPathsFacts& F) {
         // Relative values, even "./data" or "~/state", are ignored and the Home defaults are
         // used.
         F.XdgConfigHome = "config";
         F.XdgDataHome = "./data";
         F.XdgStateHome = "~/state";
       }),
       false, "/home/d/.config/kvaagent/KVAAgent.cfg", "/home/d/.local/share/kvaagent/rec/",
       "/home/d/.local/state/kvaagent/log"},
      {"a writable folder with a configuration: portable",
       With([](TAppPathsFacts& F) {
         // Portable puts the configuration and rec/ beside the executable and uses its folder
         // itself for the log.
         F.ExecutablePath = "/opt/kva/KVAAgent";
         F.ExecutableFolderWritable = true;
         F.ConfigurationBesideExecutable = true;
       }),
       true, "/opt/kva/KVAAgent.cfg", "/opt/kva/rec/", "/opt/kva"},
      {"a writable folder without one: installed",
       With([](TAppPathsFacts& F) {
         F.ExecutablePath = "/opt/kva/KVAAgent";
         F.ExecutableFolderWritable = true;
       }),
       false, "/home/d/.config/kvaagent/KVAAgent.cfg", "/home/d/.local/share/kvaagent/rec/",
       "/home/d/.local/state/kvaagent/log"},
      {"a configuration in a folder the user cannot write: installed",
       With([](TAppPathsFacts& F) { F.ConfigurationBesideExecutable = true; }), false,
       "/home/d/.config/kvaagent/KVAAgent.cfg", "/home/d/.local/share/kvaagent/rec/", "/home/d/.local/state/kvaagent/log"},
      {"the build tree",
       With([](TAppPathsFacts& F) {
         F.ExecutablePath = "/src/build/agent/KVAAgent";
         F.ExecutableFolderWritable = true;
         // The build tree is portable without a configuration beside it.
         F.InBuildTree = true;
       }),
       true, "/src/build/agent/KVAAgent.cfg", "/src/build/agent/rec/", "/src/build/agent"},
  };
  for (const TCase& Case : Cases) {
    const kva::TAppPaths Paths = kva::ChooseAppPaths(Case.Facts);
    EXPECT_EQ(Paths.Portable, Case.Portable) << Case.Name;
    EXPECT_EQ(Paths.ConfigFile, Case.Config) << Case.Name;
    EXPECT_EQ(Paths.RecordingFolder, Case.Recordings) << Case.Name;
    EXPECT_EQ(Paths.LogFolder, Case.Logs) << Case.Name;
  }
  // The local track's configuration sits beside the main one, with "-local-track" added before
  // ".cfg".
  EXPECT_EQ(kva::LocalTrackConfigFile("/home/d/.config/kvaagent/KVAAgent.cfg"),
            "/home/d/.config/kvaagent/KVAAgent-local-track.cfg");
}

}  // namespace
