// kva-replay: plays a drive recording in a window with its commands drawn over the video.
//   kva-replay RECORDING [--speed X] [--screenshot FILE]
// Over the bottom of the picture: the steering bar (the white mark from the middle), throttle
// (green) and brake (red) bars, the gear (R, N, D boxes; the one in force lit) and who drove (a
// blue box for the AI program, white for the driver). With --screenshot the last frame shown is saved
// as a PNG file and the window closes at the end of the recording.
#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

#include <stb_image_write.h>

#include "dataset/DriveLog.h"
#include "dataset/VideoFiles.h"

using namespace kva::dataset;

namespace {

constexpr int BarHeight = 48;

std::string ReadFile(const std::string& AFileName) {
  std::ifstream File(AFileName, std::ios::binary);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

void Fill(SDL_Renderer* ARenderer, int X, int Y, int W, int H, uint8_t R, uint8_t G, uint8_t B, uint8_t A = 255) {
  SDL_SetRenderDrawColor(ARenderer, R, G, B, A);
  const SDL_Rect Rect{X, Y, W, H};
  SDL_RenderFillRect(ARenderer, &Rect);
}

// The command in force, over the bottom of a picture AWidth wide and AHeight high.
void DrawCommand(SDL_Renderer* ARenderer, const std::optional<TDriveCommand>& ACommand, int AWidth, int AHeight) {
  const int Top = AHeight - BarHeight;
  Fill(ARenderer, 0, Top, AWidth, BarHeight, 24, 24, 24, 160);
  if (!ACommand) return;
  // Steering: half the width, a mark from the middle to the side steered to.
  const int SteerWidth = AWidth / 2, Middle = SteerWidth / 2 + 8;
  Fill(ARenderer, 8, Top + 8, SteerWidth, 12, 64, 64, 64);
  const int Reach = static_cast<int>(std::clamp(ACommand->Steering, -1.0, 1.0) * SteerWidth / 2);
  Fill(ARenderer, std::min(Middle, Middle + Reach), Top + 8, std::max(2, std::abs(Reach)), 12, 255, 255, 255);
  // Throttle and brake below it.
  const int Pedal = SteerWidth / 2 - 4;
  Fill(ARenderer, 8, Top + 28, static_cast<int>(std::clamp(ACommand->Throttle, 0.0, 1.0) * Pedal), 12, 40, 200, 60);
  Fill(ARenderer, 16 + Pedal, Top + 28, static_cast<int>(std::clamp(ACommand->Braking, 0.0, 1.0) * Pedal), 12, 220, 40, 40);
  // Gear: R, N, D; then who drove.
  const int GearLeft = SteerWidth + 24;
  for (int Gear = -1; Gear <= 1; ++Gear) {
    const bool Lit = std::clamp(ACommand->Gear, -1, 1) == Gear;
    Fill(ARenderer, GearLeft + (Gear + 1) * 28, Top + 12, 24, 24, Lit ? 250 : 70, Lit ? 200 : 70, Lit ? 40 : 70);
  }
  const bool Ai = ACommand->FromAi;
  Fill(ARenderer, GearLeft + 3 * 28 + 16, Top + 12, 24, 24, Ai ? 60 : 230, Ai ? 120 : 230, Ai ? 255 : 230);
}

bool SavePng(SDL_Renderer* ARenderer, int AWidth, int AHeight, const std::string& AFileName) {
  std::vector<uint8_t> Pixels(static_cast<size_t>(AWidth) * AHeight * 3);
  if (SDL_RenderReadPixels(ARenderer, nullptr, SDL_PIXELFORMAT_RGB24, Pixels.data(), AWidth * 3) != 0) return false;
  return stbi_write_png(AFileName.c_str(), AWidth, AHeight, 3, Pixels.data(), AWidth * 3) != 0;
}

// The window's SDL objects, each freed by its owner.
struct TSdlDeleter {
  void operator()(SDL_Window* AWindow) const { SDL_DestroyWindow(AWindow); }
  void operator()(SDL_Renderer* ARenderer) const { SDL_DestroyRenderer(ARenderer); }
  void operator()(SDL_Texture* ATexture) const { SDL_DestroyTexture(ATexture); }
};
template <typename T>
using TSdlPtr = std::unique_ptr<T, TSdlDeleter>;

struct TSdlVideo {
  TSdlVideo() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) throw std::runtime_error(std::string("SDL: ") + SDL_GetError());
  }
  ~TSdlVideo() { SDL_Quit(); }
};

