// The AI bridge's publication on these machines (software GL under Xvfb):
// - the cost of SendFrame per frame, default size with nearest sampling and with smooth
//   halving, against a full read-back of the 1280 x 640 frame followed by the same chain on
//   the CPU, in the same run (median, p99, and the ratio of the medians);
// - the delay from a frame being in the frame texture to a subscriber on loopback (standing
//   in for the AI program) holding all three parts of its message, at 30 frames per second.
// Needs a display: run under xvfb-run.
//
//   bench/kva_ai_bridge_bench [frames]
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "BenchUtil.h"
#include "agent/AiBridge.h"
#include "platform/Application.h"
#include "platform/Form3D.h"
#include "tests/CpuScaling.h"

using namespace kva;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration ADuration) { return std::chrono::duration<double, std::milli>(ADuration).count(); }

// What the original way costs: the whole frame read back, then the chain and the
// conversion to blue, green, red on the CPU.
std::vector<uint8_t> FullReadBack(GLuint AFramebuffer, const std::vector<TFrameSize>& AChain, bool ALinear) {
  test::TCpuPicture Picture{1280, 640, 4, std::vector<uint8_t>(1280 * 640 * 4)};
  glBindFramebuffer(GL_READ_FRAMEBUFFER, AFramebuffer);
  glReadPixels(0, 0, 1280, 640, GL_RGBA, GL_UNSIGNED_BYTE, Picture.Bytes.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  for (size_t I = 1; I < AChain.size(); ++I) Picture = test::ScaleOnCpu(Picture, AChain[I].Width, AChain[I].Height, ALinear);
  std::vector<uint8_t> Bgr;
  Bgr.reserve(static_cast<size_t>(Picture.Width) * Picture.Height * 3);
  for (size_t I = 0; I < Picture.Bytes.size(); I += 4) Bgr.insert(Bgr.end(), {Picture.Bytes[I + 2], Picture.Bytes[I + 1], Picture.Bytes[I]});
  return Bgr;
}

}  // namespace

int main(int argc, char** argv) {
  const int Frames = argc > 1 ? std::atoi(argv[1]) : 300;
  TApplication Application;
  TForm3D Form("bench", 320, 240);
  std::vector<uint8_t> Pattern(1280 * 640 * 4);
  for (size_t I = 0; I < Pattern.size(); ++I) Pattern[I] = static_cast<uint8_t>(I * 2654435761u >> 24);
  GLuint Texture = 0, Framebuffer = 0;
  glGenTextures(1, &Texture);
  glBindTexture(GL_TEXTURE_2D, Texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1280, 640, 0, GL_RGBA, GL_UNSIGNED_BYTE, Pattern.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glGenFramebuffers(1, &Framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, Framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, Texture, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  const std::string Command = R"({"p":5,"c":1797089802750,"g":1,"s":-0.25,"t":0.5,"b":0})";

  const struct {
    const char* Name;
    TAiBridgeSettings Settings;
  } Cases[] = {{"160x80 nearest (default)", {}}, {"160x80 smooth halving", {.ScaleLinear = true}}};
  for (const auto& Case : Cases) {
    TAiBridge Bridge;
    TAiBridgeSettings Settings = Case.Settings;
    Settings.DataQueue = "tcp://127.0.0.1:*";
    if (!Bridge.Enable(Settings)) return 1;
    std::vector<double> Ours, Full;
    for (int I = 0; I < Frames; ++I) {
      auto Start = Clock::now();
      Bridge.SendFrame(Texture, Command);
      Ours.push_back(Ms(Clock::now() - Start));
      Start = Clock::now();
      FullReadBack(Framebuffer, ScalingChain(Settings), Settings.ScaleLinear);
      Full.push_back(Ms(Clock::now() - Start));
    }
    const double OursMedian = bench::Percentile(Ours, 50), FullMedian = bench::Percentile(Full, 50);
    std::printf("SendFrame, %s: median %.3f ms, p99 %.3f ms; full read-back and CPU chain: median %.3f ms, "
                "p99 %.3f ms; ratio %.2f\n",
                Case.Name, OursMedian, bench::Percentile(Ours, 99), FullMedian, bench::Percentile(Full, 99),
                OursMedian / FullMedian);
    Bridge.Disable();
  }

  // The delay to a subscriber, at 30 frames a second.
  TAiBridge Bridge;
  if (!Bridge.Enable({.DataQueue = "tcp://127.0.0.1:*"})) return 1;
  zmq::context_t Context;
  zmq::socket_t Subscriber(Context, zmq::socket_type::sub);
  Subscriber.set(zmq::sockopt::subscribe, "");
  Subscriber.set(zmq::sockopt::rcvtimeo, 100);
  Subscriber.connect(Bridge.DataEndpoint());
  std::mutex Lock;
  std::deque<Clock::time_point> Published;
  std::vector<double> Delays;
  std::atomic<bool> Done{false};
  std::thread Receiver([&] {
    while (!Done) {
      zmq::message_t Part;
      if (!Subscriber.recv(Part)) continue;
      while (Part.more()) (void)Subscriber.recv(Part);
      const auto Now = Clock::now();
      std::lock_guard Guard(Lock);
      if (Published.empty()) continue;
      Delays.push_back(Ms(Now - Published.front()));
      Published.pop_front();
    }
  });
  // The subscriber has joined once a frame reaches it.
  for (int I = 0; I < 200; ++I) {
    {
      std::lock_guard Guard(Lock);
      if (!Delays.empty()) break;
      Published.push_back(Clock::now());
    }
    Bridge.SendFrame(Texture, Command);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard Guard(Lock);
    Delays.clear();
    Published.clear();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto Next = Clock::now();
  for (int I = 0; I < Frames; ++I) {
    std::this_thread::sleep_until(Next += std::chrono::microseconds(33333));
    {
      std::lock_guard Guard(Lock);
      Published.push_back(Clock::now());
    }
    Bridge.SendFrame(Texture, Command);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Done = true;
  Receiver.join();
  std::printf("Frame in the texture to a subscriber holding its message (%zu frames at 30 fps): median %.2f ms, "
              "p99 %.2f ms\n",
              Delays.size(), bench::Percentile(Delays, 50), bench::Percentile(Delays, 99));
  glDeleteFramebuffers(1, &Framebuffer);
  glDeleteTextures(1, &Texture);
  return 0;
}
