/*
 * Converts decoded 4:2:0 pictures (I420, its full-range variant, or NV12) to RGB and draws them
 * with OpenGL, along one of two paths fixed when the processor is made. On the Shader path the
 * planes are uploaded as textures and the fragment shader applies a matrix from YuvToRgbFor as it
 * samples them. On the Cpu path libswscale converts each picture into an RGBA buffer, which is
 * uploaded to a single texture. Upload must succeed before Draw or DrawPicture does anything. Both
 * draw calls end in DrawQuad, which binds the textures, sets the uniforms, and puts back the
 * caller's program, vertex array and blending.
 */
#include "VideoProcessor.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kva {

namespace {

// A quad of four vertices (a triangle strip): its first corner at uDestination.xy (clip
// coordinates) shows the picture at uSource.xy (texture coordinates, the top row at 0), the
// opposite corner uDestination.zw shows uSource.zw.
constexpr const char* VertexShader = R"(#version 330 core
uniform vec4 uDestination;
uniform vec4 uSource;
out vec2 vTexCoord;
void main() {
  vec2 Corner = vec2(gl_VertexID == 1 || gl_VertexID == 3 ? 1.0 : 0.0, gl_VertexID >= 2 ? 1.0 : 0.0);
  vTexCoord = mix(uSource.xy, uSource.zw, Corner);
  gl_Position = vec4(mix(uDestination.xy, uDestination.zw, Corner), 0.0, 1.0);
})";

// The picture converted as it is drawn, from its planes.
constexpr const char* PlanesShader = R"(#version 330 core
in vec2 vTexCoord;
uniform sampler2D uY;
uniform sampler2D uU;
uniform sampler2D uV;
uniform bool uInterleaved;
uniform mat3 uMatrix;
uniform vec3 uOffset;
uniform float uBrightness;
out vec4 FragColor;
void main() {
  vec2 Chroma = uInterleaved ? texture(uU, vTexCoord).rg : vec2(texture(uU, vTexCoord).r, texture(uV, vTexCoord).r);
  vec3 Rgb = uMatrix * (vec3(texture(uY, vTexCoord).r, Chroma) - uOffset);
  FragColor = vec4(clamp(Rgb, 0.0, 1.0) * uBrightness, 1.0);
})";

// The picture converted already.
constexpr const char* RgbShader = R"(#version 330 core
in vec2 vTexCoord;
uniform sampler2D uRgb;
uniform float uBrightness;
out vec4 FragColor;
void main() {
  FragColor = vec4(texture(uRgb, vTexCoord).rgb * uBrightness, 1.0);
})";

