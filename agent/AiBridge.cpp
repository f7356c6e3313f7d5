#include "AiBridge.h"

#include <zmq.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "infra/LoggingThread.h"
#include "platform/Url.h"
#include "infra/kvaUtils.h"

namespace kva {

namespace {

// An endpoint only this machine reaches: "ipc://", "inproc://", or tcp on a loopback address.
bool OnThisMachine(const std::string& AEndpoint) {
  if (AEndpoint.starts_with("ipc://") || AEndpoint.starts_with("inproc://")) return true;
  if (!AEndpoint.starts_with("tcp://")) return false;
  const std::string Address = AEndpoint.substr(6);
  const size_t Colon = Address.rfind(':');
  std::string Host = Address.substr(0, Colon);
  if (Host.starts_with("[") && Host.ends_with("]")) Host = Host.substr(1, Host.size() - 2);
  return IsLoopbackHost(Host);
}

// One step of the chain: each target pixel samples the source at its centre. Nearest picks in
// integers, the same on every GPU (a blit's nearest pick at an exact pixel edge goes either
// way); linear samples through the linear sampler.
constexpr const char* VertexShader = R"(#version 330 core
void main() {
  gl_Position = vec4(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0, 0.0, 1.0);
})";
constexpr const char* StepShader = R"(#version 330 core
uniform sampler2D uSource;
uniform ivec2 uTargetSize;
uniform bool uLinear;
out vec4 FragColor;
void main() {
  ivec2 Target = ivec2(gl_FragCoord.xy);
  if (uLinear) {
    FragColor = texture(uSource, gl_FragCoord.xy / vec2(uTargetSize));
  } else {
    FragColor = texelFetch(uSource, ((2 * Target + 1) * textureSize(uSource, 0)) / (2 * uTargetSize), 0);
  }
})";

}  // namespace

// The subscriber and its thread: it waits for commands (and for the end), keeps the newest, and
// connects the subscriber again when the library dropped the connection (for a command over the
// limit it would not itself).
struct TAiBridge::TControlsReceiver {
  TControlsReceiver(zmq::context_t& AContext, std::unique_ptr<zmq::socket_t> ASubscriber,
                    std::unique_ptr<zmq::socket_t> AMonitor, std::string AEndpoint, std::function<void()> AOnCommand)
      : Subscriber(std::move(ASubscriber)),
        Monitor(std::move(AMonitor)),
        StopSender(AContext, zmq::socket_type::pair),
        StopReceiver(AContext, zmq::socket_type::pair),
        Endpoint(std::move(AEndpoint)),
        OnCommand(std::move(AOnCommand)) {
    const std::string Stop = "inproc://controls-stop";
    StopReceiver.set(zmq::sockopt::linger, 0);
    StopSender.set(zmq::sockopt::linger, 0);
    StopReceiver.bind(Stop);
    StopSender.connect(Stop);
    Thread = std::thread([this] { Run(); });
  }
  ~TControlsReceiver() {
    try {
      StopSender.send(zmq::str_buffer("stop"), zmq::send_flags::dontwait);
    } catch (const zmq::error_t& E) {
      Log("ZMQ", std::string("ControlsSub: cannot stop its thread: ") + E.what());
    }
    Thread.join();
  }

  bool Take(std::string& ACommand) {
    std::lock_guard Guard(Lock);
    if (!Newest) return false;
    ACommand = std::move(*Newest);
    Newest.reset();
    return true;
  }

  void Run() {
    try {
      for (;;) {
        zmq::pollitem_t Items[] = {{Subscriber->handle(), 0, ZMQ_POLLIN, 0},
                                   {Monitor->handle(), 0, ZMQ_POLLIN, 0},
                                   {StopReceiver.handle(), 0, ZMQ_POLLIN, 0}};
        zmq::poll(Items, 3, std::chrono::milliseconds(-1));
        if (Items[2].revents & ZMQ_POLLIN) return;
        if (Items[1].revents & ZMQ_POLLIN) Reconnect();
        if ((Items[0].revents & ZMQ_POLLIN) && Receive() && OnCommand) OnCommand();
      }
    } catch (const zmq::error_t& E) {
      Log("ZMQ", std::string("ControlsSub: Error! Recv error: ") + E.what());
    }
  }