int Replay(const std::string& ABase, double ASpeed, const std::string& AScreenshot) {
  const TDriveLog Log = ReadDriveLog(ReadFile(ABase + ".json"));
  for (const std::string& Problem : Log.Problems) std::fprintf(stderr, "kva-replay: %s\n", Problem.c_str());
  if (Log.Frames.empty()) throw std::runtime_error(ABase + ".json: no frame to play");
  TH264Reader Video(ABase + ".h264");

  const TSdlVideo Sdl;
  TSdlPtr<SDL_Window> Window;
  TSdlPtr<SDL_Renderer> Renderer;
  TSdlPtr<SDL_Texture> Picture;
  std::unique_ptr<TPictureScaler> ToWindow;  // for pictures of another size or format than the first
  int Width = 0, Height = 0;
  // The log's clock, from the first frame on, runs ASpeed times as fast as the wall clock.
  const auto Start = std::chrono::steady_clock::now();
  size_t Index = 0;
  bool Quit = false;
  while (!Quit && Index < Log.Frames.size() && Video.Next()) {
    const AVFrame* Frame = Video.Picture();
    if (!Frame) continue;
    const TFrameRow& Row = Log.Frames[Index++];
    if (!Window) {
      Width = Frame->width;
      Height = Frame->height;
      Window.reset(SDL_CreateWindow(("kva-replay " + ABase).c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                    Width, Height, 0));
      // Software drawing: a replay needs no GPU and looks the same everywhere.
      if (Window) Renderer.reset(SDL_CreateRenderer(Window.get(), -1, SDL_RENDERER_SOFTWARE));
      if (Renderer) {
        SDL_SetRenderDrawBlendMode(Renderer.get(), SDL_BLENDMODE_BLEND);
        Picture.reset(
            SDL_CreateTexture(Renderer.get(), SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, Width, Height));
      }
      if (!Picture) throw std::runtime_error(std::string("SDL: ") + SDL_GetError());
    }
    const auto Due = Start + std::chrono::microseconds(
                                 static_cast<int64_t>((Row.TimeUs - Log.Frames.front().TimeUs) / ASpeed));
    for (SDL_Event Event; SDL_PollEvent(&Event);) {
      Quit |= Event.type == SDL_QUIT || (Event.type == SDL_KEYDOWN && Event.key.keysym.sym == SDLK_ESCAPE);
    }
    std::this_thread::sleep_until(Due);
    if (Frame->width != Width || Frame->height != Height ||
        (Frame->format != AV_PIX_FMT_YUV420P && Frame->format != AV_PIX_FMT_YUVJ420P)) {
      if (!ToWindow) ToWindow = std::make_unique<TPictureScaler>(TFrameSize{Width, Height}, AV_PIX_FMT_YUV420P);
      Frame = ToWindow->Scale(Frame);
    }
    SDL_UpdateYUVTexture(Picture.get(), nullptr, Frame->data[0], Frame->linesize[0], Frame->data[1], Frame->linesize[1],
                         Frame->data[2], Frame->linesize[2]);
    SDL_RenderCopy(Renderer.get(), Picture.get(), nullptr, nullptr);
    DrawCommand(Renderer.get(), Row.Command, Width, Height);
    if (!AScreenshot.empty() && Index == Log.Frames.size() && !SavePng(Renderer.get(), Width, Height, AScreenshot)) {
      std::fprintf(stderr, "kva-replay: %s cannot be written\n", AScreenshot.c_str());
    }
    SDL_RenderPresent(Renderer.get());
  }
  std::printf("kva-replay: %zu of %zu frames shown\n", Index, Log.Frames.size());
  if (!AScreenshot.empty() && Index < Log.Frames.size() && Renderer) SavePng(Renderer.get(), Width, Height, AScreenshot);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string Base, Screenshot, SpeedText;
  double Speed = 1;
  constexpr const char* Usage =
      "usage: kva-replay RECORDING [--speed X] [--screenshot FILE]\n"
      "  RECORDING  a recording's .json, .h264 or base name; X > 0 times real time\n";
  const auto Fail = [&](const std::string& AText) {
    std::fprintf(stderr, "kva-replay: %s\n%s", AText.c_str(), Usage);
    return 2;
  };
  for (int I = 1; I < argc; ++I) {
    const std::string Argument = argv[I];
    if (Argument == "--help" || Argument == "-h") {
      std::fputs(Usage, stdout);
      return 0;
    }
    if (Argument == "--speed" || Argument == "--screenshot") {
      if (I + 1 >= argc) return Fail(Argument + " needs a value");
      (Argument == "--speed" ? SpeedText : Screenshot) = argv[++I];
    } else if (Argument.starts_with("-")) {
      return Fail("unknown option " + Argument);
    } else if (!Base.empty()) {
      return Fail("one recording at a time");
    } else {
      Base = Argument;
    }
  }
  if (Base.empty()) return Fail("no recording given");
  if (!SpeedText.empty()) {
    char* End = nullptr;
    Speed = std::strtod(SpeedText.c_str(), &End);
    if (End == SpeedText.c_str() || *End != '\0' || !(Speed > 0)) return Fail("--speed takes a number above 0");
  }
  if (Base.ends_with(".json") || Base.ends_with(".h264")) Base.resize(Base.size() - 5);
  av_log_set_level(AV_LOG_ERROR);
  try {
    return Replay(Base, Speed, Screenshot);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "kva-replay: %s\n", E.what());
    return 1;
  }
}