// Replaces APlane with a new texture whose storage is allocated but holds no data, so later
// uploads only need glTexSubImage2D. The new texture is left bound to the active unit. GL_RG gives
// RG8, GL_RGBA gives RGBA8, and any other format gives R8.
void MakePlane(TGLTexture& APlane, GLenum AFormat, int AWidth, int AHeight) {
  GLuint Name = 0;
  glGenTextures(1, &Name);
  APlane = TGLTexture(Name);
  glBindTexture(GL_TEXTURE_2D, Name);
  const GLint InternalFormat = AFormat == GL_RG ? GL_RG8 : AFormat == GL_RGBA ? GL_RGBA8 : GL_R8;
  glTexImage2D(GL_TEXTURE_2D, 0, InternalFormat, AWidth, AHeight, 0, AFormat, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void UploadPlane(const TGLTexture& APlane, GLenum AFormat, int AWidth, int AHeight, const uint8_t* AData, int ALineSize) {
  glBindTexture(GL_TEXTURE_2D, APlane.Get());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const int BytesPerPixel = AFormat == GL_RG ? 2 : AFormat == GL_RGBA ? 4 : 1;
  // GL_UNPACK_ROW_LENGTH counts pixels, not bytes, so the byte line size is divided by the pixel
  // size. For example, an NV12 UV line of 1984 bytes, at 2 bytes a pixel, is 992 pixels.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, ALineSize / BytesPerPixel);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, AWidth, AHeight, AFormat, GL_UNSIGNED_BYTE, AData);
  // Puts back the GL defaults, so uploads elsewhere do not inherit this picture's row length or
  // byte alignment.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

// libswscale's name of a picture's matrix, as YuvToRgbFor reads it.
int ScalerColorSpace(int AColorSpace) {
  if (AColorSpace == AVCOL_SPC_BT709) return SWS_CS_ITU709;
  if (AColorSpace == AVCOL_SPC_BT2020_NCL || AColorSpace == AVCOL_SPC_BT2020_CL) return SWS_CS_BT2020;
  // Any other matrix, "unspecified" included, falls back to BT.601, which matches YuvToRgbFor.
  return SWS_CS_ITU601;
}

bool IsFullRange(const AVFrame& APicture) {
  // YUVJ420P counts as full range even when color_range does not say so.
  return APicture.color_range == AVCOL_RANGE_JPEG || APicture.format == AV_PIX_FMT_YUVJ420P;
}

}  // namespace

TConversionSite ConversionSiteOfRenderer() {
  const auto* Renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  // When the driver gives no renderer name, the shader path is taken.
  if (!Renderer) return TConversionSite::Shader;
  for (const char* Software : {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"}) {
    // This is a substring match, so any renderer whose name contains one of these words converts
    // on the CPU.
    if (std::strstr(Renderer, Software)) return TConversionSite::Cpu;
  }
  return TConversionSite::Shader;
}

TYuvToRgb YuvToRgbFor(int AColorSpace, bool AFullRange) {
  // Kr and Kb of the matrix; BT.601 for anything else, "unspecified" included.
  double Kr = 0.299, Kb = 0.114;
  if (AColorSpace == AVCOL_SPC_BT709) {
    Kr = 0.2126;
    Kb = 0.0722;
  } else if (AColorSpace == AVCOL_SPC_BT2020_NCL || AColorSpace == AVCOL_SPC_BT2020_CL) {
    Kr = 0.2627;
    Kb = 0.0593;
  }
  const double Kg = 1 - Kr - Kb;
  // Limited range: Y' in 16..235, Cb and Cr in 16..240 around 128.
  const double YScale = AFullRange ? 1.0 : 255.0 / 219.0, CScale = AFullRange ? 1.0 : 255.0 / 224.0;
  // Each row holds an R', G' or B' coefficient for Y', Cb and Cr, in that order. For BT.601 in
  // limited range, Y' is scaled by 255/219 and chroma by 255/224. That gives R = 1.164, 0, 1.596;
  // G = 1.164, -0.392, -0.813; B = 1.164, 2.017, 0.
  const double Rows[9] = {1, 0, 2 * (1 - Kr),  //
                          1, -2 * Kb * (1 - Kb) / Kg, -2 * Kr * (1 - Kr) / Kg,
                          1, 2 * (1 - Kb), 0};
  TYuvToRgb Result{};
  for (int Row = 0; Row < 3; ++Row) {
    Result.Matrix[Row * 3] = static_cast<float>(Rows[Row * 3] * YScale);
    Result.Matrix[Row * 3 + 1] = static_cast<float>(Rows[Row * 3 + 1] * CScale);
    Result.Matrix[Row * 3 + 2] = static_cast<float>(Rows[Row * 3 + 2] * CScale);
  }
  // Y' is offset by 16/255 only in limited range, while chroma is always centred at 128/255.
  Result.Offset = {AFullRange ? 0.0f : 16.0f / 255.0f, 128.0f / 255.0f, 128.0f / 255.0f};
  return Result;
}

TYuvToRgb YuvToRgbOf(const AVFrame& APicture) { return YuvToRgbFor(APicture.colorspace, IsFullRange(APicture)); }

// Each uniform location is looked up once, when the program is linked.
TVideoProcessor::TQuadProgram::TQuadProgram(const char* AFragmentSource)
    : Program(LinkProgram(VertexShader, AFragmentSource)),
      Destination(glGetUniformLocation(Program.Get(), "uDestination")),
      Source(glGetUniformLocation(Program.Get(), "uSource")),
      Brightness(glGetUniformLocation(Program.Get(), "uBrightness")) {}

TVideoProcessor::TVideoProcessor(int AWidth, int AHeight, TConversionSite ASite)
    : FWidth(AWidth), FHeight(AHeight), FSite(ASite),
      FProgram(ASite == TConversionSite::Shader ? PlanesShader : RgbShader) {
  GLuint Name = 0;
  // The vertex array has no attributes, because the vertex shader derives the corners from
  // gl_VertexID. A core profile still needs a vertex array bound in order to draw.
  glGenVertexArrays(1, &Name);
  FVertexArray = TGLVertexArray(Name);
  glGenFramebuffers(1, &Name);
  FFramebuffer = TGLFramebuffer(Name);
  if (ASite == TConversionSite::Cpu) {
    // uRgb reads unit 0, where a sampler points unless told otherwise.
    FRgbStride = (AWidth * 4 + 63) / 64 * 64;  // rows aligned for the converter's SIMD stores
    FRgb.resize(static_cast<size_t>(FRgbStride) * AHeight);
    MakePlane(FRgbTexture, GL_RGBA, AWidth, AHeight);
  } else {
    const GLuint Program = FProgram.Program.Get();
    // The program must be in use for glUniform1i to set its samplers. Units 0 to 2 are set once
    // here and match the units DrawQuad binds.
    glUseProgram(Program);
    glUniform1i(glGetUniformLocation(Program, "uY"), 0);
    glUniform1i(glGetUniformLocation(Program, "uU"), 1);
    glUniform1i(glGetUniformLocation(Program, "uV"), 2);
    FMatrixLocation = glGetUniformLocation(Program, "uMatrix");
    FOffsetLocation = glGetUniformLocation(Program, "uOffset");
    FInterleavedLocation = glGetUniformLocation(Program, "uInterleaved");
    // The chroma size is rounded up, so an odd width of 1365 gives 683 chroma columns.
    const int ChromaWidth = (AWidth + 1) / 2, ChromaHeight = (AHeight + 1) / 2;
    MakePlane(FPlanes[0], GL_RED, AWidth, AHeight);
    MakePlane(FPlanes[1], GL_RED, ChromaWidth, ChromaHeight);
    MakePlane(FPlanes[2], GL_RED, ChromaWidth, ChromaHeight);
    glUseProgram(0);
  }
  // Unbinds the texture that MakePlane left bound.
  glBindTexture(GL_TEXTURE_2D, 0);
}

TVideoProcessor::~TVideoProcessor() = default;

bool TVideoProcessor::Upload(const AVFrame& APicture) {
  const bool Interleaved = APicture.format == AV_PIX_FMT_NV12;
  // A refused layout or size returns before FUploaded changes, so the picture uploaded before can
  // still be drawn. A conversion that fails clears FUploaded instead.
  if (!Interleaved && APicture.format != AV_PIX_FMT_YUV420P && APicture.format != AV_PIX_FMT_YUVJ420P) return false;
  if (APicture.width != FWidth || APicture.height != FHeight) return false;
  FUploaded = FSite == TConversionSite::Cpu ? UploadConverted(APicture) : UploadPlanes(APicture, Interleaved);
  return FUploaded;
}

bool TVideoProcessor::UploadPlanes(const AVFrame& APicture, bool AInterleaved) {
  const int ChromaWidth = (FWidth + 1) / 2, ChromaHeight = (FHeight + 1) / 2;
  glActiveTexture(GL_TEXTURE0);
  UploadPlane(FPlanes[0], GL_RED, FWidth, FHeight, APicture.data[0], APicture.linesize[0]);
  glActiveTexture(GL_TEXTURE1);
  if (AInterleaved) {
    // The UV plane's texture is made for the layout it meets first and again on a change.
    GLint Format = 0;
    glBindTexture(GL_TEXTURE_2D, FPlanes[1].Get());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &Format);
    // A switch between NV12 and I420 remakes the chroma texture in the other format. With NV12,
    // FPlanes[2] is left alone, because the shader reads only uU then.
    if (Format != GL_RG8) MakePlane(FPlanes[1], GL_RG, ChromaWidth, ChromaHeight);
    UploadPlane(FPlanes[1], GL_RG, ChromaWidth, ChromaHeight, APicture.data[1], APicture.linesize[1]);
  } else {
    GLint Format = 0;
    glBindTexture(GL_TEXTURE_2D, FPlanes[1].Get());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &Format);
    if (Format != GL_R8) MakePlane(FPlanes[1], GL_RED, ChromaWidth, ChromaHeight);
    UploadPlane(FPlanes[1], GL_RED, ChromaWidth, ChromaHeight, APicture.data[1], APicture.linesize[1]);
    glActiveTexture(GL_TEXTURE2);
    UploadPlane(FPlanes[2], GL_RED, ChromaWidth, ChromaHeight, APicture.data[2], APicture.linesize[2]);
  }
  // Leaves unit 0 active, so later binds outside this function reach unit 0.
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  FInterleaved = AInterleaved;
  // The matrix and range are taken from each picture, so a change signalled mid-stream applies
  // from the next draw.
  FConversion = YuvToRgbOf(APicture);
  return true;
}

bool TVideoProcessor::UploadConverted(const AVFrame& APicture) {
  // A converter follows a change of the pictures' layout; its matrix and range are set again
  // only when the stream's change.
  FConverter.reset(sws_getCachedContext(FConverter.release(), FWidth, FHeight,
                                        static_cast<AVPixelFormat>(APicture.format), FWidth, FHeight,
                                        AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!FConverter) return false;
  const int ColorSpace = ScalerColorSpace(APicture.colorspace), FullRange = IsFullRange(APicture) ? 1 : 0;
  // The format is part of this check because a changed format can give a fresh context from
  // sws_getCachedContext, carrying default colour details.
  if (APicture.format != FConverterFormat || ColorSpace != FConverterColorSpace || FullRange != FConverterFullRange) {
    const int* Coefficients = sws_getCoefficients(ColorSpace);
    // The output is full-range RGB. Brightness is 0, and contrast and saturation are 1.0 in 16.16
    // fixed point, which leaves the colours as they are.
    if (sws_setColorspaceDetails(FConverter.get(), Coefficients, FullRange, Coefficients, 1, 0, 1 << 16, 1 << 16) < 0) {
      return false;
    }
    FConverterFormat = APicture.format;
    FConverterColorSpace = ColorSpace;
    FConverterFullRange = FullRange;
  }
  // RGBA is one packed plane, so only the first row pointer and stride are used.
  uint8_t* const Rows[4] = {FRgb.data(), nullptr, nullptr, nullptr};
  const int Strides[4] = {FRgbStride, 0, 0, 0};
  // Fewer rows than the picture's height counts as a failure.
  if (sws_scale(FConverter.get(), APicture.data, APicture.linesize, 0, FHeight, Rows, Strides) != FHeight) return false;
  glActiveTexture(GL_TEXTURE0);
  // For example, a stride of 5504 bytes gives a row length of 1376 pixels.
  UploadPlane(FRgbTexture, GL_RGBA, FWidth, FHeight, FRgb.data(), FRgbStride);
  glBindTexture(GL_TEXTURE_2D, 0);
  return true;
}

bool TVideoProcessor::Draw(GLuint ATarget) {
  if (!FUploaded) return false;
  GLint TargetWidth = 0, TargetHeight = 0;
  glBindTexture(GL_TEXTURE_2D, ATarget);
  // A name without level-0 storage reads as size 0 and is refused below.
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &TargetWidth);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &TargetHeight);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (TargetWidth <= 0 || TargetHeight <= 0) return false;

  // Draw into the target; whatever framebuffer and viewport were set are set again after.
  GLint PreviousFramebuffer = 0, PreviousViewport[4] = {};
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &PreviousFramebuffer);
  glGetIntegerv(GL_VIEWPORT, PreviousViewport);
  glBindFramebuffer(GL_FRAMEBUFFER, FFramebuffer.Get());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, ATarget, 0);
  const bool Complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (Complete) {
    glViewport(0, 0, TargetWidth, TargetHeight);
    // The picture's top row at the target's first row, the top as the window draws textures;
    // resampled smoothly, as the programs that read the frame texture have always had it.
    DrawQuad({0, 0, 1, 1}, {-1, -1, 1, 1}, 1.0f, true);
  }
  // Detaches the target, so the framebuffer holds no reference to the caller's texture between
  // calls.
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(PreviousFramebuffer));
  glViewport(PreviousViewport[0], PreviousViewport[1], PreviousViewport[2], PreviousViewport[3]);
  return Complete;
}

