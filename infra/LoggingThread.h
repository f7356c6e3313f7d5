// The process's text log. Any thread logs with Log(AComponent, ALogLine): the call formats one
// line, appends it to the pending lines and wakes the logging thread, which writes every
// pending line to the log file in one batch. No file I/O happens in the caller.
//
// Line format: "hh:mm:ss.zzz T<kernel thread id> <component>: <text>" CR LF, local time,
// in the order in which the calls took the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/FileStream.h"
#include "platform/SyncObjects.h"

namespace kva {

// A log file grows to MaxLogFileBytes at most: a line then says that the rest is left out.
constexpr uint64_t MaxLogFileBytes = 32ull << 20;

class TLoggingThread {
public:
  explicit TLoggingThread(uint64_t AMaxFileBytes = MaxLogFileBytes);
  // Shutdown.
  ~TLoggingThread();
  TLoggingThread(const TLoggingThread&) = delete;
  TLoggingThread& operator=(const TLoggingThread&) = delete;

  // Any thread, any time, also after Shutdown (the line is then written at once).
  void Log(std::string_view AComponent, std::string_view ALogLine);
  void LogNewThread(std::string_view AThreadName);

  // Makes AFileName the log file from now on (an existing file is emptied); pending lines are
  // written to it at once. An empty name closes the file: lines then stay pending. A file that
  // cannot be created raises std::system_error and leaves the log without a file.
  void SaveToFile(const std::string& AFileName);
  // Writes all pending lines if a file is open; otherwise they stay pending.
  void FlushLogLines();

  // Ends the thread after its last flush and writes whatever was logged after that flush.
  // From then on every line is written by the Log call itself.
  void Shutdown();

  // Also writes every batch to standard error (the "-d" console).
  void SetMirrorToStdErr(bool AMirror) { FMirrorToStdErr = AMirror; }

  // The instance lock: while held, no line is added and no batch is written.
  void Lock();
  void UnLock();

private:
  void Execute();
  void AppendTimeStamp();

  // Lock order: FFileLock, then FLinesLock. Log takes only FLinesLock, so a batch being
  // written never holds up a caller. Re-entrant: they are the Lock/UnLock monitor, whose holder
  // may log.
  std::recursive_mutex FFileLock;   // guards FLogStream and the order of batches
  std::recursive_mutex FLinesLock;  // guards FLogLines
  std::string FLogLines;            // pending lines, each ended by CR LF
  std::string FBatch;               // the batch being written; keeps its capacity between batches
  TFileStream FLogStream;
  const uint64_t FMaxFileBytes;
  uint64_t FFileBytes = 0;  // written to FLogStream
  bool FFileFull = false;   // the rest is left out

  // The "hh:mm:ss" of the last second seen, so that most lines skip the time-zone lookup.
  int64_t FCachedSecond = INT64_MIN;
  char FCachedTime[8] = {};

  TAutoResetEvent FNewLogEvent;
  std::mutex FShutdownLock;  // one Shutdown joins the thread
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FMirrorToStdErr{false};
  std::thread FThread;
};

// The single logging thread, created on first use. It lives as long as the process, so that
// a late line from any thread finds it.
TLoggingThread& LoggingThread();
// Ends the logging thread at program end; every line logged before reaches the file, and
// every line logged later too (written by its caller).
void FreeLoggingThread();

inline void Log(std::string_view AComponent, std::string_view ALogLine) { LoggingThread().Log(AComponent, ALogLine); }

// Program start-up: logs "Startup <executable path>" with the start time, then opens
// "log_YYYYMMDD_hhnnsszzz.txt" in AFolder (made if missing), after removing all but the newest
// KeptLogs - 1 logs there.
constexpr size_t KeptLogs = 20;
void StartupLog(const std::string& AFolder = ".");

// What the network or another program sent, as a log line shows it: whole up to
// MaxLoggedPayload bytes, otherwise its beginning and its length.
constexpr size_t MaxLoggedPayload = 2048;
std::string LoggedPayload(std::string_view AText);

// Lets one kind of line through at most once per interval and counts the others. Any thread.
class TLogThrottle {
public:
  using TClock = std::chrono::steady_clock;
  explicit TLogThrottle(std::chrono::milliseconds AInterval) : FInterval(AInterval) {}
  // True when a line may go now; AHeldBack then says how many were held back since the last.
  bool Pass(uint64_t& AHeldBack, TClock::time_point ANow = TClock::now());

private:
  const std::chrono::milliseconds FInterval;
  std::mutex FLock;
  std::optional<TClock::time_point> FLast;
  uint64_t FHeldBack = 0;
};

}  // namespace kva