  // Takes every command waiting; the newest is kept.
  bool Receive() {
    bool Taken = false;
    zmq::message_t First;
    while (Subscriber->recv(First, zmq::recv_flags::dontwait)) {
      // A command counts by its first part; the others are read and dropped.
      for (bool More = First.more(); More;) {
        zmq::message_t Part;
        if (!Subscriber->recv(Part, zmq::recv_flags::dontwait)) break;
        More = Part.more();
      }
      std::lock_guard Guard(Lock);
      Newest = First.to_string();
      Taken = true;
    }
    return Taken;
  }

  void Reconnect() {
    zmq::message_t Event;
    while (Monitor->recv(Event, zmq::recv_flags::dontwait)) {
      zmq::message_t Address;  // each event comes with the endpoint it concerns
      if (Event.more()) (void)Monitor->recv(Address, zmq::recv_flags::dontwait);
    }
    // Dropped for a protocol error (a command over the limit), the library would not connect
    // again; after any other end it would, and a fresh start is as good.
    Log("ZMQ", "ControlsSub: the connection to " + Endpoint + " ended; connecting again");
    try {
      Subscriber->disconnect(Endpoint);
    } catch (const zmq::error_t&) {
      // The library forgot the endpoint with the connection it dropped.
    }
    Subscriber->connect(Endpoint);
  }

  std::unique_ptr<zmq::socket_t> Subscriber, Monitor;  // the thread's
  zmq::socket_t StopSender;                            // the owner's
  zmq::socket_t StopReceiver;                          // the thread's
  const std::string Endpoint;
  const std::function<void()> OnCommand;
  std::mutex Lock;  // Newest
  std::optional<std::string> Newest;
  std::thread Thread;
};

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

std::string FramePacketText(int64_t AConnTime, const std::string& ACommand, const TFrameFacts& AFacts) {
  return "[{\"conn_time\":" + std::to_string(AConnTime) + ",\"frame\":" + std::to_string(AFacts.Frame) +
         ",\"telemetry\":" + AFacts.Telemetry + "}," + ACommand + "]";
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
    // The newest frames matter: a slow subscriber gets two and loses the rest, and holds no
    // more than that of the agent's memory.
    Publisher->set(zmq::sockopt::sndhwm, 2);
    // What comes in is refused by the library beyond these sizes, before it is received:
    // subscriptions to the publisher, commands to the subscriber.
    Publisher->set(zmq::sockopt::maxmsgsize, int64_t{4096});
    Subscriber->set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(MaxCommandBytes));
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
  if (!OnThisMachine(ASettings.DataQueue)) {
    Log("ZMQ", "The frames go out on " + ASettings.DataQueue +
                   ": the car's video and the driver's commands reach other machines");
  }
  if (!OnThisMachine(ASettings.ControlsQueue)) {
    Log("ZMQ", "The commands come from " + ASettings.ControlsQueue + ": another machine may drive the car");
  }
  FSettings = ASettings;
  FChain = ScalingChain(ASettings);
  std::unique_ptr<zmq::socket_t> Monitor;
  try {
    constexpr const char* MonitorEndpoint = "inproc://controls-monitor";
    if (zmq_socket_monitor(Subscriber->handle(), MonitorEndpoint, ZMQ_EVENT_DISCONNECTED) != 0) throw zmq::error_t();
    Monitor = std::make_unique<zmq::socket_t>(*Context, zmq::socket_type::pair);
    Monitor->set(zmq::sockopt::linger, 0);
    Monitor->connect(MonitorEndpoint);
  } catch (const zmq::error_t& E) {
    Log("KVAAgent", std::string("Error creating ZMQ socket. ") + E.what());
    return false;
  }
  try {
    FControls = std::make_unique<TControlsReceiver>(*Context, std::move(Subscriber), std::move(Monitor),
                                                    ASettings.ControlsQueue, FOnCommand);
  } catch (const zmq::error_t& E) {
    Log("KVAAgent", std::string("Error creating ZMQ socket. ") + E.what());
    return false;
  }
  FContext = std::move(Context);
  FDataPub = std::move(Publisher);
  return true;
}

