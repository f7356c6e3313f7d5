/*
 * Reads and writes a subclass's fields as one flat JSON object. Fields() supplies name and pointer
 * pairs. LoadFromFile matches each key against "F" plus the key using SameLetters and assigns
 * through TAssign; Format writes each field under JsonKey through TFormatValue, and SaveToFile
 * stores the bytes with mode 0600. FLock guards field values during loading and formatting, while
 * FSaveLock lets only one save run at a time.
 */
#include "ConfigBase.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "infra/JsonText.h"
#include "infra/LoggingThread.h"
#include "platform/AnsiText.h"
#include "platform/FileStream.h"
#include "platform/Process.h"

namespace kva {

namespace {

// Sets a field from a JSON value of the field's type; other types leave it unchanged.
struct TAssign {
  const nlohmann::json& Value;
  void operator()(std::string* AField) const {
    if (Value.is_string()) *AField = Value.get<std::string>();
  }
  void operator()(bool* AField) const {
    if (Value.is_boolean()) *AField = Value.get<bool>();
  }
  void operator()(int32_t* AField) const {
    // Floating values such as 1.5 fail this test and leave the field unchanged.
    if (!Value.is_number_integer()) return;
    if (Value.is_number_unsigned()) {
      const auto Number = Value.get<uint64_t>();
      // An unsigned value above INT32_MAX, for example 3000000000, is ignored rather than wrapped
      // to a negative number.
      if (Number <= INT32_MAX) *AField = static_cast<int32_t>(Number);
    } else {
      const auto Number = Value.get<int64_t>();
      if (Number >= INT32_MIN && Number <= INT32_MAX) *AField = static_cast<int32_t>(Number);
    }
  }
};

struct TFormatValue {
  std::string operator()(const std::string* AField) const {
    // The replace handler puts a replacement character in place of invalid UTF-8 bytes instead of
    // throwing, so one bad string cannot abort a save.
    return nlohmann::json(*AField).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string operator()(const bool* AField) const { return *AField ? "true" : "false"; }
  std::string operator()(const int32_t* AField) const { return std::to_string(*AField); }
};

std::string ResolveName(const TConfigBase& AConfig, const std::string& AFileName) {
  return AFileName.empty() ? AConfig.GetAppDefaultConfig() : AFileName;
}

}  // namespace

std::string TConfigBase::GetAppDefaultConfig() const { return ConfigFileFor(ExecutablePath()); }

std::string TConfigBase::ConfigFileFor(const std::string& AExecutablePath) {
  return std::filesystem::path(AExecutablePath).replace_extension(".cfg").string();
}

std::string TConfigBase::JsonKey(std::string_view AFieldName) {
  // "FZmqEnabled" becomes "ZmqEnabled" and then "zmqEnabled". A name without a leading F keeps all
  // its letters, and "F" alone gives an empty key.
  std::string Key(AFieldName.substr(AFieldName.starts_with('F') ? 1 : 0));
  if (!Key.empty()) Key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(Key[0])));
  return Key;
}

void TConfigBase::LoadFromFile(const std::string& AFileName) {
  std::string Bytes;
  const std::string FileName = ResolveName(*this, AFileName);
  if (!ReadWholeFile(FileName, Bytes)) return;
  // It holds the driver's refresh token: a file others could read is made its owner's alone.
  struct stat Status {};
  // 077 selects the group and other permission bits: mode 0644 leaves 044, so the file is reset to
  // 0600.
  if (::stat(FileName.c_str(), &Status) == 0 && (Status.st_mode & 077) != 0) {
    ::chmod(FileName.c_str(), 0600);
    Log("KVAAgent", "The configuration " + FileName + " was readable by others; now by its owner only");
  }
  const nlohmann::json Document = ParseJsonText(FromAnsi(Bytes));
  if (!Document.is_object()) return;
  // The lock is taken only after the file has been read and parsed, so file input never holds up
  // readers of the fields.
  std::lock_guard Lock(FLock);
  const std::vector<TField> AllFields = Fields();
  for (const auto& [Key, Value] : Document.items()) {
    for (const TField& Field : AllFields) {
      // The first matching field takes the value. Keys that match no field are ignored.
      if (SameLetters(Field.Name, "F" + Key)) {
        std::visit(TAssign{Value}, Field.Value);
        break;
      }
    }
  }
}

std::string TConfigBase::Format() {
  std::lock_guard Lock(FLock);
  const std::vector<TField> AllFields = Fields();
  // Four-space indent and CRLF line ends, with no comma after the last member.
  std::string Text = "{\r\n";
  for (size_t I = 0; I < AllFields.size(); ++I) {
    Text += "    \"" + JsonKey(AllFields[I].Name) + "\": " + std::visit(TFormatValue{}, AllFields[I].Value);
    Text += I + 1 < AllFields.size() ? ",\r\n" : "\r\n";
  }
  return Text + "}";
}

void TConfigBase::SaveToFile(const std::string& AFileName) {
  const std::filesystem::path Path = ResolveName(*this, AFileName);
  // Format takes FLock while FSaveLock is held, so a save always locks FSaveLock first and then
  // FLock.
  std::lock_guard SaveLock(FSaveLock);
  if (Path.has_parent_path()) CreatePrivateFolders(Path.parent_path().string());
  const std::string Bytes = ToAnsi(Format());

  // The file holds the user's refresh token: only its owner may read it. The new file is made
  // so, and the rename keeps it so.
  ReplaceFileWhole(Path.string(), Bytes, 0600);
}

}  // namespace kva
