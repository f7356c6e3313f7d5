/*
 * Collects log lines from any thread into one pending string and writes them to a capped file from
 * a single background thread. Log appends under FLinesLock and wakes the thread. FlushLogLines
 * swaps the pending text out and writes it under FFileLock, stopping at whole lines once the cap
 * is reached. Shutdown joins the thread and flushes once more; from then on each Log call flushes
 * itself. StartupLog prunes old files and opens a fresh one, and TLogThrottle rations repeated
 * lines.
 */
#include "LoggingThread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/AnsiText.h"
#include "platform/DateTime.h"
#include "platform/Process.h"

namespace kva {

// FThread is the last member declared, so every other member is built before Execute starts
// running on the new thread.
TLoggingThread::TLoggingThread(uint64_t AMaxFileBytes) : FMaxFileBytes(AMaxFileBytes), FThread([this] { Execute(); }) {}

TLoggingThread::~TLoggingThread() { Shutdown(); }

void TLoggingThread::Shutdown() {
  {
    std::lock_guard Lock(FShutdownLock);
    // FShutdownLock plus the joinable test make a second or concurrent Shutdown return without
    // joining again.
    if (!FThread.joinable()) return;
    FTerminated = true;
    FNewLogEvent.SetEvent();
    FThread.join();
  }
  try {
    // This flush runs after the join and picks up lines added after the thread's last flush. A
    // line that raced with FTerminated being set is also caught here.
    FlushLogLines();
  } catch (...) {
    // Nobody is left to tell; the lines are lost with the file system's error.
  }
}

void TLoggingThread::Execute() {
  // Shutdown's wake ends WaitFor, the loop flushes one last batch, and only then does it see
  // FTerminated.
  while (!FTerminated) {
    FNewLogEvent.WaitFor();
    try {
      FlushLogLines();
    } catch (...) {
      // A failed write loses this batch; the log goes on with the next one.
    }
  }
}

// Runs under FLinesLock from Log, which guards the cache. Only a new second costs a localtime_r
// call. For a time of 12:34:56.789, Milliseconds % 1000 is 789, giving ".789" after the cached
// "12:34:56".
void TLoggingThread::AppendTimeStamp() {
  using namespace std::chrono;
  const auto Milliseconds = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t Second = Milliseconds / 1000;
  if (Second != FCachedSecond) {
    const time_t Seconds = static_cast<time_t>(Second);
    tm Parts{};
    localtime_r(&Seconds, &Parts);
    FCachedTime[0] = static_cast<char>('0' + Parts.tm_hour / 10);
    FCachedTime[1] = static_cast<char>('0' + Parts.tm_hour % 10);
    FCachedTime[2] = ':';
    FCachedTime[3] = static_cast<char>('0' + Parts.tm_min / 10);
    FCachedTime[4] = static_cast<char>('0' + Parts.tm_min % 10);
    FCachedTime[5] = ':';
    FCachedTime[6] = static_cast<char>('0' + Parts.tm_sec / 10);
    FCachedTime[7] = static_cast<char>('0' + Parts.tm_sec % 10);
    FCachedSecond = Second;
  }
  const int Millisecond = static_cast<int>(Milliseconds % 1000);
  const char Fraction[4] = {'.', static_cast<char>('0' + Millisecond / 100),
                            static_cast<char>('0' + Millisecond / 10 % 10), static_cast<char>('0' + Millisecond % 10)};
  FLogLines.append(FCachedTime, sizeof FCachedTime);
  FLogLines.append(Fraction, sizeof Fraction);
}

void TLoggingThread::Log(std::string_view AComponent, std::string_view ALogLine) {
  // Each thread formats its id once, on its first line.
  static thread_local const std::string ThreadId = std::to_string(CurrentThreadId());
  {
    std::lock_guard Lock(FLinesLock);
    AppendTimeStamp();
    FLogLines += " T";
    FLogLines += ThreadId;
    FLogLines += ' ';
    FLogLines += AComponent;
    FLogLines += ": ";
    FLogLines += ALogLine;
    FLogLines += "\r\n";
  }
  // Once terminated, no thread is left to wake, so the caller flushes the line itself.
  if (!FTerminated) {
    FNewLogEvent.SetEvent();
    return;
  }
  // No thread any more: the caller writes. (A line added just before the end is written by
  // Shutdown's own last flush.)
  try {
    FlushLogLines();
  } catch (...) {
  }
}

void TLoggingThread::LogNewThread(std::string_view AThreadName) { Log("New Thread", AThreadName); }

void TLoggingThread::SaveToFile(const std::string& AFileName) {
  {
    std::lock_guard FileLock(FFileLock);
    // The old file is closed and the counters reset before the new file opens. An empty name then
    // returns without a wake, so lines stay pending.
    FLogStream.Close();
    FFileBytes = 0;
    FFileFull = false;
    if (AFileName.empty()) return;
    // If Create throws, the old stream is already closed and the log has no file.
    FLogStream = TFileStream::Create(AFileName);
  }
  // The wake lets the thread write the lines that waited while no file was open.
  FNewLogEvent.SetEvent();
}

void TLoggingThread::FlushLogLines() {
  std::lock_guard FileLock(FFileLock);
  // Without a file, nothing is swapped out and lines keep accumulating in FLogLines.
  if (!FLogStream.IsOpen()) return;
  {
    std::lock_guard Lock(FLinesLock);
    // FLinesLock is held only for the swap, so callers of Log never wait on a file write.
    FBatch.swap(FLogLines);
  }
  if (FBatch.empty()) return;
  std::string Bytes = ToAnsi(FBatch);
  FBatch.clear();
  // Mirroring happens before the full check, so standard error keeps receiving lines after the
  // file stops.
  if (FMirrorToStdErr) std::fwrite(Bytes.data(), 1, Bytes.size(), stderr);
  if (FFileFull) return;
  // Example: cap 100, 90 written, batch "aaaa\r\nbbbbbbbb\r\n" (16 bytes). Room is 10, and rfind
  // from index 8 finds the CR LF at 4, so 6 bytes are kept. The notice then follows them.
  if (FFileBytes + Bytes.size() > FMaxFileBytes) {
    // Whole lines up to the cap, then why the log ends there.
    const size_t Room = static_cast<size_t>(FMaxFileBytes - std::min(FMaxFileBytes, FFileBytes));
    // Searching from Room - 2 means a kept line's CR LF ends at or before Room. With Room below 2,
    // nothing is kept.
    const size_t LastEnd = Room < 2 ? std::string::npos : Bytes.rfind("\r\n", Room - 2);
    Bytes.resize(LastEnd == std::string::npos ? 0 : LastEnd + 2);
    Bytes += "The log is full (" + std::to_string(FMaxFileBytes) + " bytes): later lines are left out\r\n";
    FFileFull = true;
  }
  FLogStream.Write(Bytes);
  FFileBytes += Bytes.size();
}

void TLoggingThread::Lock() {
  // Same order as FlushLogLines, FFileLock then FLinesLock, so the two cannot deadlock. UnLock
  // releases them in reverse.
  FFileLock.lock();
  FLinesLock.lock();
}

void TLoggingThread::UnLock() {
  FLinesLock.unlock();
  FFileLock.unlock();
}

namespace {

// Never freed: threads the program does not own (the media library's, say) may log until the
// process is gone. Its thread ends at exit if the program did not end it itself.
std::atomic<TLoggingThread*> gLoggingThread{nullptr};
struct TEndAtExit {
  // The destructor of this static shuts the thread down at process exit.
  ~TEndAtExit() { FreeLoggingThread(); }
} gEndAtExit;

}  // namespace

TLoggingThread& LoggingThread() {
  // The pointer is published only once the instance exists, so FreeLoggingThread does nothing if
  // nothing ever logged.
  static TLoggingThread* const Instance = [] {
    auto* Created = new TLoggingThread;
    gLoggingThread = Created;
    return Created;
  }();
  return *Instance;
}

void FreeLoggingThread() {
  if (TLoggingThread* Instance = gLoggingThread.load()) Instance->Shutdown();
}

void StartupLog(const std::string& AFolder) {
  namespace fs = std::filesystem;
  TLoggingThread& Thread = LoggingThread();
  const TLocalTime Start = LocalTimeNow();
  // The file is not open yet, so this line stays pending until SaveToFile's wake writes it into
  // the new file.
  Thread.Log("Startup " + ExecutablePath(), FormatDateTime("yyyy.mm.dd hh:nn:ss.zzz", Start));
  CreatePrivateFolders(AFolder);
  // The names sort by their start times: the oldest go.
  std::vector<fs::path> Logs;
  std::error_code Error;
  // The error_code overloads make an unreadable folder or entry skip pruning instead of throwing.
  for (const auto& Entry : fs::directory_iterator(AFolder, Error)) {
    const std::string Name = Entry.path().filename().string();
    if (Entry.is_regular_file(Error) && Name.starts_with("log_") && Name.ends_with(".txt")) Logs.push_back(Entry.path());
  }
  std::sort(Logs.begin(), Logs.end());
  // The fixed-width time in the names makes name order equal start order. With 25 logs, Old runs
  // from 0 to 5 and removes 6, leaving 19 plus the new one.
  for (size_t Old = 0; Old + KeptLogs - 1 < Logs.size(); ++Old) fs::remove(Logs[Old], Error);
  Thread.SaveToFile((fs::path(AFolder) / ("log_" + FormatDateTime("yyyymmdd_hhnnsszzz", Start) + ".txt")).string());
}

std::string LoggedPayload(std::string_view AText) {
  if (AText.size() <= MaxLoggedPayload) return std::string(AText);
  // Example: a 3000-byte text becomes its first 2048 bytes followed by "... (3000 bytes)".
  return std::string(AText.substr(0, MaxLoggedPayload)) + "... (" + std::to_string(AText.size()) + " bytes)";
}

bool TLogThrottle::Pass(uint64_t& AHeldBack, TClock::time_point ANow) {
  std::lock_guard Lock(FLock);
  // The first call always passes. The interval counts from the last line let through, not the last
  // call. With 1000 ms, calls at 0, 300, 600 and 1100 give pass, hold, hold, then pass with
  // AHeldBack 2.
  if (FLast && ANow - *FLast < FInterval) {
    ++FHeldBack;
    return false;
  }
  FLast = ANow;
  // AHeldBack is written only when a line passes.
  AHeldBack = std::exchange(FHeldBack, 0);
  return true;
}

}  // namespace kva
