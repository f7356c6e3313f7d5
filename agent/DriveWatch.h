// When a drive's picture counts as stalled and its car as gone, from when the drive last heard
// of the car: a picture stalls after VideoStallAfter without one, counted from the last whole
// picture or, before the first, from the data channel's opening (nobody may drive blind); the
// car is gone after
// CarGoneAfter with the link disconnected, or, once it was heard at all, after CarGoneAfter
// without a picture or a text (webrtcbin may go on saying "connected" to a car that has
// vanished; a slow start is no silence). Pure: the caller gives the times.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kva {

struct TDriveWatch {
  using TTime = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds VideoStallAfter{1}, CarGoneAfter{5};

  // What the drive last heard of its car; none for never.
  std::optional<TTime> LastPicture, LastText, DisconnectedSince, ChannelOpened;

  bool VideoStalled(TTime ANow) const;
  // Why the car counts as gone at ANow; empty while it does not.
  std::string CarGone(TTime ANow) const;
};

}  // namespace kva
