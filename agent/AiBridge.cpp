#include "AiBridge.h"

#include <zmq.hpp>

#include <algorithm>

#include "infra/LoggingThread.h"
#include "infra/kvaUtils.h"

namespace kva {

namespace {

// A drain takes at most this many messages a pass: it never spins inside one redraw.
constexpr int MaxMessagesPerDrain = 1000;

// Nearest sampling in integers: the source pixel under the centre of each target pixel, the
// same on every GPU (a blit's nearest pick at an exact pixel edge goes either way).
constexpr const char* VertexShader = R"(#version 330 core
void main() {
  gl_Position = vec4(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0, 0.0, 1.0);
})";
constexpr const char* NearestShader = R"(#version 330 core
uniform sampler2D uSource;
uniform ivec2 uTargetSize;
out vec4 FragColor;
void main() {
  ivec2 Target = ivec2(gl_FragCoord.xy);
  ivec2 SourceSize = textureSize(uSource, 0);
  FragColor = texelFetch(uSource, ((2 * Target + 1) * SourceSize) / (2 * uTargetSize), 0);
})";

}  // namespace

std::vector<TFrameSize> ScalingChain(const TAiBridgeSettings& ASettings) {
  std::vector<TFrameSize> Chain{{1280, 640}};
  if (ASettings.ScaleLinear && !ASettings.ScaleLinearSingleStep) {
    for (int Width = 640, Height = 320; Width > ASettings.FrameWidth; Width /= 2, Height /= 2) {
      Chain.push_back({Width, Height});
    }
  }
  Chain.push_back({ASettings.FrameWidth, ASettings.FrameHeight});
  return Chain;
}

std::string FramePacketText(int64_t AConnTime, const std::string& ACommand) {
  return "[{\"conn_time\":" + std::to_string(AConnTime) + "}," + ACommand + "]";
}

std::string FrameShapeText(const TFrameSize& ASize) {
  return "{\"dtype\":\"uint8\",\"shape\":[" + std::to_string(ASize.Height) + "," + std::to_string(ASize.Width) + ",3]}";
}

TAiBridge::TAiBridge() = default;

TAiBridge::~TAiBridge() = default;

bool TAiBridge::Enable(const TAiBridgeSettings& ASettings) {
  if (Running()) return true;
  if (ASettings.FrameWidth < 1 || ASettings.FrameHeight < 1 || ASettings.FrameWidth > MaxFrameSide ||
      ASettings.FrameHeight > MaxFrameSide) {
    Log("KVAAgent", "ZMQ frame size " + std::to_string(ASettings.FrameWidth) + "x" +
                        std::to_string(ASettings.FrameHeight) + " is out of range; the bridge stays off");
    return false;
  }
  auto Context = std::make_unique<zmq::context_t>();
  std::unique_ptr<zmq::socket_t> Publisher, Subscriber;
  try {
    Publisher = std::make_unique<zmq::socket_t>(*Context, zmq::socket_type::pub);
    Subscriber = std::make_unique<zmq::socket_t>(*Context, zmq::socket_type::sub);
    Publisher->set(zmq::sockopt::linger, 0);
    Subscriber->set(zmq::sockopt::linger, 0);
    Subscriber->set(zmq::sockopt::subscribe, "");
  } catch (const zmq::error_t& E) {
    Log("KVAAgent", std::string("Error creating ZMQ socket. ") + E.what());
    return false;
  }
  // An endpoint that cannot be used would leave a bridge that delivers nothing: it stays off.
  const auto Attach = [](const char* AWhat, const std::string& AEndpoint, auto&& AAttach) {
    try {
      AAttach();
      return true;
    } catch (const zmq::error_t& E) {
      Log("KVAAgent", std::string("ZMQ cannot ") + AWhat + " " + AEndpoint + ": " + E.what());
      return false;
    }
  };
  if (!Attach("bind", ASettings.DataQueue, [&] { Publisher->bind(ASettings.DataQueue); }) ||
      !Attach("connect to", ASettings.ControlsQueue, [&] { Subscriber->connect(ASettings.ControlsQueue); })) {
    return false;  // the sockets close before the context goes
  }
  FSettings = ASettings;
  FChain = ScalingChain(ASettings);
  FContext = std::move(Context);
  FDataPub = std::move(Publisher);
  FControlsSub = std::move(Subscriber);
  return true;
}

std::string TAiBridge::DataEndpoint() const {
  return FDataPub ? FDataPub->get(zmq::sockopt::last_endpoint) : std::string();
}

void TAiBridge::Disable() {
  if (!Running()) return;
  // Linger 0: closing drops whatever was not sent yet.
  FControlsSub.reset();
  FDataPub.reset();
  FContext.reset();
  FSteps.clear();
  FSource.Reset();
  FNearest.Reset();
  FVertexArray.Reset();
  FChain.clear();
  FPixels = {};
  Log("KVAAgent", "Disabled ZMQ");
}

