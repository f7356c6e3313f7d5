// kva-replay: plays a drive recording in a window with its commands drawn over the video.
//   kva-replay RECORDING [--speed X] [--screenshot FILE]
// Over the bottom of the picture: the steering bar (the white mark from the middle), throttle
// (green) and brake (red) bars, the gear (R, N, D boxes; the one in force lit) and who drove (AI
// on blue for the AI program, DRIVER on white). Over the top: the time line with the current
// time, and the car's speed from its last report. Space pauses and plays on; Left and Right step
// one frame while paused and go 5 s back or on while playing; Esc closes. At the end the replay
// pauses on the last frame. With --screenshot the last frame shown is saved as a PNG file and
// the window closes at the end of the recording.
#include <SDL.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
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
using Clock = std::chrono::steady_clock;

namespace {

constexpr int BarHeight = 48, TimeLineHeight = 22;
constexpr int64_t SeekUs = 5000000;

// Letters 3 pixels wide and 5 high, a row a number of 3 bits (left bit first), for the few
// labels the replay writes: digits, time and speed signs, and the words it uses.
constexpr int GlyphScale = 2, GlyphAdvance = 4 * GlyphScale;
const std::map<char, std::array<uint8_t, 5>> Glyphs = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {':', {0, 2, 0, 2, 0}},
    {'/', {1, 1, 2, 4, 4}}, {'-', {0, 0, 7, 0, 0}}, {'A', {2, 5, 7, 5, 5}}, {'D', {6, 5, 5, 5, 6}},
    {'E', {7, 4, 6, 4, 7}}, {'I', {7, 2, 2, 2, 7}}, {'N', {6, 5, 5, 5, 5}}, {'P', {6, 5, 6, 4, 4}},
    {'R', {6, 5, 6, 5, 5}}, {'S', {3, 4, 2, 1, 6}}, {'U', {5, 5, 5, 5, 7}}, {'V', {5, 5, 5, 5, 2}},
};

int TextWidth(std::string_view AText) { return static_cast<int>(AText.size()) * GlyphAdvance - GlyphScale; }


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

void DrawText(SDL_Renderer* ARenderer, int X, int Y, std::string_view AText, uint8_t ALevel) {
  for (const char Letter : AText) {
    if (const auto Glyph = Glyphs.find(Letter); Glyph != Glyphs.end()) {
      for (int Row = 0; Row < 5; ++Row) {
        for (int Column = 0; Column < 3; ++Column) {
          if (Glyph->second[Row] & (4 >> Column)) {
            Fill(ARenderer, X + Column * GlyphScale, Y + Row * GlyphScale, GlyphScale, GlyphScale, ALevel, ALevel, ALevel);
          }
        }
      }
    }
    X += GlyphAdvance;
  }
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
    const int Left = GearLeft + (Gear + 1) * 28;
    Fill(ARenderer, Left, Top + 12, 24, 24, Lit ? 250 : 70, Lit ? 200 : 70, Lit ? 40 : 70);
    DrawText(ARenderer, Left + 9, Top + 19, std::string_view("RND").substr(Gear + 1, 1), Lit ? 20 : 200);
  }
  const bool Ai = ACommand->FromAi;
  const std::string_view Who = Ai ? "AI" : "DRIVER";
  const int WhoLeft = GearLeft + 3 * 28 + 16;
  Fill(ARenderer, WhoLeft, Top + 12, TextWidth(Who) + 12, 24, Ai ? 60 : 230, Ai ? 120 : 230, Ai ? 255 : 230);
  DrawText(ARenderer, WhoLeft + 6, Top + 19, Who, Ai ? 255 : 20);
}

std::string TimeText(int64_t AMicroseconds) {
  const int64_t Tenths = AMicroseconds / 100000;
  char Text[32];
  std::snprintf(Text, sizeof Text, "%02lld:%02lld.%lld", static_cast<long long>(Tenths / 600),
                static_cast<long long>(Tenths / 10 % 60), static_cast<long long>(Tenths % 10));
  return Text;
}

