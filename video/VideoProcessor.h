// Our video processor: converts a decoded picture (8-bit 4:2:0 planes, as I420 or NV12) to RGB
// and draws it into a texture of any size through a framebuffer, or straight into the window at
// the size it is shown. It honours the picture's signalled colour matrix (BT.601, BT.709,
// BT.2020) and range, and takes BT.601 in limited range when nothing is signalled. Made for one
// picture size.
//
// Threads: UI thread only, with the window's GL context current.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/GL.h"
#include "platform/libAv.h"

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

// Where a picture's colours are converted.
enum class TConversionSite {
  // In the fragment shader, from the planes as decoded, as the picture is drawn: free on a GPU.
  Shader,
  // Once per picture on the CPU (libswscale's SIMD code) into an RGB texture that drawing only
  // samples: where the renderer shades every pixel in software, three plane samples and a
  // matrix per pixel shown cost several times the conversion.
  Cpu,
};
// Cpu when the current context's renderer is a software one, Shader otherwise.
TConversionSite ConversionSiteOfRenderer();

class TVideoProcessor {
public:
  // Raises std::runtime_error when the shader cannot be made.
  TVideoProcessor(int AWidth, int AHeight, TConversionSite ASite);
  ~TVideoProcessor();
  TVideoProcessor(const TVideoProcessor&) = delete;
  TVideoProcessor& operator=(const TVideoProcessor&) = delete;

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }

  // Takes APicture (of this processor's size): its planes, or its colours converted. False for
  // a layout it cannot convert.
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
  // A program that draws a quad of the picture's textures.
  struct TQuadProgram {
    TQuadProgram(const char* AFragmentSource);
    TGLProgram Program;
    GLint Destination, Source, Brightness;
  };

  bool UploadPlanes(const AVFrame& APicture, bool AInterleaved);
  bool UploadConverted(const AVFrame& APicture);
  // ASmooth: bilinear samples of the converted picture rather than the nearest texel (the
  // planes are always sampled smoothly).
  void DrawQuad(const TQuad& ASource, const TQuad& ADestination, float ABrightness, bool ASmooth);

  int FWidth, FHeight;
  TConversionSite FSite;
  bool FUploaded = false;
  TGLVertexArray FVertexArray;
  TGLFramebuffer FFramebuffer;
  TQuadProgram FProgram;
  // Shader: the planes and how to convert them.
  bool FInterleaved = false;
  TYuvToRgb FConversion{};
  GLint FMatrixLocation = -1, FOffsetLocation = -1, FInterleavedLocation = -1;
  TGLTexture FPlanes[3];  // Y, then U and V (I420) or UV (NV12)
  // Cpu: the converter, set for the last picture's layout, matrix and range, and its output.
  TAvPtr<SwsContext> FConverter;
  int FConverterFormat = -1, FConverterColorSpace = -1, FConverterFullRange = -1;
  // RGBA rows of FRgbStride bytes: the texture's own layout, which uploads as a plain copy.
  std::vector<uint8_t> FRgb;
  int FRgbStride = 0;
  TGLTexture FRgbTexture;
};

}  // namespace kva
