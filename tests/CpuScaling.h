// The AI bridge's scaling chain done on the CPU: the reference the GPU chain is checked against
// (tests) and what a full read-back would have to do after it (benchmarks). One step samples
// the picture before it at the centres of its own pixels: the nearest pixel, or bilinear with
// the edges clamped, as GL samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kva::test {

// A picture of AChannels bytes a pixel, top row first.
struct TCpuPicture {
  int Width = 0, Height = 0, Channels = 4;
  std::vector<uint8_t> Bytes;
  const uint8_t* At(int AX, int AY) const { return &Bytes[(static_cast<size_t>(AY) * Width + AX) * Channels]; }
};

inline TCpuPicture ScaleOnCpu(const TCpuPicture& AFrom, int AWidth, int AHeight, bool ALinear) {
  TCpuPicture To{AWidth, AHeight, AFrom.Channels,
                 std::vector<uint8_t>(static_cast<size_t>(AWidth) * AHeight * AFrom.Channels)};
  const double ScaleX = static_cast<double>(AFrom.Width) / AWidth, ScaleY = static_cast<double>(AFrom.Height) / AHeight;
  for (int Y = 0; Y < AHeight; ++Y) {
    for (int X = 0; X < AWidth; ++X) {
      uint8_t* Pixel = &To.Bytes[(static_cast<size_t>(Y) * AWidth + X) * To.Channels];
      if (!ALinear) {
        std::copy_n(AFrom.At(static_cast<int>((X + 0.5) * ScaleX), static_cast<int>((Y + 0.5) * ScaleY)), To.Channels,
                    Pixel);
        continue;
      }
      const double SX = std::clamp((X + 0.5) * ScaleX - 0.5, 0.0, AFrom.Width - 1.0);
      const double SY = std::clamp((Y + 0.5) * ScaleY - 0.5, 0.0, AFrom.Height - 1.0);
      const int X0 = static_cast<int>(SX), Y0 = static_cast<int>(SY);
      const int X1 = std::min(X0 + 1, AFrom.Width - 1), Y1 = std::min(Y0 + 1, AFrom.Height - 1);
      const double FX = SX - X0, FY = SY - Y0;
      for (int C = 0; C < To.Channels; ++C) {
        const double Top = AFrom.At(X0, Y0)[C] * (1 - FX) + AFrom.At(X1, Y0)[C] * FX;
        const double Bottom = AFrom.At(X0, Y1)[C] * (1 - FX) + AFrom.At(X1, Y1)[C] * FX;
        Pixel[C] = static_cast<uint8_t>(std::lround(Top * (1 - FY) + Bottom * FY));
      }
    }
  }
  return To;
}

}  // namespace kva::test