std::string TAiBridge::DataEndpoint() const {
  return FDataPub ? FDataPub->get(zmq::sockopt::last_endpoint) : std::string();
}

void TAiBridge::Disable() {
  if (!Running()) return;
  // Linger 0: closing drops whatever was not sent yet.
  FControls.reset();
  FDataPub.reset();
  FContext.reset();
  FSteps.clear();
  FProgram.Reset();
  FVertexArray.Reset();
  FSampler.Reset();
  FChain.clear();
  FPixels = {};
  Log("KVAAgent", "Disabled ZMQ");
}

void TAiBridge::MakeSteps() {
  FSteps.clear();
  FProgram = LinkProgram(VertexShader, StepShader);
  glUseProgram(FProgram.Get());
  glUniform1i(glGetUniformLocation(FProgram.Get(), "uLinear"), FSettings.ScaleLinear ? 1 : 0);
  FTargetSizeLocation = glGetUniformLocation(FProgram.Get(), "uTargetSize");
  glUseProgram(0);
  GLuint Name = 0;
  glGenVertexArrays(1, &Name);
  FVertexArray = TGLVertexArray(Name);
  // The frame texture's own sampling is the window's; the steps read through this sampler.
  glGenSamplers(1, &Name);
  FSampler = TGLSampler(Name);
  glSamplerParameteri(Name, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glSamplerParameteri(Name, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glSamplerParameteri(Name, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(Name, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  for (size_t Index = 1; Index < FChain.size(); ++Index) {
    TStep Step;
    Step.Size = FChain[Index];
    glGenTextures(1, &Name);
    Step.Texture = TGLTexture(Name);
    glBindTexture(GL_TEXTURE_2D, Name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, Step.Size.Width, Step.Size.Height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &Name);
    Step.Framebuffer = TGLFramebuffer(Name);
    glBindFramebuffer(GL_FRAMEBUFFER, Name);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, Step.Texture.Get(), 0);
    FSteps.push_back(std::move(Step));
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

void TAiBridge::Scale(GLuint ATexture) {
  GLint PreviousRead = 0, PreviousDraw = 0, PreviousViewport[4] = {};
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &PreviousRead);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &PreviousDraw);
  glGetIntegerv(GL_VIEWPORT, PreviousViewport);
  if (FSteps.empty()) MakeSteps();
  // Each step draws the whole of the one before into the whole of itself.
  glUseProgram(FProgram.Get());
  glBindVertexArray(FVertexArray.Get());
  glActiveTexture(GL_TEXTURE0);
  glBindSampler(0, FSampler.Get());
  glDisable(GL_BLEND);
  GLuint From = ATexture;
  for (const TStep& Step : FSteps) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, Step.Framebuffer.Get());
    glViewport(0, 0, Step.Size.Width, Step.Size.Height);
    glBindTexture(GL_TEXTURE_2D, From);
    glUniform2i(FTargetSizeLocation, Step.Size.Width, Step.Size.Height);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    From = Step.Texture.Get();
  }
  glBindSampler(0, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindVertexArray(0);
  glUseProgram(0);
  // The chain ends with a step of the published size.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, FSteps.back().Framebuffer.Get());
  const TFrameSize Last = FSteps.back().Size;
  // The texture's first row is the picture's top: read in that order, as blue, green, red.
  FPixels.resize(static_cast<size_t>(Last.Width) * Last.Height * 3);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, Last.Width, Last.Height, GL_BGR, GL_UNSIGNED_BYTE, FPixels.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, PreviousRead);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, PreviousDraw);
  glViewport(PreviousViewport[0], PreviousViewport[1], PreviousViewport[2], PreviousViewport[3]);
}

bool TAiBridge::SendFrame(GLuint ATexture, const std::string& ACommand, const TFrameFacts& AFacts) {
  if (!Running() || ACommand.empty() || ATexture == 0) return false;
  Scale(ATexture);
  const std::string Packet = FramePacketText(GetUTCTimestamp(), ACommand, AFacts);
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

bool TAiBridge::DrainCommands(std::string& AAiDriveCommand) { return FControls && FControls->Take(AAiDriveCommand); }

}  // namespace kva
