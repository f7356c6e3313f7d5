#include "PictureCompleteness.h"

#include <algorithm>

namespace kva {

const TPictureCompleteness::TBroken* TPictureCompleteness::Find(uint64_t APicture) const {
  const auto Found = std::find_if(FBroken.begin(), FBroken.end(), [&](const TBroken& A) { return A.Picture == APicture; });
  return Found == FBroken.end() ? nullptr : &*Found;
}

void TPictureCompleteness::MarkBroken(uint64_t APicture, bool ACutShort) {
  const auto Known = std::find_if(FBroken.begin(), FBroken.end(), [&](const TBroken& A) { return A.Picture == APicture; });
  if (Known != FBroken.end()) {
    Known->OnlyCutShort = Known->OnlyCutShort && ACutShort;  // a loss outweighs a cut
    return;
  }
  FBroken.push_back({APicture, ACutShort});
  if (FBroken.size() > KeptBroken) FBroken.pop_front();
}

void TPictureCompleteness::Lost() {
  std::lock_guard Lock(FLock);
  FLossPending = true;
  // The picture in course has lost its tail, or the next its head: it is broken either way.
  if (FOpen) MarkBroken(FOpen->Picture);
}

void TPictureCompleteness::Packet(uint64_t APicture, uint32_t ARtpTime, bool AFinal) {
  std::lock_guard Lock(FLock);
  if (FLossPending) MarkBroken(APicture);
  FLossPending = false;
  // The next picture began before this one's final packet came, with nothing missing in the
  // numbering: the car dropped the picture's tail before sending it. Judged only for a car
  // that marks its pictures' final packets at all.
  if (FOpen && FOpen->RtpTime != ARtpTime && FFinalPacketsMarked) MarkBroken(FOpen->Picture, true);
  FFinalPacketsMarked = FFinalPacketsMarked || AFinal;
  if (AFinal) {
    FOpen.reset();
  } else {
    FOpen = TOpenPicture{APicture, ARtpTime};
  }
}

bool TPictureCompleteness::Whole(uint64_t APicture) const {
  std::lock_guard Lock(FLock);
  return !Find(APicture);
}

bool TPictureCompleteness::CutShort(uint64_t APicture) const {
  std::lock_guard Lock(FLock);
  const TBroken* Known = Find(APicture);
  return Known && Known->OnlyCutShort;
}

}  // namespace kva
