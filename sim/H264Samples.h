// Short H.264 streams made on the spot with GStreamer's x264 encoder, for the tests and the
// benchmarks of the decoder: a test pattern or a solid colour, of a given size, optionally
// with its colour matrix signalled, its frame numbers drawn in as picture codes, or its
// pictures cut in a given number of slices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kva::sim {

struct TH264SampleOptions {
  int Width = 320, Height = 240, Frames = 10, Framerate = 30;
  std::string Pattern = "smpte";  // videotestsrc's pattern; "solid-color" paints Color
  uint32_t Color = 0;             // 0xRRGGBB for "solid-color"
  std::string Colorimetry;        // "bt601", "bt709": converted and signalled so; empty: the default
  int KeyInterval = 30;
  int Bitrate = 2000;  // kbit/s
  bool PictureCode = false;  // each picture carries its frame number (from 0) as PictureCode.h draws it
  int Slices = 0;            // slices a picture; 0: the encoder's choice
};

// The access units, each in byte-stream form (start codes in front of every NAL unit). Raises
// std::runtime_error when GStreamer cannot make the stream.
std::vector<std::string> MakeH264Sample(const TH264SampleOptions& AOptions);

}  // namespace kva::sim
