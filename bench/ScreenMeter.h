// What a driver sees, read from the screen: a meter that grabs the X server's framebuffer
// (MIT-SHM) where a receiver shows a car's picture, about every 1.5 ms, and reads the picture
// code the car draws at the top of each picture, and, with cars that draw it there too, at its
// bottom (see sim/PictureCode.h). Each change of what is shown there is a picture put on the
// screen; one whose codes do not read, or disagree, is a broken picture (data missing in part of
// it, or a part taken from another picture). Used by the screen benchmarks and the network lab.
//
// Threads: the meter grabs on a thread of its own; Seen may be called at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/VideoFit.h"

typedef struct _XDisplay Display;

namespace kva::bench {

// A picture put on the screen: when the meter first saw it, and the frame numbers its codes
// read (none where a code did not read).
struct TSeenPicture {
  std::chrono::steady_clock::time_point At;
  std::chrono::system_clock::time_point AtWall;
  std::optional<uint32_t> Top, Bottom;
  std::optional<uint32_t> Packet;  // the second band of the top code: the car's last command applied
  bool Readable() const { return Top.has_value(); }
  // Both codes read the same frame: the picture is whole from top to bottom.
  bool Whole() const { return Top && Bottom && *Top == *Bottom; }
};

// The largest window shown on the screen (the receiver's: one at a time), where it is.
struct TWindowPlace {
  unsigned long Id = 0;
  int Left = 0, Top = 0, Width = 0, Height = 0;
};
std::optional<TWindowPlace> LargestWindow(Display* ADisplay);

class TScreenMeter {
public:
  // Opens the display ($DISPLAY); raises std::runtime_error without one or without MIT-SHM.
  TScreenMeter();
  ~TScreenMeter();
  TScreenMeter(const TScreenMeter&) = delete;
  TScreenMeter& operator=(const TScreenMeter&) = delete;
  Display* XDisplay() const { return FDisplay; }

  // Grabs the picture shown at APicture (screen pixels) from now on; ABottom: read the bottom
  // code too. Forgets what it saw before.
  void Start(const TRectF& APicture, bool ABottom = false);
  void Stop();
  std::vector<TSeenPicture> Seen();

private:
  void Grab(TRectF APicture, bool ABottom);

  Display* FDisplay;
  std::thread FThread;
  std::atomic<bool> FRunning{false};
  std::mutex FLock;
  std::vector<TSeenPicture> FSeen;
};

}  // namespace kva::bench
