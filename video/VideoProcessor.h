// Our video processor: converts a decoded picture (8-bit 4:2:0 planes, as I420 or NV12) to RGB
// with a shader that draws into a texture of any size through a framebuffer, or straight into
// the window at the size it is shown. It honours the
// picture's signalled colour matrix (BT.601, BT.709, BT.2020) and range, and takes BT.601 in
// limited range when nothing is signalled. Made for one picture size.
//
// Threads: UI thread only, with the window's GL context current.
#pragma once

#include <array>

#include "platform/GL.h"

struct AVFrame;

namespace kva {

// Y'CbCr to R'G'B': RGB = Matrix * (YCbCr - Offset), components in 0..1, Matrix row by row.
struct TYuvToRgb {
  std::array<float, 9> Matrix;
  std::array<float, 3> Offset;
};

// The conversion a picture signals: its matrix (libavcodec's AVColorSpace values) and range.
TYuvToRgb YuvToRgbFor(int AColorSpace, bool AFullRange);
// The conversion of a decoded picture, from what its stream signals.
TYuvToRgb YuvToRgbOf(const AVFrame& APicture);

class TVideoProcessor {
public:
  // Raises std::runtime_error when the shader cannot be made.
  TVideoProcessor(int AWidth, int AHeight);
  ~TVideoProcessor();
  TVideoProcessor(const TVideoProcessor&) = delete;
  TVideoProcessor& operator=(const TVideoProcessor&) = delete;

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }

  // Takes APicture's planes (of this processor's size). False for a layout it cannot convert.
  bool Upload(const AVFrame& APicture);
  // Converts the picture last uploaded into the whole of ATarget, whatever its size, top row
  // first as the window draws textures: a picture is uploaded once and drawn at each size asked.
  bool Draw(GLuint ATarget);
  // A rectangle: left, top, right, bottom.
  using TQuad = std::array<float, 4>;
  // Draws the part ASource of the picture last uploaded (texture coordinates, 0 to 1, the top
  // row at 0) into ADestination of the current framebuffer (pixels of the viewport, the top
  // row at 0), its colours times ABrightness: the window shows a picture converted as it is
  // drawn, at the size it is shown.
  bool DrawPicture(const TQuad& ASource, const TQuad& ADestination, float ABrightness);

private:
  void DrawQuad(const TQuad& ASource, const TQuad& ADestination, float ABrightness);

  int FWidth, FHeight;
  bool FUploaded = false, FInterleaved = false;
  TYuvToRgb FConversion{};
  TGLProgram FProgram;
  GLint FMatrixLocation = -1, FOffsetLocation = -1, FInterleavedLocation = -1;
  GLint FDestinationLocation = -1, FSourceLocation = -1, FBrightnessLocation = -1;
  TGLVertexArray FVertexArray;
  TGLTexture FPlanes[3];  // Y, then U and V (I420) or UV (NV12)
  TGLFramebuffer FFramebuffer;
};

}  // namespace kva
