// The program's switches: "-d" (any letter case) keeps the console output visible; "--figures"
// and "--stats-json" show and write the drive's figures; the others serve a drive on the local
// track without anybody at the keyboard (the run script's).
#pragma once

#include <iostream>
#include <string>

namespace kva {

struct TProgramOptions {
  // --email, and --password, --password-file F or --password-stdin (the first line of F or
  // standard input): sign in with these at start. A password on the command line is visible
  // to every user of the machine; the file (the owner's alone) and standard input are not.
  std::string Email, Password;
  std::string Track, Car;       // --track, --car: the boxes' texts
  int DriveSeconds = 0;         // --drive: start a session, drive this long with scripted keys, close
  std::string Screenshot;       // --screenshot: a picture of the window at the end of the drive
  bool AiDrives = false;        // --ai: in that drive, the AI program on the bridge drives
  bool ShowFigures = false;     // --figures: the driver's overlay shown from the start
  std::string StatsJson;        // --stats-json: every second's figures of a drive as JSON lines
};

// The options; anything else is ignored, as the program always did. Raises
// std::invalid_argument for an option without its value or a password that cannot be read.
TProgramOptions ParseProgramOptions(int argc, const char* const* argv, std::istream& AStdin = std::cin);

// lHideDebugConsole: true unless some argument equals "-d" under ASCII case folding.
bool ShouldHideDebugConsole(int argc, const char* const* argv);

// Makes what the program writes to its console invisible (standard output and standard
// error go to /dev/null); the streams stay open.
void HideConsoleOutput();

}  // namespace kva
