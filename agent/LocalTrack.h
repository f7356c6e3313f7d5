// A local track for one run of the agent (--local-track): a kva-tracksim child on a free
// loopback port, which the agent is pointed at for that run, signed in to its demo account with
// its track and car filled in. The child ends with this object, and with the agent if the
// agent is killed.
//
// Threads: made and freed on the main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "Shared/KvaServiceSettings.h"

namespace kva {

class TLocalTrack {
public:
  // Starts the simulator found beside the agent (or in the build tree's sim folder) and waits
  // until it serves. Raises std::runtime_error saying why when it cannot.
  explicit TLocalTrack(std::chrono::seconds ATimeout = std::chrono::seconds(30));
  ~TLocalTrack();
  TLocalTrack(const TLocalTrack&) = delete;
  TLocalTrack& operator=(const TLocalTrack&) = delete;

  const TKvaServiceSettings& Service() const { return FService; }
  const std::string& Email() const { return FEmail; }
  const std::string& Password() const { return FPassword; }
  const std::string& Track() const { return FTrack; }
  const std::string& Car() const { return FCar; }

  // The simulator's own line: "kva-tracksim listening on URL (demo account E / P, track T, car C)".
  // False when ALine is not that line.
  static bool ReadAnnouncement(const std::string& ALine, std::string& AUrl, std::string& AEmail,
                               std::string& APassword, std::string& ATrack, std::string& ACar);

private:
  // Ends the child and closes its output.
  void Stop();

  pid_t FChild = -1;
  int FOutput = -1;  // the child's standard output
  TKvaServiceSettings FService;
  std::string FEmail, FPassword, FTrack, FCar;
};

// The simulator program for this agent: beside it, or in the build tree's sim folder.
std::string TrackSimulatorProgram();

}  // namespace kva
