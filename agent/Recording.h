// The recording of a drive, the window's side of it: the "rec" folder beside the executable,
// the base name the two files share (the local time "YYYYMMDD-hhnnsszzz"), and the
// communication log, one JSON array of records {"p","t","s","d","j"}: "D" for a command sent
// to the car ("s" says whose), "F" for a frame decoded, each stamped with the microseconds
// since the recording started. Every record goes out with one write, separator included, so
// that a log cut short by a crash holds whole records only and closing it ("\r\n]") makes it
// one valid array. A record that cannot be written (a full disk) stops the log: the file keeps
// the records before it, and Error says why.
//
// Threads: started and stopped on the UI thread; records come from the UI thread ("D") and
// the video streaming thread ("F"), one at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "infra/RecordingFormat.h"
#include "platform/DateTime.h"
#include "platform/FileStream.h"
#include "platform/StopWatch.h"

namespace kva {


// The executable's folder, "rec" and a path separator.
std::string RecordingFolder();
// The folder and the base name of a recording started at ATime (without an extension).
std::string RecordingBaseName(const std::string& AFolder, const TLocalTime& ATime);

class TCommunicationLog {
public:
  // Makes the folder, creates ABaseName + ".json" and writes "[" CR LF; raises
  // std::system_error or std::filesystem::filesystem_error when it cannot.
  void Start(const std::string& ABaseName);
  // Appends one record; nothing when no log is open. AJson goes in unchanged when it is JSON;
  // a text that is not (an AI program's mistake) goes in as a JSON string, so that the log
  // stays one valid array.
  void AgentCommLog(std::string_view AType, std::string_view AJson, int32_t ASourceId, int32_t ADestId);
  // Writes CR LF "]" and closes the file; nothing when none is open.
  void Stop();
  bool IsOpen() const;
  // Why the log stopped by itself; empty while it writes (or was stopped by Stop).
  std::string Error() const;

private:
  void CloseFile();

  mutable std::mutex FLock;
  std::string FError;
  TFileStream FLogFile;
  bool FFirstLogLine = true;
  TStopwatch FLogStopWatch;
};

}  // namespace kva
