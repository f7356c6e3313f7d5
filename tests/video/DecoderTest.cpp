#include "video/libDecoderDxva.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <utility>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "../gui/GuiTest.h"
#include "platform/Form3D.h"
#include "platform/Texture.h"
#include "platform/libAv.h"
#include "sim/H264Samples.h"
#include "sim/PictureCode.h"
#include "video/PicturePainter.h"
#include "video/VideoProcessor.h"

using namespace kva;
using namespace kva::test;

namespace {

const uint8_t* Bytes(const std::string& AUnit) { return reinterpret_cast<const uint8_t*>(AUnit.data()); }
uint32_t Size(const std::string& AUnit) { return static_cast<uint32_t>(AUnit.size()); }

// A decoder that counts its pictures and checks they are raised on the calling thread.
struct TCountingDecoder {
  TVideoDecoderDxva Decoder;
  int Pictures = 0;
  bool OnAnotherThread = false;
  TCountingDecoder() {
    Decoder.SetOnNewFrame(TVideoDecoderDxva::TNotifyEvent([this, Caller = std::this_thread::get_id()](TVideoDecoderDxva*) {
      ++Pictures;
      OnAnotherThread |= std::this_thread::get_id() != Caller;
    }));
    Decoder.Init();
  }
};

TEST(DecoderTest, EveryAccessUnitGivesItsPictureWithinTheCallHoweverItsStartCodeCame) {
  const auto Units = sim::MakeH264Sample({.Width = 320, .Height = 240, .Frames = 12, .KeyInterval = 5});
  struct TCase {
    const char* Name;
    bool StartIncluded;
  };
  for (const TCase Case : {TCase{"whole units", true}, TCase{"leading start code moved to the unit before", false}}) {
    TCountingDecoder Counting;
    for (size_t I = 0; I < Units.size(); ++I) {
      std::string Unit = Units[I];
      // As the stream is cut when every unit but the first leaves its start code to the one
      // before it.
      if (!Case.StartIncluded && I > 0) Unit.erase(0, 4);
      Counting.Decoder.DecodeFrame(Bytes(Unit), Size(Unit), Case.StartIncluded);
      EXPECT_EQ(Counting.Pictures, static_cast<int>(I + 1)) << Case.Name << ", unit " << I;
    }
    EXPECT_FALSE(Counting.OnAnotherThread) << Case.Name;
    EXPECT_FALSE(Counting.Decoder.HardwareDecoding()) << "these machines have no GPU";
  }
}

TEST(DecoderTest, CorruptAndTruncatedUnitsGiveNoPictureOrAnErrorAndTheStreamRecovers) {
  const auto Units = sim::MakeH264Sample({.Width = 320, .Height = 240, .Frames = 6, .KeyInterval = 3});
  std::mt19937 Random(7);
  std::string Noise(5000, '\0');
  for (char& C : Noise) C = static_cast<char>(Random());
  std::string Flipped = Units[1];
  for (size_t I = 10; I < Flipped.size(); I += 7) Flipped[I] = static_cast<char>(~Flipped[I]);
  const std::string Cases[] = {
      "",   std::string("\0\0\0\1", 4), std::string("\0\0\1", 3), Noise,
      Units[0].substr(0, Units[0].size() / 2),  // a key frame cut in half
      Flipped,  "\0\0\0\1" + Noise,
  };
  TCountingDecoder Counting;
  for (const std::string& Unit : Cases) {
    const int Before = Counting.Pictures;
    try {
      Counting.Decoder.DecodeFrame(Bytes(Unit), Size(Unit), true);
    } catch (const TMftError& E) {
      EXPECT_TRUE(std::string(E.what()).starts_with("MFT Error: ")) << E.what();
    }
    EXPECT_LE(Counting.Pictures - Before, 1);
  }
  // The next key frame brings the pictures back.
  const int Before = Counting.Pictures;
  for (size_t I = 3; I < Units.size(); ++I) Counting.Decoder.DecodeFrame(Bytes(Units[I]), Size(Units[I]), true);
  EXPECT_EQ(Counting.Pictures - Before, 3);
}

TEST(DecoderTest, CheckHrNamesTheCodeInHexAndTheStep) {
  EXPECT_EQ(CHECK_HR(0, "fine"), 0);
  const std::pair<int32_t, const char*> Cases[] = {
      {1, "MFT Error: 00000001 step"},
      {AVERROR_INVALIDDATA, "MFT Error: BEBBB1B7 step"},
      {-1, "MFT Error: FFFFFFFF step"},
  };
  for (const auto& [Code, Text] : Cases) {
    try {
      CHECK_HR(Code, "step");
      ADD_FAILURE() << Code;
    } catch (const TMftError& E) {
      EXPECT_STREQ(E.what(), Text);
      EXPECT_EQ(E.Code(), Code);
    }
  }
}

// A colour as the stream carries it: Y', Cb, Cr, 0 to 255.
using TYcbcr = std::array<uint8_t, 3>;

// What the conversion makes of one colour, 0 to 255.
TPixel Converted(const TYuvToRgb& AConversion, const TYcbcr& AColour, float ABrightness = 1.0f) {
  uint8_t Rgb[3] = {};
  for (int Row = 0; Row < 3; ++Row) {
    float Value = 0;
    for (int Column = 0; Column < 3; ++Column) {
      Value += AConversion.Matrix[Row * 3 + Column] * (AColour[Column] / 255.0f - AConversion.Offset[Column]);
    }
    Rgb[Row] = static_cast<uint8_t>(std::lround(std::clamp(Value, 0.0f, 1.0f) * ABrightness * 255));
  }
  return {Rgb[0], Rgb[1], Rgb[2]};
}

TEST(DecoderTest, ConversionFollowsTheSignalledMatrixAndRange) {
  // What a mid grey and a saturated red of each kind give: the matrix and range are chosen as
  // signalled, and an unsignalled stream is BT.601 in limited range.
  const TYuvToRgb Unspecified = YuvToRgbFor(AVCOL_SPC_UNSPECIFIED, false), Bt601 = YuvToRgbFor(AVCOL_SPC_SMPTE170M, false),
                  Bt709 = YuvToRgbFor(AVCOL_SPC_BT709, false), Full601 = YuvToRgbFor(AVCOL_SPC_BT470BG, true);
  struct TCase {
    const char* Name;
    const TYuvToRgb& Conversion;
    TYcbcr Colour;
    std::array<int, 3> Rgb;
  };
  const TCase Cases[] = {
      {"unsigned: BT.601 red, limited", Unspecified, {81, 90, 240}, {255, 0, 0}},
      {"BT.601 red, limited", Bt601, {81, 90, 240}, {255, 0, 0}},
      {"BT.601 red read as BT.709", Bt709, {81, 90, 240}, {255, 24, 0}},
      {"BT.709 red, limited", Bt709, {63, 102, 240}, {255, 0, 0}},
      {"BT.601 red, full range", Full601, {76, 85, 255}, {255, 0, 0}},
      {"black, limited", Bt709, {16, 128, 128}, {0, 0, 0}},
      {"white, limited", Bt709, {235, 128, 128}, {255, 255, 255}},
      {"black, full range", Full601, {0, 128, 128}, {0, 0, 0}},
  };
  for (const TCase& Case : Cases) {
    const TPixel Seen = Converted(Case.Conversion, Case.Colour);
    const int Rgb[3] = {Seen.R, Seen.G, Seen.B};
    for (int I = 0; I < 3; ++I) EXPECT_NEAR(Rgb[I], Case.Rgb[I], 2) << Case.Name << ", component " << I;
  }
}

class DecoderCopyTest : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (IsSkipped()) return;
    Form = std::make_unique<TForm3D>("decoder", 320, 240);
    Painter = std::make_unique<TPicturePainter>();
  }
  void TearDown() override {
    Painter.reset();
    Form.reset();
    GuiTest::TearDown();
  }

  // The window's way to a texture: the painter copies ADecoder's newest picture and draws it
  // into ATexture2D.
  bool CopyFrame(TVideoDecoderDxva& ADecoder, GLuint ATexture2D, int64_t* ATimeStamp) {
    return Painter->CopyFrame(ADecoder.Pictures(), ATimeStamp) && Painter->DrawInto(ATexture2D);
  }

  // An RGBA texture of the window layer, painted one colour.
  std::unique_ptr<TTexture> Target(int AWidth, int AHeight, uint32_t ABgra) {
    auto Texture = std::make_unique<TTexture>();
    Texture->SetSize(AWidth, AHeight);
    Texture->Initialize();
    const std::vector<uint32_t> Pixels(static_cast<size_t>(AWidth) * AHeight, ABgra);
    Texture->UpdateTexture(reinterpret_cast<const uint8_t*>(Pixels.data()), AWidth * 4);
    return Texture;
  }

  // The texture's pixel at x, y (row 0 is the top as the window draws it).
  static TPixel PixelOf(const TTexture& ATexture, int AX, int AY) {
    GLuint Framebuffer = 0;
    glGenFramebuffers(1, &Framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, Framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, ATexture.Handle(), 0);
    uint8_t Rgba[4] = {};
    glReadPixels(AX, AY, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, Rgba);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &Framebuffer);
    return TPixel{Rgba[0], Rgba[1], Rgba[2]};
  }

  // The picture code the texture shows.
  static std::optional<sim::TPictureCode> CodeOf(const TTexture& ATexture) {
    GLuint Framebuffer = 0;
    glGenFramebuffers(1, &Framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, Framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, ATexture.Handle(), 0);
    std::vector<uint8_t> Rgba(static_cast<size_t>(ATexture.Width()) * ATexture.Height() * 4);
    glReadPixels(0, 0, ATexture.Width(), ATexture.Height(), GL_RGBA, GL_UNSIGNED_BYTE, Rgba.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &Framebuffer);
    return sim::ReadPictureCode(Rgba.data(), ATexture.Width() * 4, 0, 0, ATexture.Width(), ATexture.Height());
  }

  std::unique_ptr<TForm3D> Form;
  std::unique_ptr<TPicturePainter> Painter;
};

