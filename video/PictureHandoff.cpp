/*
 * Keeps the newest decoded picture under one lock: Publish swaps it in and counts an untaken
 * predecessor, while Take hands out a shared reference and marks it taken.
 */
#include "PictureHandoff.h"

#include <utility>

extern "C" {
#include <libavutil/frame.h>
}

namespace kva {

void TPictureHandoff::Publish(std::shared_ptr<const TDecodedPicture> APicture) {
  std::shared_ptr<const TDecodedPicture> Replaced;  // freed after the lock: its planes are the slow part
  {
    std::lock_guard Lock(FLock);
    Replaced = std::exchange(FNewest, std::move(APicture));
    // For example, publishing A and then B before any Take counts A once, while a Take between
    // them leaves the count alone.
    if (Replaced && !FNewestTaken) ++FReplaced;
    FNewestTaken = false;
  }
}

std::shared_ptr<const TDecodedPicture> TPictureHandoff::Take() {
  std::lock_guard Lock(FLock);
  FNewestTaken = FNewestTaken || FNewest != nullptr;
  return FNewest;
}

TPictureSize TPictureHandoff::NewestSize() const {
  std::lock_guard Lock(FLock);
  return FNewest ? TPictureSize{FNewest->Frame->width, FNewest->Frame->height} : TPictureSize{};
}

}  // namespace kva