bool TVideoProcessor::DrawPicture(const TQuad& ASource, const TQuad& ADestination, float ABrightness) {
  if (!FUploaded) return false;
  GLint Viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, Viewport);
  if (Viewport[2] <= 0 || Viewport[3] <= 0) return false;
  // Maps viewport pixels to clip coordinates, with y flipped. In a viewport 1280 wide, x = 320
  // becomes -0.5; on the vertical axis, y = 0 becomes +1, the top edge.
  const auto X = [&](float APixels) { return APixels / static_cast<float>(Viewport[2]) * 2 - 1; };
  const auto Y = [&](float APixels) { return 1 - APixels / static_cast<float>(Viewport[3]) * 2; };
  // Smooth when shown larger than the part it shows (a quarter pixel's slack for rounding); the
  // nearest texel otherwise: exact at its own size and, where the renderer shades in software,
  // about half a smooth sample's cost.
  const auto Larger = [](float AShown, float APart, int ASize) { return std::abs(AShown) > std::abs(APart) * ASize + 0.25f; };
  // For a picture 1280 wide showing half its width (640 texels): shown at 1000 pixels, 1000 >
  // 640.25 and it is drawn smoothly; shown at 640, it takes the nearest texel. Negative spans from
  // flipped rectangles are compared by size only.
  const bool Magnified = Larger(ADestination[2] - ADestination[0], ASource[2] - ASource[0], FWidth) ||
                         Larger(ADestination[3] - ADestination[1], ASource[3] - ASource[1], FHeight);
  DrawQuad(ASource, {X(ADestination[0]), Y(ADestination[1]), X(ADestination[2]), Y(ADestination[3])}, ABrightness,
           Magnified);
  return true;
}