TEST_F(DecoderCopyTest, CopyFrameBeforeTheFirstPictureLeavesTargetAndTimeStampAlone) {
  TVideoDecoderDxva Decoder;
  Decoder.Init();
  const auto Texture = Target(64, 32, 0xFF102030);
  int64_t TimeStamp = -5;
  EXPECT_FALSE(CopyFrame(Decoder, Texture->Handle(), &TimeStamp));
  EXPECT_EQ(TimeStamp, -5);
  EXPECT_EQ(PixelOf(*Texture, 10, 10), (TPixel{0x10, 0x20, 0x30}));
  EXPECT_EQ(Painter->ProcessorCreations(), 0);
}

TEST_F(DecoderCopyTest, AChangeOfPictureSizeRemakesTheConverterOnce) {
  TVideoDecoderDxva Decoder;
  Decoder.Init();
  const auto Texture = Target(128, 64, 0xFF000000);
  std::vector<std::string> Units = sim::MakeH264Sample({.Width = 320, .Height = 240, .Frames = 3});
  const auto Larger = sim::MakeH264Sample({.Width = 640, .Height = 360, .Frames = 3});
  Units.insert(Units.end(), Larger.begin(), Larger.end());
  int64_t Previous = 0;
  for (size_t I = 0; I < Units.size(); ++I) {
    Decoder.DecodeFrame(Bytes(Units[I]), Size(Units[I]), true);
    int64_t TimeStamp = 0;
    ASSERT_TRUE(CopyFrame(Decoder, Texture->Handle(), &TimeStamp)) << I;
    EXPECT_GT(TimeStamp, Previous) << "each picture carries the time its unit came in";
    Previous = TimeStamp;
    EXPECT_EQ(Painter->PictureSize().Width, I < 3 ? 320 : 640) << I;
  }
  EXPECT_EQ(Painter->PictureSize().Height, 360);
  EXPECT_EQ(Painter->ProcessorCreations(), 2);
}

