#include "PictureCompleteness.h"

#include <algorithm>

namespace kva {

void TPictureCompleteness::MarkBroken(uint64_t APicture) {
  if (std::find(FBroken.begin(), FBroken.end(), APicture) != FBroken.end()) return;
  FBroken.push_back(APicture);
  if (FBroken.size() > KeptBroken) FBroken.pop_front();
}

void TPictureCompleteness::Lost() {
  std::lock_guard Lock(FLock);
  FLossPending = true;
  // The picture in course has lost its tail, or the next its head: it is broken either way.
  if (FOpenPicture) MarkBroken(*FOpenPicture);
}

void TPictureCompleteness::Packet(uint64_t APicture, bool AFinal) {
  std::lock_guard Lock(FLock);
  if (FLossPending) MarkBroken(APicture);
  FLossPending = false;
  // The next picture began before this one's final packet came, with nothing missing in the
  // numbering: the car dropped the picture's tail before sending it. Judged only for a car
  // that marks its pictures' final packets at all.
  if (FOpenPicture && *FOpenPicture != APicture && FFinalPacketsMarked) MarkBroken(*FOpenPicture);
  FFinalPacketsMarked = FFinalPacketsMarked || AFinal;
  if (AFinal) {
    FOpenPicture.reset();
  } else {
    FOpenPicture = APicture;
  }
}

bool TPictureCompleteness::Whole(uint64_t APicture) const {
  std::lock_guard Lock(FLock);
  return std::find(FBroken.begin(), FBroken.end(), APicture) == FBroken.end();
}

}  // namespace kva
