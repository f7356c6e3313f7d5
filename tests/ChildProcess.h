// A program run beside a test or a benchmark, stopped with it (SIGTERM) unless stopped first.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kva::test {

// Descriptors the child gets as its standard input, output and error; -1: this process's own.
struct TChildStreams {
  int Input = -1, Output = -1, Errors = -1;
};

class TChildProcess {
public:
  // AArguments[0] is the program's path. The child gets this process's environment with
  // AEnvironment's "NAME=value" entries added (replacing variables of the same names), runs in
  // AFolder when one is given, and has AStreams as its standard streams.
  explicit TChildProcess(std::vector<std::string> AArguments, std::vector<std::string> AEnvironment = {},
                         const std::string& AFolder = "", TChildStreams AStreams = {}) {
    const size_t Given = AEnvironment.size();
    for (char** Variable = environ; *Variable; ++Variable) {
      const std::string_view Inherited(*Variable);
      const std::string_view Name = Inherited.substr(0, Inherited.find('='));
      bool Replaced = false;
      for (size_t I = 0; I < Given; ++I) Replaced |= AEnvironment[I].starts_with(std::string(Name) + "=");
      if (!Replaced) AEnvironment.emplace_back(Inherited);
    }
    const auto Pointers = [](std::vector<std::string>& AStrings) {
      std::vector<char*> Result;
      for (std::string& Text : AStrings) Result.push_back(Text.data());
      Result.push_back(nullptr);
      return Result;
    };
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    if (!AFolder.empty()) posix_spawn_file_actions_addchdir_np(&Actions, AFolder.c_str());
    const int Streams[3] = {AStreams.Input, AStreams.Output, AStreams.Errors};
    for (int Stream = 0; Stream < 3; ++Stream) {
      if (Streams[Stream] >= 0) posix_spawn_file_actions_adddup2(&Actions, Streams[Stream], Stream);
    }
    if (posix_spawn(&FPid, AArguments[0].c_str(), &Actions, nullptr, Pointers(AArguments).data(),
                    Pointers(AEnvironment).data()) != 0) {
      FPid = -1;
    }
    posix_spawn_file_actions_destroy(&Actions);
  }
  ~TChildProcess() { Stop(SIGTERM); }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  bool Started() const { return FPid > 0; }
  pid_t Pid() const { return FPid; }
  // False once the child has ended (its wait status is then Status()).
  bool Running() {
    if (FPid <= 0) return false;
    if (waitpid(FPid, &FStatus, WNOHANG) == 0) return true;
    FPid = -1;
    return false;
  }
  // The wait status of a child that has ended; -1 before.
  int Status() const { return FStatus; }
  // Sends ASignal and waits for the end; the wait status (-1 when nothing ran).
  int Stop(int ASignal) {
    if (FPid <= 0) return FStatus;
    kill(FPid, ASignal);
    waitpid(FPid, &FStatus, 0);
    FPid = -1;
    return FStatus;
  }

private:
  pid_t FPid = -1;
  int FStatus = -1;
};

}  // namespace kva::test