TEST_F(DecoderCopyTest, TheColoursOfAKnownPictureSurviveInBt601AndBt709) {
  struct TCase {
    const char* Colorimetry;
    uint32_t Color;
  };
  for (const TCase& Case : {TCase{"bt601", 0xC83C28}, TCase{"bt709", 0xC83C28}, TCase{"bt709", 0x28B45A},
                            TCase{"bt601", 0x28B45A}}) {
    TVideoDecoderDxva Decoder;
    Decoder.Init();
    const auto Units = sim::MakeH264Sample({.Width = 320,
                                            .Height = 240,
                                            .Frames = 2,
                                            .Pattern = "solid-color",
                                            .Color = Case.Color,
                                            .Colorimetry = Case.Colorimetry,
                                            .Bitrate = 8000});
    for (const auto& Unit : Units) Decoder.DecodeFrame(Bytes(Unit), Size(Unit), true);
    const auto Texture = Target(320, 240, 0xFF000000);
    ASSERT_TRUE(CopyFrame(Decoder, Texture->Handle(), nullptr));
    const TPixel Expected{uint8_t(Case.Color >> 16), uint8_t(Case.Color >> 8), uint8_t(Case.Color)};
    for (const auto& [X, Y] : {std::pair{160, 120}, std::pair{5, 5}, std::pair{314, 234}}) {
      const TPixel Seen = PixelOf(*Texture, X, Y);
      EXPECT_NEAR(Seen.R, Expected.R, 6) << Case.Colorimetry << " " << Seen << " at " << X << "," << Y;
      EXPECT_NEAR(Seen.G, Expected.G, 6) << Case.Colorimetry << " " << Seen << " at " << X << "," << Y;
      EXPECT_NEAR(Seen.B, Expected.B, 6) << Case.Colorimetry << " " << Seen << " at " << X << "," << Y;
    }
  }
}