// Over the top of the picture: the time line (where AFrame is in the drive), the time, PAUSED
// while paused, and the car's speed from its last report.
void DrawTimeLine(SDL_Renderer* ARenderer, const TDriveLog& ALog, size_t AFrame, bool APaused, int AWidth) {
  Fill(ARenderer, 0, 0, AWidth, TimeLineHeight, 24, 24, 24, 160);
  const int64_t First = ALog.Frames.front().TimeUs, Length = ALog.Frames.back().TimeUs - First;
  const int64_t Now = ALog.Frames[AFrame].TimeUs - First;
  const int Track = AWidth - 16;
  Fill(ARenderer, 8, 16, Track, 4, 70, 70, 70);
  Fill(ARenderer, 8, 16, Length > 0 ? static_cast<int>(static_cast<double>(Now) / static_cast<double>(Length) * Track) : Track,
       4, 250, 200, 40);
  DrawText(ARenderer, 8, 3, TimeText(Now) + " / " + TimeText(Length) + (APaused ? "  PAUSED" : ""), 230);
  const std::optional<size_t> Text = ALog.Frames[AFrame].CarText;
  if (!Text) return;
  const nlohmann::ordered_json& Report = ALog.CarTexts[*Text].Text;
  const auto Speed = Report.is_object() ? Report.find("speed") : Report.end();
  if (Speed == Report.end() || !Speed->is_number()) return;
  char Label[48];
  std::snprintf(Label, sizeof Label, "SPEED %.2f", Speed->get<double>());
  DrawText(ARenderer, AWidth - 8 - TextWidth(Label), 3, Label, 230);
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
  TPictureCursor Pictures(ABase + ".h264");

  const TSdlVideo Sdl;
  TSdlPtr<SDL_Window> Window;
  TSdlPtr<SDL_Renderer> Renderer;
  TSdlPtr<SDL_Texture> Picture;
  std::unique_ptr<TPictureScaler> ToWindow;  // for pictures of another size or format than the first
  int Width = 0, Height = 0;
  size_t Index = 0;
  bool Playing = true;
  // Draws what is on screen now: the frame at Index, the time line and the command.
  const auto Draw = [&] {
    SDL_RenderCopy(Renderer.get(), Picture.get(), nullptr, nullptr);
    DrawTimeLine(Renderer.get(), Log, Index, !Playing, Width);
    DrawCommand(Renderer.get(), Log.Frames[Index].Command, Width, Height);
  };
  // Shows frame AIndex; false when the video has no picture for it.
  const auto Show = [&](size_t AIndex) {
    const AVFrame* Frame = Pictures.Go(AIndex);
    if (!Frame) return false;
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
    if (Frame->width != Width || Frame->height != Height ||
        (Frame->format != AV_PIX_FMT_YUV420P && Frame->format != AV_PIX_FMT_YUVJ420P)) {
      if (!ToWindow) ToWindow = std::make_unique<TPictureScaler>(TFrameSize{Width, Height}, AV_PIX_FMT_YUV420P);
      Frame = ToWindow->Scale(Frame);
    }
    SDL_UpdateYUVTexture(Picture.get(), nullptr, Frame->data[0], Frame->linesize[0], Frame->data[1], Frame->linesize[1],
                         Frame->data[2], Frame->linesize[2]);
    Index = AIndex;
    return true;
  };
  if (!Show(0)) throw std::runtime_error(ABase + ".h264: no picture to play");
  // While playing, the log's clock runs ASpeed times as fast as the wall clock from here on.
  auto ClockStart = Clock::now();
  int64_t ClockFromUs = Log.Frames.front().TimeUs;
  const auto RestartClock = [&] {
    ClockStart = Clock::now();
    ClockFromUs = Log.Frames[Index].TimeUs;
  };
  // The frame 5 s back or on from the one shown.
  const auto FrameAt = [&](int64_t ATimeUs) {
    const auto It = std::lower_bound(Log.Frames.begin(), Log.Frames.end(), ATimeUs,
                                     [](const TFrameRow& ARow, int64_t ATime) { return ARow.TimeUs < ATime; });
    return static_cast<size_t>(std::min<ptrdiff_t>(It - Log.Frames.begin(), static_cast<ptrdiff_t>(Log.Frames.size()) - 1));
  };
  size_t Last = Log.Frames.size() - 1;  // the last frame the video has a picture for, once found
  bool Quit = false, Changed = true;
  while (!Quit) {
    for (SDL_Event Event; SDL_PollEvent(&Event);) {
      Quit |= Event.type == SDL_QUIT;
      if (Event.type == SDL_WINDOWEVENT) Changed = true;
      if (Event.type != SDL_KEYDOWN) continue;
      const SDL_Keycode Key = Event.key.keysym.sym;
      Quit |= Key == SDLK_ESCAPE;
      if (Key == SDLK_SPACE) {
        Playing = !Playing;
        RestartClock();
        Changed = true;
      } else if (Key == SDLK_LEFT || Key == SDLK_RIGHT) {
        const bool Back = Key == SDLK_LEFT;
        size_t Target = Index;
        if (!Playing) {
          Target = Back ? (Index > 0 ? Index - 1 : 0) : std::min(Index + 1, Last);
        } else {
          Target = std::min(FrameAt(Log.Frames[Index].TimeUs + (Back ? -SeekUs : SeekUs)), Last);
        }
        if (Target != Index && !Show(Target)) Last = Index;
        RestartClock();
        Changed = true;
      }
    }
    if (Playing) {
      if (Index == Last) {
        if (!AScreenshot.empty()) break;
        Playing = false;  // the end: paused on the last frame
        Changed = true;
      } else {
        const auto Due = ClockStart + std::chrono::microseconds(static_cast<int64_t>(
                                          static_cast<double>(Log.Frames[Index + 1].TimeUs - ClockFromUs) / ASpeed));
        if (Clock::now() >= Due) {
          if (!Show(Index + 1)) Last = Index;
          Changed = true;
        } else {
          const auto Wait = std::chrono::duration_cast<std::chrono::milliseconds>(Due - Clock::now()).count();
          SDL_WaitEventTimeout(nullptr, static_cast<int>(std::clamp<int64_t>(Wait, 1, 50)));
        }
      }
    } else if (!Changed) {
      SDL_WaitEventTimeout(nullptr, 100);
    }
    if (Changed) {
      Draw();
      SDL_RenderPresent(Renderer.get());
      Changed = false;
    }
  }
  std::printf("kva-replay: frame %zu of %zu\n", Index + 1, Log.Frames.size());
  if (!AScreenshot.empty()) {
    Draw();
    if (!SavePng(Renderer.get(), Width, Height, AScreenshot)) {
      std::fprintf(stderr, "kva-replay: %s cannot be written\n", AScreenshot.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string Base, Screenshot, SpeedText;
  double Speed = 1;
  constexpr const char* Usage =
      "usage: kva-replay RECORDING [--speed X] [--screenshot FILE]\n"
      "  RECORDING  a recording's .json, .h264 or base name; X > 0 times real time\n"
      "  keys: Space pauses and plays on; Left, Right: a frame back or on while paused, 5 s while\n"
      "        playing; Esc closes\n";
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
