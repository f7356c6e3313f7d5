// kva_screen_meter: the screen meter as a program, for benchmarks that run their receivers and
// cars as programs of their own (the network lab). It finds the largest window on the display,
// fits a picture of the car's proportions into it below a strip of the given height (as the
// agent draws it; 0 for a window the picture fills, letterboxed), waits until the picture's
// code reads there, then watches for SECONDS and prints each picture put on the screen:
//
//   kva_screen_meter [--strip PIXELS] [--picture WxH] [--bottom] [--wait SECONDS] SECONDS
//
//   measuring                              as the watch begins (the picture read)
//   picture LEFT TOP WIDTH HEIGHT          where it watched, in screen pixels
//   UNIX_MICROSECONDS TOP_FRAME BOTTOM_FRAME   a picture first seen then; -1 where a code did not read
//
// Exit status 1 when no picture's code read within the wait (60 s by default).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ScreenMeter.h"

using namespace kva;
using namespace kva::bench;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: kva_screen_meter [--strip PIXELS] [--picture WxH] [--bottom] [--wait SECONDS] SECONDS\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  float Strip = 0;
  int PictureWidth = 1280, PictureHeight = 720, Seconds = -1, Wait = 60;
  bool Bottom = false;
  for (int I = 1; I < argc; ++I) {
    const std::string Argument = argv[I];
    if (Argument == "--bottom") {
      Bottom = true;
    } else if (I + 1 < argc && Argument == "--strip") {
      Strip = std::strtof(argv[++I], nullptr);
    } else if (I + 1 < argc && Argument == "--wait") {
      Wait = std::atoi(argv[++I]);
    } else if (I + 1 < argc && Argument == "--picture") {
      if (std::sscanf(argv[++I], "%dx%d", &PictureWidth, &PictureHeight) != 2) Usage();
    } else if (Argument[0] != '-' && Seconds < 0) {
      Seconds = std::atoi(Argument.c_str());
    } else {
      Usage();
    }
  }
  if (Seconds <= 0 || PictureWidth <= 0 || PictureHeight <= 0) Usage();
  try {
    TScreenMeter Meter;
    TRectF Picture;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Wait);
    for (;;) {
      if (std::chrono::steady_clock::now() > Deadline) {
        std::fprintf(stderr, "kva_screen_meter: no picture's code read on the screen\n");
        return 1;
      }
      std::this_thread::sleep_for(100ms);
      const auto Window = LargestWindow(Meter.XDisplay());
      TVideoFit Fit;
      if (!Window || !FitVideo(static_cast<float>(PictureWidth), static_cast<float>(PictureHeight),
                               static_cast<float>(Window->Width), static_cast<float>(Window->Height), Strip, Fit)) {
        continue;
      }
      const auto Left = static_cast<float>(Window->Left), Top = static_cast<float>(Window->Top);
      Picture = {Fit.Destination.Left + Left, Fit.Destination.Top + Top, Fit.Destination.Right + Left,
                 Fit.Destination.Bottom + Top};
      Meter.Start(Picture, Bottom);
      std::this_thread::sleep_for(500ms);
      const auto Seen = Meter.Seen();
      if (std::any_of(Seen.begin(), Seen.end(), [](const TSeenPicture& A) { return A.Readable(); })) break;
    }
    Meter.Start(Picture, Bottom);
    std::printf("measuring\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(Seconds));
    Meter.Stop();
    std::printf("picture %.0f %.0f %.0f %.0f\n", Picture.Left, Picture.Top, Picture.Width(), Picture.Height());
    for (const TSeenPicture& Seen : Meter.Seen()) {
      const long long At = std::chrono::duration_cast<std::chrono::microseconds>(Seen.AtWall.time_since_epoch()).count();
      std::printf("%lld %lld %lld\n", At, Seen.Top ? static_cast<long long>(*Seen.Top) : -1LL,
                  Seen.Bottom ? static_cast<long long>(*Seen.Bottom) : -1LL);
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "kva_screen_meter: %s\n", E.what());
    return 1;
  }
  return 0;
}