TEST_F(DecoderCopyTest, TheTopOfThePictureIsTheTopOfTheTexture) {
  // SMPTE bars: white-ish grey bar on the left at the top, and the dark strip at the bottom.
  TVideoDecoderDxva Decoder;
  Decoder.Init();
  const auto Units = sim::MakeH264Sample({.Width = 320, .Height = 240, .Frames = 1, .Bitrate = 8000});
  Decoder.DecodeFrame(Bytes(Units[0]), Size(Units[0]), true);
  const auto Texture = Target(320, 240, 0xFF000000);
  ASSERT_TRUE(CopyFrame(Decoder, Texture->Handle(), nullptr));
  const TPixel Top = PixelOf(*Texture, 10, 20), Bottom = PixelOf(*Texture, 10, 230);
  EXPECT_GT(Top.R, 150) << Top;
  EXPECT_GT(Top.G, 150) << Top;
  EXPECT_LT(Bottom.R, 120) << Bottom;
}

// Where the access unit's second slice lies: its NAL unit from the start code to the next one.
std::pair<size_t, size_t> SecondSlice(const std::string& AUnit) {
  std::vector<size_t> Starts;  // where each NAL unit's start code begins
  for (size_t I = 0; I + 3 < AUnit.size(); ++I) {
    if (AUnit[I] == 0 && AUnit[I + 1] == 0 && AUnit[I + 2] == 1) Starts.push_back(I > 0 && AUnit[I - 1] == 0 ? I - 1 : I);
  }
  Starts.push_back(AUnit.size());
  int Slices = 0;
  for (size_t N = 0; N + 1 < Starts.size(); ++N) {
    const size_t Header = AUnit.find('\1', Starts[N]) + 1;
    const int Type = AUnit[Header] & 0x1F;
    if ((Type == 1 || Type == 5) && ++Slices == 2) return {Starts[N], Starts[N + 1]};
  }
  ADD_FAILURE() << "the unit has a single slice";
  return {AUnit.size(), AUnit.size()};
}

// The access unit without its second slice (a lost packet that carried it).
std::string WithoutSecondSlice(const std::string& AUnit) {
  const auto [Begin, End] = SecondSlice(AUnit);
  return AUnit.substr(0, Begin) + AUnit.substr(End);
}

// The access unit with the data of its second slice garbled past the slice's header: every
// packet came, but the car's encoder (or anything on its way) made a slice the decoder cannot
// read, which it conceals.
std::string WithSecondSliceGarbled(const std::string& AUnit) {
  const auto [Begin, End] = SecondSlice(AUnit);
  std::string Garbled = AUnit;
  for (size_t I = Begin + 10; I < End; I += 3) Garbled[I] = static_cast<char>(Garbled[I] ^ 0x5A);
  return Garbled;
}

