#include "Recording.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "infra/JsonText.h"
#include "platform/AnsiText.h"
#include "platform/Process.h"

namespace kva {

std::string RecordingFolder() {
  return (std::filesystem::path(ExecutablePath()).parent_path() / "rec").string() + "/";
}

std::string RecordingBaseName(const std::string& AFolder, const TLocalTime& ATime) {
  return AFolder + FormatDateTime("yyyymmdd-hhnnsszzz", ATime);
}

void TCommunicationLog::Start(const std::string& ABaseName) {
  const std::filesystem::path Path = ABaseName + ".json";
  if (Path.has_parent_path()) CreatePrivateFolders(Path.parent_path().string());
  TFileStream File = TFileStream::Create(Path.string());
  File.Write("[\r\n");
  std::lock_guard Lock(FLock);
  FLogFile = std::move(File);
  FFirstLogLine = true;
  FError.clear();
  FLogStopWatch.Restart();
}

void TCommunicationLog::AgentCommLog(std::string_view AType, std::string_view AJson, int32_t ASourceId,
                                     int32_t ADestId) {
  // Deeply nested JSON goes in as a string too: readers of the log must be able to copy it.
  const bool IsJson = JsonNestingWithin(AJson) && nlohmann::json::accept(AJson.begin(), AJson.end());
  std::lock_guard Lock(FLock);
  if (!FLogFile.IsOpen()) return;
  // Microseconds, in full: a 32-bit number would overflow after 36 minutes of driving.
  const int64_t Microseconds = FLogStopWatch.ElapsedTicks() / 1000;
  std::string Record = FFirstLogLine ? "" : ",\r\n";
  Record += "{\"p\":" + std::to_string(Microseconds) + ",\"t\":\"";
  Record += AType;
  Record += "\",\"s\":" + std::to_string(ASourceId) + ",\"d\":" + std::to_string(ADestId) + ",\"j\":";
  if (IsJson) {
    Record += AJson;
  } else {
    Record += nlohmann::json(std::string(AJson)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  Record += '}';
  try {
    FLogFile.Write(ToAnsi(Record));
    FFirstLogLine = false;
  } catch (const std::exception& E) {
    // A full disk: the log ends with the records it holds; the drive goes on.
    FError = E.what();
    CloseFile();
  }
}

void TCommunicationLog::Stop() {
  std::lock_guard Lock(FLock);
  CloseFile();
}

void TCommunicationLog::CloseFile() {
  if (!FLogFile.IsOpen()) return;
  try {
    FLogFile.Write("\r\n]");
  } catch (const std::exception&) {
    // Left open-ended: appending CR LF and "]" closes it.
  }
  FLogFile.Close();
}

std::string TCommunicationLog::Error() const {
  std::lock_guard Lock(FLock);
  return FError;
}

bool TCommunicationLog::IsOpen() const {
  std::lock_guard Lock(FLock);
  return FLogFile.IsOpen();
}

}  // namespace kva
