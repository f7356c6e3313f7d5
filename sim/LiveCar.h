// A simulated car that really drives a WebRTC session: a webrtcbin peer sending its camera
// picture live in H.264 (the road ahead as the car moves along it, with the frame number and
// the last packet applied drawn in for programs to read back), reading the driving commands on
// the agent's "control" channel, and sending telemetry back on it ten times a second unless
// told otherwise (speed, steering, gear, the last packet number applied, whether it is on the
// road, how far along the road and how far right of its middle it is, how long it has been off
// the road, the episode since its last reset, its own clock). It makes the offer or answers one, and trickles its candidates with the media id of
// their section. One session at a time per car. When each picture was captured and encoded,
// and how far the session's connection got when, are kept for measurements.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/CarModel.h"
#include "sim/SimCar.h"
#include "sim/WebRtcPeer.h"

namespace kva::sim {

struct TLiveCarOptions {
  int Width = 1280, Height = 720, Framerate = 30;  // of the camera picture (even sizes)
  std::chrono::milliseconds TelemetryPeriod{100};
  std::string IceAddress = "127.0.0.1";  // see TWebRtcPeerOptions
  bool CodeAtBottom = false;             // the picture's code at its bottom too
  // Called on the camera's thread as each picture (its number) goes to the encoder.
  std::function<void(uint32_t AFrame)> OnFrameCaptured;
};

struct TCarState {
  int64_t LastPacket = 0;  // "p" of the last command applied
  uint64_t CommandsApplied = 0;
  TCarControls Controls;
  TCarPose Pose;
  uint32_t Episode = 0;        // resets so far
  double OffRoadSeconds = 0;   // off the road without a break, up to now
};

// How far the current (or last) session got, and when; empty until it did.
struct TCarSessionTimes {
  std::chrono::steady_clock::time_point Started;     // the car was assigned
  std::chrono::steady_clock::time_point Negotiated;  // both descriptions applied
  TConnectionTimes Connection;
};

// How a car can leave a session without ending it through the service.
enum class TCarLeave : uint8_t {
  CloseChannel,  // closes the agent's data channel
  StopVideo,     // stops sending pictures; telemetry goes on
  Silent,        // stops sending anything at all, as a car that lost its network
};

class TLiveCar : public ISimCar {
public:
  explicit TLiveCar(TLiveCarOptions AOptions = {});
  ~TLiveCar() override;

  void SessionStarted(const std::string& ASessionId, bool AAgentOffers, TSendToAgent ASendToAgent) override;
  void AgentMessage(const std::string& ASessionId, const nlohmann::json& AMessage) override;
  void SessionEnded(const std::string& ASessionId) override;

  // Faults of the current session (none without one): leaving it, and impairing its video.
  void Leave(TCarLeave AHow);
  // Pictures again after TCarLeave::StopVideo.
  void ResumeVideo();
  void Impair(const TMediaImpairment& AImpairment);
  // Key-frame requests of the agent in the current session.
  uint64_t KeyFrameRequests() const;

  // Puts the car back at its start (StartPose(ASeed)), stopped, its controls released, and
  // counts an episode; its session, if any, goes on.
  void Reset(std::optional<uint32_t> ASeed);
  // Called with each command's "p" as the car applies it (on a data channel's thread).
  void SetOnCommand(std::function<void(int64_t APacket)> AHandler);
  TCarState State() const;
  // The first 10,000 commands applied in the current (or last) session, as received.
  std::vector<std::string> Commands() const;
  // The current session's: when it got how far, and the times of one of its last pictures
  // (numbered as drawn into them).
  TCarSessionTimes SessionTimes() const;
  std::optional<TFrameTimes> FrameTimes(uint32_t AFrame) const;

private:
  struct TDrive;
  std::shared_ptr<TDrive> CurrentDrive() const;
  void ApplyCommand(const std::string& AText);
  void Camera(TDrive& ADrive);
  void Telemetry(TDrive& ADrive);

  TLiveCarOptions FOptions;
  mutable std::mutex FLock;
  std::map<std::string, std::shared_ptr<TDrive>> FDrives;
  TCarState FState;
  TCarModel FModel;
  std::vector<std::string> FCommands;
  TCarSessionTimes FSessionTimes;
  std::function<void(int64_t APacket)> FOnCommand;
};

}  // namespace kva::sim