void TAiBridge::MakeSteps() {
  FSteps.clear();
  if (!FSettings.ScaleLinear) {
    FNearest = LinkProgram(VertexShader, NearestShader);
    GLuint Array = 0;
    glGenVertexArrays(1, &Array);
    FVertexArray = TGLVertexArray(Array);
  }
  GLuint Name = 0;
  glGenFramebuffers(1, &Name);
  FSource = TGLFramebuffer(Name);
  for (size_t Index = 1; Index < FChain.size(); ++Index) {
    TStep Step;
    Step.Size = FChain[Index];
    glGenTextures(1, &Name);
    Step.Texture = TGLTexture(Name);
    glBindTexture(GL_TEXTURE_2D, Name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, Step.Size.Width, Step.Size.Height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // No mipmaps: a texture that asked for them would be incomplete and read as black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glGenFramebuffers(1, &Name);
    Step.Framebuffer = TGLFramebuffer(Name);
    glBindFramebuffer(GL_FRAMEBUFFER, Name);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, Step.Texture.Get(), 0);
    FSteps.push_back(std::move(Step));
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

void TAiBridge::Scale(GLuint ATexture, int AWidth, int AHeight) {
  GLint PreviousRead = 0, PreviousDraw = 0, PreviousViewport[4] = {};
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &PreviousRead);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &PreviousDraw);
  glGetIntegerv(GL_VIEWPORT, PreviousViewport);
  if (FSteps.empty()) MakeSteps();
  glBindFramebuffer(GL_READ_FRAMEBUFFER, FSource.Get());
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, ATexture, 0);
  // Each step draws the whole of the one before into the whole of itself.
  TFrameSize From{AWidth, AHeight};
  GLuint FromTexture = ATexture;
  if (FNearest) {
    glUseProgram(FNearest.Get());
    glBindVertexArray(FVertexArray.Get());
    glActiveTexture(GL_TEXTURE0);
    glDisable(GL_BLEND);
  }
  for (const TStep& Step : FSteps) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, Step.Framebuffer.Get());
    if (FNearest) {
      glViewport(0, 0, Step.Size.Width, Step.Size.Height);
      glBindTexture(GL_TEXTURE_2D, FromTexture);
      glUniform2i(glGetUniformLocation(FNearest.Get(), "uTargetSize"), Step.Size.Width, Step.Size.Height);
      glDrawArrays(GL_TRIANGLES, 0, 3);
    } else {
      glBlitFramebuffer(0, 0, From.Width, From.Height, 0, 0, Step.Size.Width, Step.Size.Height, GL_COLOR_BUFFER_BIT,
                        GL_LINEAR);
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, Step.Framebuffer.Get());
    From = Step.Size;
    FromTexture = Step.Texture.Get();
  }
  if (FNearest) {
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindVertexArray(0);
    glUseProgram(0);
  }
  // The texture's first row is the picture's top: read in that order, as blue, green, red.
  FPixels.resize(static_cast<size_t>(From.Width) * From.Height * 3);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, From.Width, From.Height, GL_BGR, GL_UNSIGNED_BYTE, FPixels.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_FRAMEBUFFER, FSource.Get());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, PreviousRead);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, PreviousDraw);
  glViewport(PreviousViewport[0], PreviousViewport[1], PreviousViewport[2], PreviousViewport[3]);
}

bool TAiBridge::SendFrame(GLuint ATexture, int AWidth, int AHeight, const std::string& ACommand) {
  if (!Running() || ACommand.empty() || ATexture == 0 || AWidth < 1 || AHeight < 1) return false;
  Scale(ATexture, AWidth, AHeight);
  const std::string Packet = FramePacketText(GetUTCTimestamp(), ACommand);
  const std::string Shape = FrameShapeText(FChain.back());
  try {
    // PUB never waits for a subscriber: without one, or past its high-water mark, the frame
    // is dropped.
    FDataPub->send(zmq::buffer(Packet), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    FDataPub->send(zmq::buffer(Shape), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    FDataPub->send(zmq::buffer(FPixels), zmq::send_flags::dontwait);
  } catch (const zmq::error_t& E) {
    Log("SendZMQ", std::string("Send failed: ") + E.what());
    return false;
  }
  Log("SendZMQ", Shape);
  return true;
}

void TAiBridge::DrainCommands(std::string& AAiDriveCommand) {
  if (!Running()) return;
  for (int Count = 0; Count < MaxMessagesPerDrain; ++Count) {
    zmq::pollitem_t Item{FControlsSub->handle(), 0, ZMQ_POLLIN, 0};
    try {
      if (zmq::poll(&Item, 1, std::chrono::milliseconds(0)) <= 0 || !(Item.revents & ZMQ_POLLIN)) return;
      zmq::message_t First;
      if (!FControlsSub->recv(First, zmq::recv_flags::dontwait)) {
        Log("ZMQ", "ControlsSub: Error! Recv error");
        return;
      }
      // A command counts by its first part; the others are read and dropped.
      for (bool More = First.more(); More;) {
        zmq::message_t Part;
        if (!FControlsSub->recv(Part, zmq::recv_flags::dontwait)) break;
        More = Part.more();
      }
      if (First.size() > MaxCommandBytes) {
        Log("ZMQ", "ControlsSub: dropped a command of " + std::to_string(First.size()) + " bytes (at most " +
                       std::to_string(MaxCommandBytes) + ")");
        continue;
      }
      AAiDriveCommand = First.to_string();
    } catch (const zmq::error_t& E) {
      Log("ZMQ", std::string("ControlsSub: Error! Recv error: ") + E.what());
      return;
    }
  }
}

}  // namespace kva