void TVideoProcessor::DrawQuad(const TQuad& ASource, const TQuad& ADestination, float ABrightness, bool ASmooth) {
  // The caller's program, vertex array and blending come back after; the picture's textures
  // are bound to units 0 to 2 and unbound.
  GLint Program = 0, VertexArray = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &Program);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &VertexArray);
  const GLboolean Blending = glIsEnabled(GL_BLEND);
  // On the Cpu path there is one texture at unit 0; on the Shader path there are three planes at
  // units 0 to 2.
  const TGLTexture* const Textures = FSite == TConversionSite::Cpu ? &FRgbTexture : FPlanes;
  const int TextureCount = FSite == TConversionSite::Cpu ? 1 : 3;
  for (int Unit = 0; Unit < TextureCount; ++Unit) {
    glActiveTexture(GL_TEXTURE0 + Unit);
    glBindTexture(GL_TEXTURE_2D, Textures[Unit].Get());
  }
  if (FSite == TConversionSite::Cpu) {
    // With a single texture, the loop above ends with unit 0 active, so these parameters apply to
    // FRgbTexture. The filter is texture state and stays set, which is why it is set again on
    // every draw.
    const GLint Filter = ASmooth ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, Filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, Filter);
  }
  // The shaders write an alpha of 1 and the picture replaces what lies under it; the caller's
  // blending is turned back on at the end.
  glDisable(GL_BLEND);
  glUseProgram(FProgram.Program.Get());
  if (FSite == TConversionSite::Shader) {
    // GL_TRUE transposes the matrix, because Matrix is stored row by row while GLSL's mat3 is
    // column-major.
    glUniformMatrix3fv(FMatrixLocation, 1, GL_TRUE, FConversion.Matrix.data());
    glUniform3fv(FOffsetLocation, 1, FConversion.Offset.data());
    glUniform1i(FInterleavedLocation, FInterleaved ? 1 : 0);
  }
  glUniform4fv(FProgram.Source, 1, ASource.data());
  glUniform4fv(FProgram.Destination, 1, ADestination.data());
  glUniform1f(FProgram.Brightness, ABrightness);
  glBindVertexArray(FVertexArray.Get());
  // Vertices 0 to 3 become the corners (0,0), (1,0), (0,1) and (1,1), which form two triangles.
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindVertexArray(static_cast<GLuint>(VertexArray));
  glUseProgram(static_cast<GLuint>(Program));
  if (Blending) glEnable(GL_BLEND);
  // Unbinds the units in reverse order, so unit 0 is the active one when the function returns.
  for (int Unit = TextureCount - 1; Unit >= 0; --Unit) {
    glActiveTexture(GL_TEXTURE0 + Unit);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
}

}  // namespace kva
