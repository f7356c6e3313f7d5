// What the AI bridge publishes, received on a real ZeroMQ subscriber: the three parts with
// their exact texts and sizes, and pixels equal to the scaling chain done on the CPU (exact for
// nearest sampling, within one step per channel for linear), in blue, green, red order with
// the top row first.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <cmath>
#include <regex>
#include <thread>

#include "CpuScaling.h"
#include "GuiTest.h"
#include "TestUtil.h"
#include "agent/AiBridge.h"
#include "platform/Form3D.h"
#include "platform/GL.h"
#include "infra/kvaUtils.h"

using namespace kva;
using namespace kva::test;
using namespace std::chrono_literals;

namespace {

// A picture with ramps and hard edges: red rises to the right, green down, blue is a checker.
TCpuPicture KnownPicture() {
  TCpuPicture Picture{1280, 640, 3, std::vector<uint8_t>(1280 * 640 * 3)};
  for (int Y = 0; Y < 640; ++Y) {
    for (int X = 0; X < 1280; ++X) {
      uint8_t* Pixel = &Picture.Bytes[(static_cast<size_t>(Y) * 1280 + X) * 3];
      // Integer ramps: X = 1279 gives 255, X = 640 gives 163200 / 1279, so 127.
      Pixel[0] = static_cast<uint8_t>(X * 255 / 1279);
      Pixel[1] = static_cast<uint8_t>(Y * 255 / 639);
      // Checker of 40-pixel squares: (0, 0) is 0, while (40, 0) and (0, 40) are 255.
      Pixel[2] = ((X / 40 + Y / 40) % 2) ? 255 : 0;
    }
  }
  return Picture;
}

class AiBridgePictureTest : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (IsSkipped()) return;
    Form = std::make_unique<TForm3D>("test", 320, 240);
    // The frame texture as the decoder leaves it: RGBA, the picture's top row first.
    std::vector<uint8_t> Rgba;
    // Each 3-byte pixel gains an alpha of 255, so Rgba ends with 1280 * 640 * 4 bytes.
    for (size_t I = 0; I < Picture.Bytes.size(); I += 3) {
      Rgba.insert(Rgba.end(), {Picture.Bytes[I], Picture.Bytes[I + 1], Picture.Bytes[I + 2], 255});
    }
    GLuint Name = 0;
    glGenTextures(1, &Name);
    Texture = TGLTexture(Name);
    glBindTexture(GL_TEXTURE_2D, Name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1280, 640, 0, GL_RGBA, GL_UNSIGNED_BYTE, Rgba.data());
    // Sets only the minification filter: its GL default expects mipmaps, and without them this
    // single-level texture would be incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  void TearDown() override {
    // The texture is released before the form that was created before it.
    Texture.Reset();
    Form.reset();
    GuiTest::TearDown();
  }

  // Publishes the frame until a subscriber that joined gets it; its parts.
  std::vector<std::string> Publish(TAiBridge& ABridge, const std::string& ACommand) {
    // A fresh context and subscriber for each call; linger 0 keeps closing from blocking, and the
    // empty prefix subscribes to every message.
    zmq::context_t Context;
    zmq::socket_t Frames(Context, zmq::socket_type::sub);
    Frames.set(zmq::sockopt::linger, 0);
    Frames.set(zmq::sockopt::subscribe, "");
    Frames.connect(ABridge.DataEndpoint());
    std::vector<std::string> Parts;
    // Each try sends another frame, because a subscriber that has just connected misses what was
    // published before its subscription reached the publisher.
    const bool Received = WaitUntil([&] {
      EXPECT_TRUE(ABridge.SendFrame(Texture.Get(), ACommand));
      zmq::message_t Part;
      if (!Frames.recv(Part, zmq::recv_flags::dontwait)) {
        std::this_thread::sleep_for(5ms);
        return false;
      }
      Parts = {Part.to_string()};
      while (Part.more() && Frames.recv(Part)) Parts.push_back(Part.to_string());
      return true;
    });
    EXPECT_TRUE(Received);
    return Parts;
  }

  TCpuPicture Picture = KnownPicture();
  std::unique_ptr<TForm3D> Form;
  TGLTexture Texture;
};

}  // namespace

