/*
 * Writes a drive's communication log as one JSON array. Start creates the file, writes the opening
 * bracket and an "S" record, then starts a writer thread. AgentCommLog and CarText format records
 * under FLock and queue them, blocking while the queue is full, and the writer writes them outside
 * the lock. Stop lets the writer drain the queue, close the array and the file, then joins it. A
 * failed write instead ends the log early, keeps the message for Error and drops what was queued;
 * FOpen, FStopping and the queue are shared under FLock and signalled through FChanged.
 */
#include "Recording.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "infra/JsonText.h"
#include "platform/AnsiText.h"
#include "platform/DateTime.h"
#include "platform/Process.h"

namespace kva {

std::string RecordingFolder() {
  // Ends in a slash so RecordingBaseName can append the time stamp directly.
  return (std::filesystem::path(ExecutablePath()).parent_path() / "rec").string() + "/";
}

std::string RecordingBaseName(const std::string& AFolder, const TLocalTime& ATime) {
  // AFolder is joined as it stands, so it must end with a separator, as RecordingFolder's does.
  return AFolder + FormatDateTime("yyyymmdd-hhnnsszzz", ATime);
}

namespace {

std::string JsonString(std::string_view AText) {
  // The replace handler turns invalid UTF-8 into replacement characters instead of making dump
  // throw.
  return nlohmann::json(std::string(AText)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// AText as a JSON value for a record: unchanged when it is JSON (and not nested deeper than
// readers of the log can copy), a JSON string otherwise.
std::string JsonValue(std::string_view AText) {
  // JsonNestingWithin is tested first, so text nested too deep never reaches the parser.
  if (JsonNestingWithin(AText) && nlohmann::json::accept(AText.begin(), AText.end())) return std::string(AText);
  return JsonString(AText);
}

// The first AMax bytes of AText, without a UTF-8 character cut in two.
std::string_view Utf8Prefix(std::string_view AText, size_t AMax) {
  if (AText.size() <= AMax) return AText;
  size_t End = AMax;
  while (End > 0 && (static_cast<unsigned char>(AText[End]) & 0xC0) == 0x80) --End;
  return AText.substr(0, End);
}

}  // namespace

std::string CarTextJson(std::string_view AText) {
  const std::string_view Kept = Utf8Prefix(AText, TCommunicationLog::MaxCarTextBytes);
  // A cut text is no JSON any more: it goes in as a string.
  return Kept.size() == AText.size() ? JsonValue(AText) : JsonString(Kept);
}

TCommunicationLog::~TCommunicationLog() { Stop(); }

void TCommunicationLog::Start(const std::string& ABaseName, const TRecordingStart& ADrive) {
  // Any log still open is stopped and its writer joined first, so FWriter is free to be assigned
  // below.
  Stop();
  const std::filesystem::path Path = ABaseName + ".json";
  if (Path.has_parent_path()) CreatePrivateFolders(Path.parent_path().string());
  // The file is created and its bracket written before any state changes; a failure throws with
  // the old log already stopped.
  TFileStream File = TFileStream::Create(Path.string());
  File.Write("[\r\n");
  std::unique_lock Lock(FLock);
  FLogFile = std::move(File);
  FOpen = true;
  FStopping = false;
  FFirstLogLine = true;
  FError.clear();
  FLogStopWatch.Restart();
  FCarTextTimes.clear();
  FCarTextsSkipped = 0;
  const nlohmann::ordered_json Drive{{"track", ADrive.Track},
                                     {"car", ADrive.Car},
                                     {"agent", ADrive.AgentVersion},
                                     {"start", FormatUtcIso8601(ADrive.Time)}};
  // Queued at time 0 before the writer exists; the writer finds it waiting when it starts.
  WriteRecord(0, "S", Drive.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0, 0, {}, Lock);
  FWriter = std::thread([this] { Write(); });
}

void TCommunicationLog::AgentCommLog(std::string_view AType, std::string_view AJson, int32_t ASourceId,
                                     int32_t ADestId) {
  const std::string Json = JsonValue(AJson);
  std::unique_lock Lock(FLock);
  // Once Stop or a failed write has closed the log, records are dropped silently.
  if (!FOpen) return;
  // Microseconds, in full: a 32-bit number would overflow after 36 minutes of driving.
  WriteRecord(FLogStopWatch.ElapsedTicks() / 1000, AType, Json, ASourceId, ADestId, {}, Lock);
}

void TCommunicationLog::CarText(std::string_view AText) {
  const std::string Json = CarTextJson(AText);
  std::unique_lock Lock(FLock);
  if (!FOpen) return;
  const int64_t Now = FLogStopWatch.ElapsedTicks() / 1000;
  // A sliding window of the last MaxCarTextsPerSecond times: when it is full and its oldest entry
  // is under a second old, the text is counted and skipped. The next text kept reports that count
  // as "skipped".
  if (FCarTextTimes.size() == MaxCarTextsPerSecond) {
    if (Now - FCarTextTimes.front() < 1000000) {
      ++FCarTextsSkipped;
      return;
    }
    FCarTextTimes.pop_front();
  }
  FCarTextTimes.push_back(Now);
  std::string Members;
  if (FCarTextsSkipped > 0) Members += ",\"skipped\":" + std::to_string(FCarTextsSkipped);
  // "cut" carries the text's full byte length when CarTextJson shortened it.
  if (AText.size() > MaxCarTextBytes) Members += ",\"cut\":" + std::to_string(AText.size());
  FCarTextsSkipped = 0;
  WriteRecord(Now, "T", Json, 0, 0, Members, Lock);
}

void TCommunicationLog::WriteRecord(int64_t AMicroseconds, std::string_view AType, std::string_view AJson,
                                    int32_t ASourceId, int32_t ADestId, std::string_view AMembers,
                                    std::unique_lock<std::mutex>& ALock) {
  // A separator goes before every record but the first, so the array never gets a trailing comma.
  std::string Record = FFirstLogLine ? "" : ",\r\n";
  Record += "{\"p\":" + std::to_string(AMicroseconds) + ",\"t\":\"";
  Record += AType;
  Record += "\",\"s\":" + std::to_string(ASourceId) + ",\"d\":" + std::to_string(ADestId) + ",\"j\":";
  Record += AJson;
  Record += AMembers;
  Record += '}';
  FFirstLogLine = false;
  // Back-pressure: the caller waits, with FLock released, while the queue is full, and gives up if
  // the log closes meanwhile.
  FChanged.wait(ALock, [this] { return FPending.size() < MaxPendingRecords || !FOpen; });
  if (!FOpen) return;
  FPending.push_back(ToAnsi(Record));
  FChanged.notify_all();
}

void TCommunicationLog::Write() {
  std::unique_lock Lock(FLock);
  for (;;) {
    // Records still pending after FStopping is set are written before the loop ends.
    FChanged.wait(Lock, [this] { return !FPending.empty() || FStopping; });
    if (FPending.empty()) break;  // stopping, and all written
    std::string Record = std::move(FPending.front());
    FPending.pop_front();
    // Wakes callers blocked on a full queue.
    FChanged.notify_all();
    // Released during the file write so callers can go on queuing.
    Lock.unlock();
    try {
      FLogFile.Write(Record);
    } catch (const std::exception& E) {
      // A full disk: the log ends with the records it holds; the drive goes on.
      Lock.lock();
      FError = E.what();
      FOpen = false;
      FPending.clear();
      FChanged.notify_all();
      break;
    }
    Lock.lock();
  }
  Lock.unlock();
  try {
    // Reached both after Stop and after a failed write; on a failed log this write may fail too.
    if (FLogFile.IsOpen()) FLogFile.Write("\r\n]");
  } catch (const std::exception&) {
    // Left open-ended: appending CR LF and "]" closes it.
  }
  FLogFile.Close();
}

void TCommunicationLog::Stop() {
  {
    std::lock_guard Lock(FLock);
    // Never started, or already stopped and joined: there is nothing to stop.
    if (!FWriter.joinable()) return;
    FOpen = false;
    FStopping = true;
    FChanged.notify_all();
  }
  // Joined outside the lock, since the writer needs FLock to drain the queue.
  FWriter.join();
}

std::string TCommunicationLog::Error() const {
  std::lock_guard Lock(FLock);
  return FError;
}

bool TCommunicationLog::IsOpen() const {
  std::lock_guard Lock(FLock);
  return FOpen;
}

}  // namespace kva
