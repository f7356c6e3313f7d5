/*
 * Checks the texture bitmap that frames are drawn into: its default size and format, when it
 * creates and drops its GL texture, and how pixels written while it is locked reach both the
 * texture and saved image files. Each test needs the 3D context of a small form, and it is skipped
 * along with GuiTest when there is no display.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "GuiTest.h"
#include "TestUtil.h"
#include "platform/Form3D.h"
#include "stb_image.h"
#include "video/FMXTextureBitmap.h"

using namespace kva;
using namespace kva::test;

namespace {

// Holds a 320 x 240 form only for its 3D context. SetUp returns before making it when GuiTest has
// skipped, and TearDown drops it before the application goes.
class FrameTextureTest : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (IsSkipped()) return;
    Form = std::make_unique<TForm3D>("test", 320, 240);
  }
  void TearDown() override {
    Form.reset();
    GuiTest::TearDown();
  }
  std::unique_ptr<TForm3D> Form;
};

// A context of another type than the form's, which ApplyContext rejects with std::bad_cast.
class TOtherContext : public TContext3D {
public:
  int Width() const override { return 1; }
  int Height() const override { return 1; }
};

TEST_F(FrameTextureTest, SizesAndTheGLTexture) {
  TFMXTextureBitmap Bitmap(PIXELFORMAT_ABGR, true, TMultisample::None);
  EXPECT_EQ(Bitmap.BitmapData().Width(), 720);
  EXPECT_EQ(Bitmap.BitmapData().Height(), 240);
  EXPECT_EQ(Bitmap.BitmapData().PixelFormat(), PIXELFORMAT_ABGR);
  EXPECT_EQ(Bitmap.Texture2D(), 0u) << "no GL texture before ApplyContext";

  Bitmap.ApplyContext(Form->Context());
  const GLuint Texture = Bitmap.Texture2D();
  EXPECT_NE(Texture, 0u);
  Bitmap.SetSize(720, 240);
  EXPECT_EQ(Bitmap.Texture2D(), Texture) << "the same size changes nothing";

  Bitmap.SetSize(1280, 640);
  EXPECT_EQ(Bitmap.Texture2D(), 0u) << "a new size drops the GL texture until ApplyContext";
  EXPECT_EQ(Bitmap.Texture().Width(), 1280);
  EXPECT_EQ(Bitmap.BitmapData().BytesPerPixel(), 4);
  EXPECT_NE(Bitmap.RenderTargetContext(), nullptr);
  Bitmap.ApplyContext(Form->Context());
  EXPECT_NE(Bitmap.Texture2D(), 0u);

  TOtherContext Other;
  // A failed ApplyContext leaves the bitmap with no GL texture at all, not the one it had before.
  EXPECT_THROW(Bitmap.ApplyContext(Other), std::bad_cast);
  EXPECT_EQ(Bitmap.Texture2D(), 0u);
}

TEST_F(FrameTextureTest, BitmapRecordsAndSurfaces) {
  EXPECT_EQ(TBitmapData(4, 4, nullptr, 0, 32, PIXELFORMAT_ABGR).BytesPerPixel(), 4);
  EXPECT_EQ(TBitmapData(4, 4, nullptr, 0, 12, PIXELFORMAT_NV12).BytesPerPixel(), 1);
  EXPECT_EQ(PIXELFORMAT_YV12, 0x32315659u);
  TBitmapSurface Surface;
  // An empty surface answers 0 for any coordinate, even one out of range such as (100, -5).
  EXPECT_EQ(Surface.GetPixels(0, 0), 0u);
  EXPECT_EQ(Surface.GetPixels(100, -5), 0u);
}

TEST_F(FrameTextureTest, TheProcessorSidePictureIsUploadedAndSaved) {
  TTempDir Dir;
  TFMXTextureBitmap Bitmap(PIXELFORMAT_ABGR, false, TMultisample::None);
  Bitmap.SetSize(64, 32);
  Bitmap.ApplyContext(Form->Context());
  Bitmap.LockTexture();
  TBitmapData& Data = Bitmap.BitmapData();
  ASSERT_NE(Data.Data, nullptr);
  EXPECT_EQ(Data.Pitch, 64 * 4);
  for (int Y = 0; Y < 32; ++Y) {
    for (int X = 0; X < 64; ++X) {
      uint8_t* Pixel = Data.Data + Y * Data.Pitch + X * 4;
      // Pixel (X, Y) gets G = X and R = Y, so its position can be read back: (7, 5) becomes B 10,
      // G 7, R 5.
      Pixel[0] = 10;                      // B
      Pixel[1] = static_cast<uint8_t>(X); // G
      Pixel[2] = static_cast<uint8_t>(Y); // R
      Pixel[3] = 255;
    }
  }
  // Unlocking uploads the picture and clears Data and Pitch.
  Bitmap.UnlockTexture();
  EXPECT_EQ(Bitmap.BitmapData().Data, nullptr);
  EXPECT_EQ(Bitmap.BitmapData().Pitch, 0);

  // The texture holds the picture.
  std::vector<uint8_t> Read(64 * 32 * 4);
  glBindTexture(GL_TEXTURE_2D, Bitmap.Texture2D());
  // Read back in the same BGRA order, pixel (7, 5) starts at byte (5 * 64 + 7) * 4, with G the
  // next byte and R the one after.
  glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, Read.data());
  EXPECT_EQ(Read[(5 * 64 + 7) * 4 + 1], 7);
  EXPECT_EQ(Read[(5 * 64 + 7) * 4 + 2], 5);

  for (const char* Name : {"frame.png", "FRAME.BMP"}) {
    Bitmap.SaveToFile(Dir.File(Name));
    int Width = 0, Height = 0, Channels = 0;
    // Asking stb_image for 4 channels gives RGBA order, so pixel (7, 5) reads 5, 7, 10 whichever
    // file format was written.
    stbi_uc* Image = stbi_load(Dir.File(Name).c_str(), &Width, &Height, &Channels, 4);
    ASSERT_NE(Image, nullptr) << Name;
    EXPECT_EQ(Width, 64);
    EXPECT_EQ(Height, 32);
    const stbi_uc* Pixel = Image + (5 * 64 + 7) * 4;
    EXPECT_EQ(std::vector<int>({Pixel[0], Pixel[1], Pixel[2]}), std::vector<int>({5, 7, 10})) << Name;
    stbi_image_free(Image);
  }
  EXPECT_THROW(Bitmap.SaveToFile(Dir.File("frame.xyz")), std::invalid_argument);
}

}  // namespace
