/*
 * Draws and reads back two bands of black and white cells, carrying a frame number and a packet
 * number. Band packs a value modulo 2^24 into the top 24 bits of a word and a check byte into the
 * low 8. DrawPictureCode paints that word most significant bit first as 32 luma cells.
 * ReadPictureCode samples the centre of each cell in an RGBA image and accepts the code only when
 * both check bytes match.
 */
#include "PictureCode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kva::sim {

namespace {

constexpr int Cells = 32;
constexpr int ValueBits = 24;
constexpr uint8_t Black = 16, White = 235;  // limited-range luma

// XORs the three bytes of the value into one byte, then XORs in a fixed constant.
uint32_t Check(uint32_t AValue) { return ((AValue ^ (AValue >> 8) ^ (AValue >> 16)) & 0xFF) ^ 0x5A; }

// Frame 2^24 + 1 becomes value 1, giving the word (1 << 8) | Check(1).
uint32_t Band(uint32_t AValue) {
  const uint32_t Value = AValue % PictureCodeModulo;
  return (Value << 8) | Check(Value);
}

// At 720 rows a band is 30 rows, and both bands take 60; a picture under 24 rows still gets 1 row
// a band.
int BandHeight(int AHeight) { return std::max(1, AHeight / 24); }

}  // namespace

int PictureCodeHeight(int AHeight) { return 2 * BandHeight(AHeight); }

void DrawPictureCode(uint8_t* ALuma, int AStride, int AWidth, int AHeight, TPictureCode ACode, TCodePlace APlace) {
  const int Height = BandHeight(AHeight);
  // Moves to the last two bands' rows; max keeps a very short picture from moving above its start.
  if (APlace == TCodePlace::Bottom) ALuma += static_cast<size_t>(std::max(0, AHeight - 2 * Height)) * AStride;
  const uint32_t Bands[2] = {Band(ACode.Frame), Band(ACode.Packet)};
  for (int Index = 0; Index < 2; ++Index) {
    for (int Cell = 0; Cell < Cells; ++Cell) {
      const bool One = (Bands[Index] >> (Cells - 1 - Cell)) & 1;
      // Integer division spreads the remainder, so the cells cover the whole width: 1280 gives 40
      // columns each, and 100 gives cells 0–3 and 3–6.
      const int Left = Cell * AWidth / Cells, Right = (Cell + 1) * AWidth / Cells;
      for (int Row = Index * Height; Row < (Index + 1) * Height && Row < AHeight; ++Row) {
        std::memset(ALuma + static_cast<size_t>(Row) * AStride + Left, One ? White : Black, Right - Left);
      }
    }
  }
}

std::optional<TPictureCode> ReadPictureCode(const uint8_t* ARgba, int AStride, float ALeft, float ATop, float AWidth,
                                            float AHeight) {
  // Samples the middle row of each band and the middle column of each cell, so scaling and edge
  // blur do not shift a reading into a neighbouring cell.
  const float BandRows = AHeight / 24;
  uint32_t Bands[2] = {0, 0};
  for (int Index = 0; Index < 2; ++Index) {
    const int Row = static_cast<int>(std::floor(ATop + (Index + 0.5f) * BandRows));
    for (int Cell = 0; Cell < Cells; ++Cell) {
      const int Column = static_cast<int>(std::floor(ALeft + (Cell + 0.5f) * AWidth / Cells));
      const uint8_t* Pixel = ARgba + static_cast<size_t>(Row) * AStride + static_cast<size_t>(Column) * 4;
      // The weights add up to 256, so the shift gives a weighted luma from 0 to 255.
      const int Luma = (77 * Pixel[0] + 150 * Pixel[1] + 29 * Pixel[2]) >> 8;
      // A low threshold: the code reads also where the picture is shown darker (down to about a
      // third of its brightness, as under the driver's overlay).
      Bands[Index] = (Bands[Index] << 1) | (Luma >= 64 ? 1u : 0u);
    }
  }
  TPictureCode Code{Bands[0] >> 8, Bands[1] >> 8};
  // Either band failing its check rejects both numbers.
  if ((Bands[0] & 0xFF) != Check(Code.Frame) || (Bands[1] & 0xFF) != Check(Code.Packet)) return std::nullopt;
  return Code;
}

}  // namespace kva::sim
