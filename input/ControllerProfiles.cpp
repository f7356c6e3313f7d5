/*
 * Reads, checks and writes the JSON file of game-controller profiles. ParseControllerProfiles
 * accepts the whole list or none: the first fault found names its profile and yields an empty list
 * with a problem text. LoadControllerProfiles bounds the file size before parsing, and a missing
 * file counts as no profiles and no problem. SaveControllerProfile reloads the file, refuses to
 * overwrite one with a problem, and writes the new profile first, followed by the others it keeps.
 */
#include "ControllerProfiles.h"

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "infra/JsonText.h"
#include "platform/AnsiText.h"
#include "platform/FileStream.h"

namespace kva {

namespace {

bool IsGuid(const std::string& AText) {
  // Exactly 32 hex digits, in either letter case.
  if (AText.size() != 32) return false;
  for (const char C : AText) {
    if (!std::isxdigit(static_cast<unsigned char>(C))) return false;
  }
  return true;
}

// Why AProfile cannot be used; empty when it can.
std::string FaultOf(const nlohmann::json& AProfile) {
  if (!AProfile.is_object()) return "is not an object";
  // An optional key that is absent passes with an empty text. Example: "steeringMin": 40000 fails
  // with the range -32768 to 32767.
  const auto Whole = [&](std::string_view AKey, int64_t AMin, int64_t AMax, bool ARequired) -> std::string {
    const nlohmann::json* Value = ProfileMember(AProfile, AKey);
    if (!Value) return ARequired ? std::string(AKey) + " is missing" : "";
    if (!Value->is_number_integer() || Value->get<int64_t>() < AMin || Value->get<int64_t>() > AMax) {
      return std::string(AKey) + " must be a whole number from " + std::to_string(AMin) + " to " + std::to_string(AMax);
    }
    return "";
  };
  // The name and GUID are checked as FromJson reads them, the same way the accepted profile is
  // built below.
  const TGameControllerSetting Setting = TGameControllerSetting::FromJson(AProfile);
  if (!Setting.FControllerGUID.empty() && !IsGuid(Setting.FControllerGUID)) {
    return "controllerGUID must be 32 hex digits (SDL's GUID of the device)";
  }
  if (Setting.FControllerName.empty() && Setting.FControllerGUID.empty()) {
    return "names no device: give controllerName or controllerGUID";
  }
  for (const char* Axis : {"steering", "Throttle", "braking"}) {
    const std::string Name = Axis;
    // The three checks run in order, and the first fault found is returned.
    for (const std::string& Fault : {Whole(Name + "Axis", 0, 255, true), Whole(Name + "Min", -32768, 32767, true),
                                     Whole(Name + "Max", -32768, 32767, true)}) {
      if (!Fault.empty()) return Fault;
    }
    // The dereferences rely on both keys having passed the required integer checks just above.
    if (ProfileMember(AProfile, Name + "Min")->get<int64_t>() == ProfileMember(AProfile, Name + "Max")->get<int64_t>()) {
      return Name + "Min and " + Name + "Max are equal: the axis would have no range";
    }
  }
  for (const char* Button : {"gearUpButton", "gearDownButton", "kersButton"}) {
    if (std::string Fault = Whole(Button, 0, 255, false); !Fault.empty()) return Fault;
  }
  for (const char* List : {"redButtons", "blueButtons"}) {
    const nlohmann::json* Value = ProfileMember(AProfile, List);
    if (!Value) continue;
    bool Valid = Value->is_array();
    // A value that is not an array iterates an empty array, and Valid stays false.
    for (const auto& Item : Valid ? *Value : nlohmann::json::array()) {
      Valid = Valid && Item.is_number_integer() && Item.get<int64_t>() >= 0 && Item.get<int64_t>() <= 255;
    }
    if (!Valid) return std::string(List) + " must be a list of button numbers from 0 to 255";
  }
  if (const nlohmann::json* DeadZone = ProfileMember(AProfile, "deadZonePercent");
      DeadZone && (!DeadZone->is_number() || DeadZone->get<double>() < 0 || DeadZone->get<double>() > 50)) {
    return "deadZonePercent must be a number from 0 to 50";
  }
  return "";
}

TControllerProfiles Refused(const std::string& AWhy) {
  // An empty profile list with the reason, so callers fall back to the built-in profiles.
  return {{}, std::string(ControllerProfilesFileName) + ": " + AWhy + "; the built-in profiles are used"};
}

}  // namespace

TControllerProfiles ParseControllerProfiles(std::string_view AText) {
  const nlohmann::json File = ParseJsonText(AText);
  if (File.is_discarded()) return Refused("not JSON");
  const nlohmann::json* List = File.is_object() ? ProfileMember(File, "profiles") : nullptr;
  if (!List || !List->is_array()) return Refused("no \"profiles\" list");
  if (List->size() > MaxControllerProfiles) {
    return Refused("more than " + std::to_string(MaxControllerProfiles) + " profiles");
  }
  TControllerProfiles Result;
  for (size_t Index = 0; Index < List->size(); ++Index) {
    // The index is reported from 1: a fault in the third entry reads "profile 3 ...".
    if (const std::string Fault = FaultOf((*List)[Index]); !Fault.empty()) {
      return Refused("profile " + std::to_string(Index + 1) + " " + Fault);
    }
    Result.Profiles.push_back(TGameControllerSetting::FromJson((*List)[Index]));
  }
  return Result;
}

TControllerProfiles LoadControllerProfiles(const std::string& AFileName) {
  std::error_code Error;
  const auto Size = std::filesystem::file_size(AFileName, Error);
  // A file that does not exist is not a problem: the result is empty, with no message.
  if (Error == std::errc::no_such_file_or_directory) return {};
  if (Error) return Refused("cannot be read: " + Error.message());
  std::string Text;
  // The size is checked before reading and again after, since the file can change between the two.
  if (Size > MaxControllerProfilesBytes) return Refused("larger than 1 MiB");
  if (!ReadWholeFile(AFileName, Text)) return Refused("cannot be read");
  if (Text.size() > MaxControllerProfilesBytes) return Refused("larger than 1 MiB");
  return ParseControllerProfiles(Text);
}

void SaveControllerProfile(const std::string& AFileName, const TGameControllerSetting& AProfile) {
  const TControllerProfiles Present = LoadControllerProfiles(AFileName);
  if (!Present.Problem.empty()) {
    // Only the text before the first "; " is kept, so the "built-in profiles are used" part is
    // replaced by the request to mend the file.
    throw std::runtime_error(Present.Problem.substr(0, Present.Problem.find("; ")) + ": mend or remove it first");
  }
  // The new profile goes first. Each stored profile whose name SameLetters matches with the new
  // one is dropped, so that name keeps a single entry.
  nlohmann::ordered_json Profiles = nlohmann::ordered_json::array({AProfile.ToJson()});
  for (const TGameControllerSetting& Other : Present.Profiles) {
    if (!SameLetters(Other.FControllerName, AProfile.FControllerName)) Profiles.push_back(Other.ToJson());
  }
  // The limit is checked after merging, because adding the new profile can push a full file over
  // it.
  if (Profiles.size() > MaxControllerProfiles) throw std::runtime_error("controllers.json holds too many profiles");
  const std::filesystem::path Path(AFileName);
  // A missing parent folder is created before the file is replaced.
  if (Path.has_parent_path()) CreatePrivateFolders(Path.parent_path().string());
  ReplaceFileWhole(AFileName, nlohmann::ordered_json{{"profiles", Profiles}}.dump(2) + "\n");
}

}  // namespace kva