TEST_F(DecoderCopyTest, APictureWithDataMissingOrABrokenReferenceIsNeverHandedOnTillTheNextKeyPicture) {
  // Frames 0-9 and 10-19 each begin with a key picture; unit 4 loses data in each case.
  const auto Units = sim::MakeH264Sample(
      {.Width = 320, .Height = 240, .Frames = 14, .Pattern = "solid-color", .KeyInterval = 10, .PictureCode = true, .Slices = 4});
  // When a packet was lost, the unit that follows the loss says data was missing, as the
  // depayloader marks it: the decoder alone cannot tell (it conceals a missing slice or
  // reference without a word). A slice that came but does not decode the decoder finds itself.
  enum class TDamage { SliceLost, UnitLost, SliceGarbled };
  struct TCase {
    const char* Name;
    TDamage Damage;
    int MarkedMissing;  // the unit that says data was missing before it; -1: none
    unsigned Broken;
  };
  for (const TCase& Case : {TCase{"a slice lost", TDamage::SliceLost, 4, 6}, TCase{"a unit lost", TDamage::UnitLost, 5, 5},
                            TCase{"a slice garbled", TDamage::SliceGarbled, -1, 6}}) {
    TVideoDecoderDxva Decoder;
    Decoder.Init();
    const auto Texture = Target(320, 240, 0xFF000000);
    for (uint32_t Frame = 0; Frame < Units.size(); ++Frame) {
      if (Frame == 4 && Case.Damage == TDamage::UnitLost) continue;
      std::string Unit = Units[Frame];
      if (Frame == 4 && Case.Damage == TDamage::SliceLost) Unit = WithoutSecondSlice(Unit);
      if (Frame == 4 && Case.Damage == TDamage::SliceGarbled) Unit = WithSecondSliceGarbled(Unit);
      Decoder.DecodeFrame(Bytes(Unit), Size(Unit), true, static_cast<int>(Frame) == Case.MarkedMissing);
      ASSERT_TRUE(CopyFrame(Decoder, Texture->Handle(), nullptr)) << Case.Name << ": frame " << Frame;
      const auto Shown = CodeOf(*Texture);
      ASSERT_TRUE(Shown) << Case.Name << ": frame " << Frame << " shows no readable code";
      EXPECT_EQ(Shown->Frame, Frame < 4 || Frame >= 10 ? Frame : 3) << Case.Name;
    }
    EXPECT_EQ(Decoder.BrokenPictures(), Case.Broken) << Case.Name;
  }
}

// A picture of four quadrants, each one colour (Y, Cb, Cr): top left, top right, bottom left,
// bottom right. Laid out as I420, or NV12 when AInterleaved.
TAvPtr<AVFrame> QuadrantPicture(int AWidth, int AHeight, bool AInterleaved, int AColorSpace, bool AFullRange,
                                const std::array<TYcbcr, 4>& AQuadrants) {
  TAvPtr<AVFrame> Picture(av_frame_alloc());
  Picture->format = AInterleaved ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  Picture->width = AWidth;
  Picture->height = AHeight;
  Picture->colorspace = static_cast<AVColorSpace>(AColorSpace);
  Picture->color_range = AFullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  EXPECT_EQ(av_frame_get_buffer(Picture.get(), 0), 0);
  const auto Quadrant = [&](int AX, int AY) { return AQuadrants[(AY >= AHeight / 2 ? 2 : 0) + (AX >= AWidth / 2 ? 1 : 0)]; };
  for (int Y = 0; Y < AHeight; ++Y) {
    for (int X = 0; X < AWidth; ++X) Picture->data[0][Y * Picture->linesize[0] + X] = Quadrant(X, Y)[0];
  }
  for (int Y = 0; Y < AHeight / 2; ++Y) {
    for (int X = 0; X < AWidth / 2; ++X) {
      const TYcbcr Colour = Quadrant(X * 2, Y * 2);
      if (AInterleaved) {
        Picture->data[1][Y * Picture->linesize[1] + X * 2] = Colour[1];
        Picture->data[1][Y * Picture->linesize[1] + X * 2 + 1] = Colour[2];
      } else {
        Picture->data[1][Y * Picture->linesize[1] + X] = Colour[1];
        Picture->data[2][Y * Picture->linesize[2] + X] = Colour[2];
      }
    }
  }
  return Picture;
}

void ExpectNear(const TPixel& ASeen, const TPixel& AExpected, const std::string& AWhere) {
  EXPECT_NEAR(ASeen.R, AExpected.R, 3) << AWhere << ": " << ASeen << " for " << AExpected;
  EXPECT_NEAR(ASeen.G, AExpected.G, 3) << AWhere << ": " << ASeen << " for " << AExpected;
  EXPECT_NEAR(ASeen.B, AExpected.B, 3) << AWhere << ": " << ASeen << " for " << AExpected;
}

