/*
 * Decides whether the picture has stalled and whether the car is gone by comparing ANow with the
 * last times the drive heard of it, against fixed limits.
 */
#include "DriveWatch.h"

#include <algorithm>

namespace kva {

bool TDriveWatch::VideoStalled(TTime ANow) const {
  const std::optional<TTime> Since = LastPicture ? LastPicture : ChannelOpened;
  return Since && ANow - *Since >= VideoStallAfter;
}

std::string TDriveWatch::CarGone(TTime ANow) const {
  if (DisconnectedSince && ANow - *DisconnectedSince >= CarGoneAfter) return "the connection to the car was lost";
  std::optional<TTime> LastHeard = LastPicture;
  // The later of picture and text counts; either one alone counts when the other never came.
  if (LastText) LastHeard = LastHeard ? std::max(*LastHeard, *LastText) : *LastText;
  if (LastHeard && ANow - *LastHeard >= CarGoneAfter) return "the car stopped answering";
  return "";
}

}  // namespace kva