TEST_F(AiBridgePictureTest, ThreePartsAndThePixelsOfTheChain) {
  const struct {
    TAiBridgeSettings Settings;
    // Allowed per-channel difference: 0 for nearest sampling, 1 for linear.
    int MaxDifference;
  } Cases[] = {
      {{}, 0},
      {{.ScaleLinear = true}, 1},
      {{.FrameWidth = 100, .FrameHeight = 50, .ScaleLinear = true}, 1},
      {{.FrameWidth = 100, .FrameHeight = 50}, 0},
      {{.FrameWidth = 1000, .FrameHeight = 500, .ScaleLinear = true}, 1},
      {{.ScaleLinear = true, .ScaleLinearSingleStep = true}, 1},
  };
  const std::string Command = R"({"p":5,"c":1797089802750,"g":1,"s":-0.25,"t":0.5,"b":0})";
  // Taken by copy so that DataQueue can be set for each case.
  for (auto Case : Cases) {
    // The port "*" lets ZeroMQ choose a free one; DataEndpoint gives the bound address.
    Case.Settings.DataQueue = "tcp://127.0.0.1:*";
    SCOPED_TRACE(std::to_string(Case.Settings.FrameWidth) + (Case.Settings.ScaleLinear ? " linear" : " nearest") +
                 (Case.Settings.ScaleLinearSingleStep ? " single step" : ""));
    TAiBridge Bridge;
    ASSERT_TRUE(Bridge.Enable(Case.Settings));
    // Read before publishing, so conn_time must be no earlier.
    const int64_t Before = GetUTCTimestamp();
    const std::vector<std::string> Parts = Publish(Bridge, Command);
    ASSERT_EQ(Parts.size(), 3u);

    std::smatch Match;
    // The first part is a JSON array: a header with conn_time as digits, then the command exactly
    // as sent.
    ASSERT_TRUE(std::regex_match(Parts[0], Match, std::regex(R"(\[\{"conn_time":(\d+),"frame":0,"telemetry":null\},(.*)\])")));
    EXPECT_GE(std::stoll(Match[1]), Before) << "milliseconds since 1970, in full";
    EXPECT_EQ(Match[2], Command);
    const int Width = Case.Settings.FrameWidth, Height = Case.Settings.FrameHeight;
    // Height comes before width: a 100 by 50 frame gives shape [50,100,3].
    EXPECT_EQ(Parts[1], "{\"dtype\":\"uint8\",\"shape\":[" + std::to_string(Height) + "," + std::to_string(Width) + ",3]}");
    // For 100 by 50 that is 15000 bytes.
    ASSERT_EQ(Parts[2].size(), static_cast<size_t>(Width) * Height * 3);

    TCpuPicture Expected = Picture;
    const auto Chain = ScalingChain(Case.Settings);
    // The loop starts at 1, so Chain[0] is never applied; each later step scales the previous
    // result.
    for (size_t I = 1; I < Chain.size(); ++I) {
      Expected = ScaleOnCpu(Expected, Chain[I].Width, Chain[I].Height, Case.Settings.ScaleLinear);
    }
    int Worst = 0;
    for (int Y = 0; Y < Height; ++Y) {
      for (int X = 0; X < Width; ++X) {
        const auto* Got = reinterpret_cast<const uint8_t*>(&Parts[2][(static_cast<size_t>(Y) * Width + X) * 3]);
        const uint8_t* Want = Expected.At(X, Y);
        // Blue, green, red.
        for (int C = 0; C < 3; ++C) Worst = std::max(Worst, std::abs(Got[C] - Want[2 - C]));
      }
    }
    EXPECT_LE(Worst, Case.MaxDifference);
  }
}

TEST_F(AiBridgePictureTest, NothingGoesOutWithoutACommandOrABridge) {
  TAiBridge Bridge;
  // Before Enable.
  EXPECT_FALSE(Bridge.SendFrame(Texture.Get(), "{}")) << "stopped";
  ASSERT_TRUE(Bridge.Enable({.DataQueue = "tcp://127.0.0.1:*"}));
  // An empty command.
  EXPECT_FALSE(Bridge.SendFrame(Texture.Get(), "")) << "before the first pass of the command loop";
  // Texture name 0.
  EXPECT_FALSE(Bridge.SendFrame(0, "{}")) << "no frame texture";
}
