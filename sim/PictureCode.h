// The numbers a simulated car draws into its camera picture so that a program can read them
// back from whatever shows the picture (a decoded frame, the agent's window, a scaled copy):
// two bands across the top, the first holding the frame number, the second the "p" of the last
// command applied; and, where a test must tell a picture whole from top to bottom, the same
// two bands across the bottom. A band is 32 cells, black or white, across the whole width: 24 bits of the
// number (modulo 2^24, most significant first) and an 8-bit check, so that a picture without
// the code, or one read from the wrong place, is told apart instead of giving a wrong number.
// Cells of 1/32 of the width and 1/24 of the height survive encoding and scaling to a few
// pixels each.
#pragma once

#include <cstdint>
#include <optional>

namespace kva::sim {

struct TPictureCode {
  uint32_t Frame = 0;   // modulo 2^24
  uint32_t Packet = 0;  // modulo 2^24
  bool operator==(const TPictureCode&) const = default;
};

constexpr uint32_t PictureCodeModulo = 1u << 24;

// The rows the two bands take at the top of a picture AHeight rows high.
int PictureCodeHeight(int AHeight);

enum class TCodePlace : uint8_t { Top, Bottom };

// Draws the code into the luma plane of a picture (one byte a pixel, AStride bytes a row).
// The chroma under the bands is the caller's: neutral keeps the cells black and white.
void DrawPictureCode(uint8_t* ALuma, int AStride, int AWidth, int AHeight, TPictureCode ACode,
                     TCodePlace APlace = TCodePlace::Top);

// Reads the code from an RGBA image (4 bytes a pixel, AStride bytes a row, top row first) in
// which the picture was drawn into the rectangle ALeft, ATop, AWidth x AHeight (pixels, the
// picture scaled to it). Nothing when a check fails.
std::optional<TPictureCode> ReadPictureCode(const uint8_t* ARgba, int AStride, float ALeft, float ATop, float AWidth,
                                            float AHeight);

}  // namespace kva::sim