// The processor on both sites: converting in the shader and on the CPU give the same picture.
class VideoProcessorTest : public DecoderCopyTest, public testing::WithParamInterface<TConversionSite> {};

const std::array<TYcbcr, 4> Quadrants = {TYcbcr{81, 90, 240}, TYcbcr{145, 54, 34}, TYcbcr{41, 240, 110},
                                         TYcbcr{170, 166, 16}};

TEST_P(VideoProcessorTest, EachQuadrantKeepsItsPlaceAndColourInEveryLayoutMatrixAndRange) {
  struct TCase {
    const char* Name;
    bool Interleaved;
    int ColorSpace;
    bool FullRange;
  };
  for (const TCase& Case : {TCase{"I420 BT.601 limited", false, AVCOL_SPC_SMPTE170M, false},
                            TCase{"NV12 BT.709 limited", true, AVCOL_SPC_BT709, false},
                            TCase{"I420 BT.709 full", false, AVCOL_SPC_BT709, true},
                            TCase{"NV12 unspecified", true, AVCOL_SPC_UNSPECIFIED, false}}) {
    TVideoProcessor Processor(64, 48, GetParam());
    const auto Picture = QuadrantPicture(64, 48, Case.Interleaved, Case.ColorSpace, Case.FullRange, Quadrants);
    ASSERT_TRUE(Processor.Upload(*Picture)) << Case.Name;
    // At its own size and at a third of it.
    for (const auto& [Width, Height] : {std::pair{64, 48}, std::pair{22, 16}}) {
      const auto Texture = Target(Width, Height, 0xFF000000);
      ASSERT_TRUE(Processor.Draw(Texture->Handle())) << Case.Name;
      const TYuvToRgb Conversion = YuvToRgbFor(Case.ColorSpace, Case.FullRange);
      for (int Quadrant = 0; Quadrant < 4; ++Quadrant) {
        const int X = (Quadrant % 2 * 2 + 1) * Width / 4, Y = (Quadrant / 2 * 2 + 1) * Height / 4;
        ExpectNear(PixelOf(*Texture, X, Y), Converted(Conversion, Quadrants[Quadrant]),
                   std::string(Case.Name) + ", " + std::to_string(Width) + " wide, quadrant " + std::to_string(Quadrant));
      }
    }
  }
}

TEST_P(VideoProcessorTest, APartDrawnIntoTheWindowIsDimmedAndMaybeEnlarged) {
  TVideoProcessor Processor(64, 48, GetParam());
  const auto Picture = QuadrantPicture(64, 48, false, AVCOL_SPC_BT709, false, Quadrants);
  ASSERT_TRUE(Processor.Upload(*Picture));
  const TYuvToRgb Conversion = YuvToRgbFor(AVCOL_SPC_BT709, false);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, 320, 240);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // The right half of the picture at the window's top left, dimmed, four times its size; the
  // bottom left quadrant at its own size further down.
  ASSERT_TRUE(Processor.DrawPicture({0.5f, 0, 1, 1}, {0, 0, 128, 192}, 0.4f));
  ASSERT_TRUE(Processor.DrawPicture({0, 0.5f, 0.5f, 1}, {200, 150, 232, 174}, 1.0f));
  glFinish();
  // The window's row Y from the top.
  const auto WindowPixel = [](int AX, int AY) {
    uint8_t Rgba[4] = {};
    glReadBuffer(GL_BACK);
    glReadPixels(AX, 240 - 1 - AY, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, Rgba);
    return TPixel{Rgba[0], Rgba[1], Rgba[2]};
  };
  ExpectNear(WindowPixel(64, 48), Converted(Conversion, Quadrants[1], 0.4f), "top right, dimmed");
  ExpectNear(WindowPixel(64, 144), Converted(Conversion, Quadrants[3], 0.4f), "bottom right, dimmed");
  ExpectNear(WindowPixel(216, 162), Converted(Conversion, Quadrants[2]), "bottom left");
  ExpectNear(WindowPixel(240, 162), TPixel{0, 0, 0}, "beside it");
}

INSTANTIATE_TEST_SUITE_P(Sites, VideoProcessorTest, testing::Values(TConversionSite::Shader, TConversionSite::Cpu),
                         [](const testing::TestParamInfo<TConversionSite>& AInfo) {
                           return AInfo.param == TConversionSite::Shader ? "Shader" : "Cpu";
                         });

}  // namespace
