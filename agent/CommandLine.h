// The program's command line. "-d" (any letter case) keeps the console output visible; the
// other switches sign in, fill the boxes, choose where recordings go, start a local track,
// show and write the drive's figures, or serve a drive without anybody at the keyboard (the
// run script's). --help and --version answer and end; a switch the program does not know is
// an error.
#pragma once

#include <iostream>
#include <stdexcept>
#include <string>

namespace kva {

struct TProgramOptions {
  bool Help = false, Version = false;
  // --email, and --password, --password-file F or --password-stdin (the first line of F or
  // standard input): sign in with these at start. A password on the command line is visible
  // to every user of the machine; the file (the owner's alone) and standard input are not.
  std::string Email, Password;
  std::string Track, Car;       // --track, --car: the boxes' texts
  std::string RecordingFolder;  // --rec-dir: where recordings go
  std::string ConfigFile;       // --config: the configuration file of this run instead of the usual one
  bool LocalTrack = false;      // --local-track: drive on a local track simulator started for this run
  int DriveSeconds = 0;         // --drive: start a session, drive this long with scripted keys, close
  std::string Screenshot;       // --screenshot: a picture of the window at the end of the drive
  bool AiDrives = false;        // --ai: in that drive, the AI program on the bridge drives
  bool ShowFigures = false;     // --figures: the driver's overlay shown from the start
  std::string StatsJson;        // --stats-json: every second's figures of a drive as JSON lines
};

// A command line the program does not understand; what() says why.
class TUsageError : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

// The options. Raises TUsageError for a switch it does not know, a switch without its value,
// a bad number, or a password that cannot be read.
TProgramOptions ParseProgramOptions(int argc, const char* const* argv, std::istream& AStdin = std::cin);

// Every switch, a line each, and where the files go.
std::string ProgramUsage();

// lHideDebugConsole: true unless some argument equals "-d" under ASCII case folding.
bool ShouldHideDebugConsole(int argc, const char* const* argv);

// Makes what the program writes to its console invisible (standard error, and standard
// output unless AKeepStandardOutput, go to /dev/null); the streams stay open. Answers a
// descriptor of the standard error it had, for errors that must be seen all the same (-1 when
// none could be kept).
int HideConsoleOutput(bool AKeepStandardOutput);

}  // namespace kva
