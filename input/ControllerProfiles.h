// The driver's own controller profiles: "controllers.json" in the configuration's folder, read
// at start. Its form:
//   {"profiles": [{"controllerName": "G29", "controllerGUID": "030000006d04...",
//                  "steeringAxis": 0, "steeringMin": -32768, "steeringMax": 32767,
//                  "ThrottleAxis": 2, "ThrottleMin": 32767, "ThrottleMax": -32768,
//                  "brakingAxis": 3, "brakingMin": 32767, "brakingMax": -32768,
//                  "gearUpButton": 4, "gearDownButton": 5, "redButtons": [], "blueButtons": [],
//                  "deadZonePercent": 3}]}
// The keys are the built-in profiles' (any letter case). A profile matches a device whose name
// contains its "controllerName" or whose GUID (SDL's, 32 hex digits) equals its
// "controllerGUID"; the driver's profiles are tried before the built-in ones. A min above its max
// inverts an axis (pedals that read high when released); "deadZonePercent" (0 to 50) is read as
// 0 around the axis's rest: the middle for steering, the released end for a pedal.
#pragma once

#include <string>
#include <vector>

#include "input/ginput.h"

namespace kva {

struct TControllerProfiles {
  std::vector<TGameControllerSetting> Profiles;
  // Why the file was not taken, for the driver ("controllers.json: ..."); empty when it was,
  // or when there is none.
  std::string Problem;
};

inline constexpr const char* ControllerProfilesFileName = "controllers.json";
inline constexpr size_t MaxControllerProfilesBytes = 1 << 20;
inline constexpr size_t MaxControllerProfiles = 64;

// The profiles of AText, all or none: a file with any fault gives none and says which.
TControllerProfiles ParseControllerProfiles(std::string_view AText);
// The profiles of the file AFileName; none, without a problem, when there is no such file.
TControllerProfiles LoadControllerProfiles(const std::string& AFileName);
// Puts AProfile first in the file AFileName (made when there is none), in place of any profile
// of the same controller name, keeping the others. Raises std::runtime_error when the file has
// a fault (the driver's text is never overwritten then) or cannot be written.
void SaveControllerProfile(const std::string& AFileName, const TGameControllerSetting& AProfile);

}  // namespace kva
