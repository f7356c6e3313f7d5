#include "CommandLine.h"

#include <fcntl.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace kva {

bool ShouldHideDebugConsole(int argc, const char* const* argv) {
  bool HideDebugConsole = true;
  for (int I = 1; I < argc; ++I) {
    const char* Argument = argv[I];
    if (Argument[0] == '-' && (Argument[1] == 'd' || Argument[1] == 'D') && Argument[2] == '\0') {
      HideDebugConsole = false;
    }
  }
  return HideDebugConsole;
}

namespace {

// The first line of AStream, without its line end.
std::string FirstLine(std::istream& AStream) {
  std::string Line;
  std::getline(AStream, Line);
  if (Line.ends_with('\r')) Line.pop_back();
  return Line;
}

}  // namespace

TProgramOptions ParseProgramOptions(int argc, const char* const* argv, std::istream& AStdin) {
  TProgramOptions Options;
  for (int I = 1; I < argc; ++I) {
    const std::string Argument = argv[I];
    if (Argument == "--ai" || Argument == "--figures") {
      (Argument == "--ai" ? Options.AiDrives : Options.ShowFigures) = true;
      continue;
    }
    if (Argument == "--password-stdin") {
      Options.Password = FirstLine(AStdin);
      continue;
    }
    if (Argument == "--password-file") {
      if (I + 1 >= argc) throw std::invalid_argument(Argument + " needs a value");
      std::ifstream File(argv[++I]);
      if (!File) throw std::invalid_argument(std::string("cannot read the password file ") + argv[I]);
      Options.Password = FirstLine(File);
      continue;
    }
    std::string* Text = Argument == "--email"      ? &Options.Email
                        : Argument == "--password" ? &Options.Password
                        : Argument == "--track"    ? &Options.Track
                        : Argument == "--car"      ? &Options.Car
                        : Argument == "--screenshot" ? &Options.Screenshot
                        : Argument == "--stats-json" ? &Options.StatsJson
                                                     : nullptr;
    if (!Text && Argument != "--drive") continue;
    if (I + 1 >= argc) throw std::invalid_argument(Argument + " needs a value");
    const std::string Value = argv[++I];
    if (Text) {
      *Text = Value;
    } else {
      Options.DriveSeconds = std::max(1, std::atoi(Value.c_str()));
    }
  }
  return Options;
}

void HideConsoleOutput() {
  const int Null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (Null < 0) return;
  ::dup2(Null, STDOUT_FILENO);
  ::dup2(Null, STDERR_FILENO);
  ::close(Null);
}

}  // namespace kva
