// The newest decoded picture, handed from the decoding thread to the UI thread by reference: the
// decoder never waits for a picture to be drawn, and a picture being drawn is never freed or half
// replaced (whoever holds it keeps its planes).
//
// Threads: Publish on the decoding thread; Take on the UI thread; the rest on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/libAv.h"
#include "video/PictureTimes.h"

namespace kva {

// The size of a picture as the car sent it.
struct TPictureSize {
  int Width = 0, Height = 0;
  bool operator==(const TPictureSize&) const = default;
};

// One decoded picture: its planes, when its unit came in (100 ns units of the monotonic clock)
// and its other times.
struct TDecodedPicture {
  TAvPtr<AVFrame> Frame;
  int64_t TimeStamp = 0;
  TPictureTimes Times;
};

class TPictureHandoff {
public:
  // Makes APicture the newest; one not taken before it is counted as replaced.
  void Publish(std::shared_ptr<const TDecodedPicture> APicture);
  // The newest picture (again when it was taken before); none before the first.
  std::shared_ptr<const TDecodedPicture> Take();
  // The newest picture's size; empty before the first.
  TPictureSize NewestSize() const;
  // Pictures a newer one replaced before they were taken.
  uint64_t Replaced() const { return FReplaced; }

private:
  mutable std::mutex FLock;
  std::shared_ptr<const TDecodedPicture> FNewest;
  bool FNewestTaken = false;
  std::atomic<uint64_t> FReplaced{0};
};

}  // namespace kva
