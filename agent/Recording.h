// The recording of a drive, the window's side of it: the "rec" folder beside the executable,
// the base name the two files share (the local time "YYYYMMDD-hhnnsszzz"), and the
// communication log, one JSON array of records {"p","t","s","d","j"}: first "S", what drive it
// is; then "D" for a command sent to the car ("s" says whose), "F" for a frame decoded and "T"
// for a text the car sent, each stamped with the microseconds since the recording started.
// Every record goes out with one write, separator included, so that a log cut short by a crash
// holds whole records only and closing it ("\r\n]") makes it one valid array. A record that
// cannot be written (a full disk) stops the log: the file keeps the records before it, and
// Error says why.
//
// Threads: started and stopped on the UI thread; records come from the UI thread ("D"), the
// video streaming thread ("F") and the data channel's thread ("T"), one at a time. They are
// stamped and put in order where they come, and written by a thread of the log's own: a command
// on its way to the car never waits for the disk. At most MaxPendingRecords wait to be written;
// beyond, a record waits for room (none is lost).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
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

// A text from the car as a JSON value: the text itself when it is JSON, otherwise (and when it
// is longer than TCommunicationLog::MaxCarTextBytes, then cut) a JSON string.
std::string CarTextJson(std::string_view AText);

// What the "S" record says of a drive.
struct TRecordingStart {
  std::string Track, Car, AgentVersion;
  std::chrono::system_clock::time_point Time;
};

class TCommunicationLog {
public:
  // The car's texts recorded: at most this many in any second (the others are counted in the
  // next one recorded, "skipped"), and a longer text is cut to MaxCarTextBytes (a string then,
  // with "cut" its full length).
  static constexpr size_t MaxCarTextsPerSecond = 20;
  static constexpr size_t MaxCarTextBytes = 4096;
  static constexpr size_t MaxPendingRecords = 4096;

  TCommunicationLog() = default;
  ~TCommunicationLog();
  TCommunicationLog(const TCommunicationLog&) = delete;
  TCommunicationLog& operator=(const TCommunicationLog&) = delete;

  // Makes the folder, creates ABaseName + ".json", writes "[" CR LF and the "S" record; raises
  // std::system_error or std::filesystem::filesystem_error when it cannot.
  void Start(const std::string& ABaseName, const TRecordingStart& ADrive);
  // Appends one record; nothing when no log is open. AJson goes in unchanged when it is JSON;
  // a text that is not (an AI program's mistake) goes in as a JSON string, so that the log
  // stays one valid array.
  void AgentCommLog(std::string_view AType, std::string_view AJson, int32_t ASourceId, int32_t ADestId);
  // A text from the car: a "T" record within the limits above.
  void CarText(std::string_view AText);
  // Writes the records still waiting, CR LF "]" and closes the file; nothing when none is open.
  void Stop();
  bool IsOpen() const;
  // Why the log stopped by itself; empty while it writes (or was stopped by Stop).
  std::string Error() const;

private:
  // Puts one record with AMembers (",\"name\":value"...) after "j" in line to be written; the
  // lock held (it is let go while the record waits for room).
  void WriteRecord(int64_t AMicroseconds, std::string_view AType, std::string_view AJson, int32_t ASourceId,
                   int32_t ADestId, std::string_view AMembers, std::unique_lock<std::mutex>& ALock);
  // The writer thread: writes what waits until the log stops, then closes the file.
  void Write();

  mutable std::mutex FLock;
  std::condition_variable FChanged;  // a record waits, there is room, or the log stops
  std::string FError;
  bool FOpen = false;       // records are taken
  bool FStopping = false;   // the writer writes what waits and closes the file
  TFileStream FLogFile;     // the writer's while it runs
  std::deque<std::string> FPending;
  std::thread FWriter;
  bool FFirstLogLine = true;
  TStopwatch FLogStopWatch;
  // When the last car texts were recorded (microseconds, oldest first), and those left out since.
  std::deque<int64_t> FCarTextTimes;
  uint64_t FCarTextsSkipped = 0;
};

}  // namespace kva
