/*
 * Turns the program's arguments into TProgramOptions, decides whether the console stays visible,
 * gives the usage text, and silences the console streams. ParseProgramOptions walks argv once,
 * pointing each switch at a flag or text field of the options, or handling the few switches that
 * read a password from a file or standard input or parse a number; anything else raises
 * TUsageError. The debug switch is recognised by IsDebugSwitch both here and in
 * ShouldHideDebugConsole, so the parser passes over it instead of rejecting it. HideConsoleOutput
 * works on file descriptors alone and does not depend on the parsed options.
 */
#include "CommandLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

namespace kva {

namespace {

// The first line of AStream, without its line end.
std::string FirstLine(std::istream& AStream) {
  std::string Line;
  std::getline(AStream, Line);
  // getline strips only the '\n'; a file with CRLF line ends would otherwise leave '\r' at the end
  // of the password. An empty stream gives an empty string.
  if (Line.ends_with('\r')) Line.pop_back();
  return Line;
}

bool IsDebugSwitch(const char* AArgument) {
  // Short-circuiting keeps every read within the string: "" stops at index 0 and "-" at index 1.
  // "-d" and "-D" match, while "-dx" fails the third test.
  return AArgument[0] == '-' && (AArgument[1] == 'd' || AArgument[1] == 'D') && AArgument[2] == '\0';
}

}  // namespace

bool ShouldHideDebugConsole(int argc, const char* const* argv) {
  bool HideDebugConsole = true;
  for (int I = 1; I < argc; ++I) {
    if (IsDebugSwitch(argv[I])) HideDebugConsole = false;
  }
  return HideDebugConsole;
}

std::string ProgramUsage() {
  return "usage: KVAAgent [-d] [switches]\n"
         "  -d                   show the log on standard error\n"
         "  --email E            sign in with this address at start\n"
         "  --password P         its password (a command line is visible to every user: prefer the next two)\n"
         "  --password-file F    the password is the first line of the file F\n"
         "  --password-stdin     the password is the first line of standard input\n"
         "  --track T            the track in its box\n"
         "  --car C              the car in its box\n"
         "  --rec-dir DIR        the recordings go to DIR\n"
         "  --config FILE        the configuration is FILE (made when missing), also with --local-track\n"
         "  --local-track        drive on a local track simulator started for this run, signed in to its demo account\n"
         "  --drive SECONDS      start a session, drive with scripted keys for this long, close the window\n"
         "  --screenshot FILE    with --drive: a picture of the window at its end\n"
         "  --ai                 with --drive: the AI program on the bridge drives\n"
         "  --figures            show the driver's overlay (F3) from the start\n"
         "  --stats-json FILE    write the drive's figures every second as JSON lines\n"
         "  --help               this text\n"
         "  --version            the program's version\n"
         "Files: an installed agent keeps its configuration in $XDG_CONFIG_HOME/kvaagent (~/.config),\n"
         "its recordings in $XDG_DATA_HOME/kvaagent/rec (~/.local/share) and its logs in\n"
         "$XDG_STATE_HOME/kvaagent/log (~/.local/state); a folder beside the executable that the user can\n"
         "write and that holds a configuration (or the build tree) keeps all three beside the executable.\n";
}

TProgramOptions ParseProgramOptions(int argc, const char* const* argv, std::istream& AStdin) {
  TProgramOptions Options;
  for (int I = 1; I < argc; ++I) {
    const std::string Argument = argv[I];
    const auto Value = [&]() -> std::string {
      if (I + 1 >= argc) throw TUsageError(Argument + " needs a value");
      return argv[++I];
    };
    // Both lookups run for every argument. Since the names differ, at most one comes out non-null;
    // "--drive", the two password-reading switches, "-d" and unknown switches leave both null.
    bool* Flag = Argument == "--help"          ? &Options.Help
                 : Argument == "--version"     ? &Options.Version
                 : Argument == "--local-track" ? &Options.LocalTrack
                 : Argument == "--ai"          ? &Options.AiDrives
                 : Argument == "--figures"     ? &Options.ShowFigures
                                               : nullptr;
    std::string* Text = Argument == "--email"        ? &Options.Email
                        : Argument == "--password"   ? &Options.Password
                        : Argument == "--track"      ? &Options.Track
                        : Argument == "--car"        ? &Options.Car
                        : Argument == "--rec-dir"    ? &Options.RecordingFolder
                        : Argument == "--config"     ? &Options.ConfigFile
                        : Argument == "--screenshot" ? &Options.Screenshot
                        : Argument == "--stats-json" ? &Options.StatsJson
                                                     : nullptr;
    // The debug switch matches neither table, so it has to be skipped here to avoid the
    // unknown-switch error.
    if (IsDebugSwitch(argv[I])) continue;
    if (Flag) {
      *Flag = true;
    } else if (Text) {
      *Text = Value();
    } else if (Argument == "--password-stdin") {
      // Takes no value. Every password switch overwrites Password, so the last one on the line
      // wins.
      Options.Password = FirstLine(AStdin);
    } else if (Argument == "--password-file") {
      const std::string File = Value();
      std::ifstream Stream(File);
      if (!Stream) throw TUsageError("cannot read the password file " + File);
      Options.Password = FirstLine(Stream);
    } else if (Argument == "--drive") {
      const std::string Seconds = Value();
      // from_chars accepts no leading '+' or space. "30" gives 30; "30s" leaves End short; "0" and
      // "-5" fail the < 1 test; a number past int's range reports result_out_of_range.
      const auto [End, Error] = std::from_chars(Seconds.data(), Seconds.data() + Seconds.size(), Options.DriveSeconds);
      if (Error != std::errc() || End != Seconds.data() + Seconds.size() || Options.DriveSeconds < 1) {
        throw TUsageError("--drive takes whole seconds, not \"" + Seconds + "\"");
      }
    } else {
      throw TUsageError("unknown switch " + Argument);
    }
  }
  return Options;
}

int HideConsoleOutput(bool AKeepStandardOutput) {
  // Copies standard error to the lowest free descriptor from 3 upward, with close-on-exec so
  // started processes do not inherit it. This happens before the dup2 calls below, so the copy
  // still reaches the real standard error. It is -1 when the copy fails.
  const int Kept = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int Null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // When /dev/null cannot be opened, both streams stay as they were, and the kept copy is still
  // returned.
  if (Null >= 0) {
    if (!AKeepStandardOutput) ::dup2(Null, STDOUT_FILENO);
    ::dup2(Null, STDERR_FILENO);
    ::close(Null);
  }
  return Kept;
}

}  // namespace kva
