// The AI bridge over ZeroMQ: a publisher on which every new frame shown goes out, scaled down,
// with the driver's current command packet, and a subscriber from which the command loop takes
// the AI program's commands. A published message has three parts: the text
// [{"conn_time":T,"frame":N,"telemetry":X},<packet>] (N the frame's number among those shown
// this drive, X the car's last text as a JSON value or null), the text
// {"dtype":"uint8","shape":[h,w,3]}, and h x w x 3 bytes of pixels in blue, green, red order,
// rows from the top.
//
// The scaling chain (1280 x 640, then halving steps when smooth scaling asks for them, then the
// published size) runs on the GPU, one draw a step, and only the published size is read back. Publishing never blocks: a slow or absent subscriber costs nothing (PUB drops).
//
// Threads: UI thread only; SendFrame and Disable with the window's GL context current. The
// commands are received on a thread of the bridge's own, which keeps the newest for
// DrainCommands and calls OnCommand (from that thread) as each comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/GL.h"

namespace zmq {
class context_t;
class socket_t;
}  // namespace zmq

namespace kva {

struct TAiBridgeSettings {
  std::string DataQueue = "tcp://127.0.0.1:5551";     // the publisher binds here
  std::string ControlsQueue = "tcp://127.0.0.1:5552";  // the subscriber connects here
  int FrameWidth = 160, FrameHeight = 80;             // the published size
  bool ScaleLinear = false, ScaleLinearSingleStep = false;
};

struct TFrameSize {
  int Width = 0, Height = 0;
  bool operator==(const TFrameSize&) const = default;
};

// The sizes of the scaling chain: the full frame first, the published size last.
std::vector<TFrameSize> ScalingChain(const TAiBridgeSettings& ASettings);

// What a published frame says besides its pixels and the driver's packet.
struct TFrameFacts {
  int64_t Frame = 0;               // its number among the frames shown this drive
  std::string Telemetry = "null";  // the car's last text, as a JSON value
};

// The first part of a published message.
std::string FramePacketText(int64_t AConnTime, const std::string& ACommand, const TFrameFacts& AFacts = {});
// The second part: the pixels' shape, rows first.
std::string FrameShapeText(const TFrameSize& ASize);

class TAiBridge {
public:
  static constexpr size_t MaxCommandBytes = 64 * 1024;
  static constexpr int MaxFrameSide = 4096;

  TAiBridge();
  ~TAiBridge();
  TAiBridge(const TAiBridge&) = delete;
  TAiBridge& operator=(const TAiBridge&) = delete;

  // Opens both sockets with linger 0, the publisher bound and the subscriber connected. A
  // socket that cannot be made ("Error creating ZMQ socket."), an endpoint that cannot be bound
  // or connected, or a frame size out of range is logged and leaves the bridge stopped: false.
  bool Enable(const TAiBridgeSettings& ASettings);
  // Closes the sockets (unsent frames are dropped) and frees the chain; logs "Disabled ZMQ".
  // Nothing when stopped.
  void Disable();
  bool Running() const { return FContext != nullptr; }

  // Publishes the frame texture ATexture (RGBA, top row first, of any size) scaled down, with
  // ACommand and AFacts. Nothing unless running with a command; false when nothing went out.
  bool SendFrame(GLuint ATexture, const std::string& ACommand, const TFrameFacts& AFacts = {});
  // Takes the newest command received since the last call into AAiDriveCommand; true when one
  // came. Never waits; a command over MaxCommandBytes never arrives (the library refuses it
  // and drops that connection, which comes back).
  bool DrainCommands(std::string& AAiDriveCommand);
  // Called on the bridge's receiving thread as a command comes (the window wakes its loop); set
  // while the bridge is stopped.
  void SetOnCommand(std::function<void()> AHandler) { FOnCommand = std::move(AHandler); }

  const TAiBridgeSettings& Settings() const { return FSettings; }
  // Where the publisher is bound (the port filled in when the setting asks for any); empty
  // when stopped.
  std::string DataEndpoint() const;

private:
  // One step of the chain on the GPU: a texture and the framebuffer that draws into it.
  struct TStep {
    TFrameSize Size;
    TGLTexture Texture;
    TGLFramebuffer Framebuffer;
  };
  struct TControlsReceiver;
  void MakeSteps();
  // Runs the chain from ATexture and reads the published size back into FPixels.
  void Scale(GLuint ATexture);

  TAiBridgeSettings FSettings;
  std::unique_ptr<zmq::context_t> FContext;
  std::unique_ptr<zmq::socket_t> FDataPub;
  std::unique_ptr<TControlsReceiver> FControls;  // ends before the context
  std::function<void()> FOnCommand;
  std::vector<TFrameSize> FChain;
  std::vector<TStep> FSteps;  // made on the first frame, where GL is at hand
  TGLProgram FProgram;        // draws one step
  GLint FTargetSizeLocation = -1;
  TGLVertexArray FVertexArray;
  TGLSampler FSampler;
  std::vector<uint8_t> FPixels;
};

}  // namespace kva
