// One ICE candidate as the peers exchange it.
#pragma once

#include <cstdint>
#include <string>

namespace kva {

// Its "candidate:" line and the media section it belongs to, by index (0 for the first "m="
// line) and by media id ("" when unknown).
struct TIceCandidate {
  std::string Candidate;
  int32_t SdpMLineIndex = 0;
  std::string SdpMid;
  bool operator==(const TIceCandidate&) const = default;
};

}  // namespace kva
