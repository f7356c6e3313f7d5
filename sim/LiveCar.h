// A simulated car that really drives a WebRTC session: a webrtcbin peer sending a live H.264
// camera picture, reading the driving commands on the agent's "control" channel, and sending
// telemetry back on it about ten times a second (speed, steering, gear, the last packet
// number applied, its own clock). It makes the offer or answers one, and trickles its
// candidates with the media id of their section. One session at a time per car.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/SimCar.h"
#include "sim/WebRtcPeer.h"

namespace kva::sim {

struct TLiveCarOptions {
  int Width = 1280, Height = 720, Framerate = 30;
  std::string Pattern = "ball";  // videotestsrc's pattern
  std::chrono::milliseconds TelemetryPeriod{100};
};

// What the car does with the commands it applies.
struct TCarState {
  int64_t LastPacket = 0;  // "p" of the last command applied
  int Gear = 0;
  double Steering = 0, Throttle = 0, Braking = 0;
  double Speed = 0;  // metres per second
  uint64_t CommandsApplied = 0;
};

class TLiveCar : public ISimCar {
public:
  explicit TLiveCar(TLiveCarOptions AOptions = {});
  ~TLiveCar() override;

  void SessionStarted(const std::string& ASessionId, bool AAgentOffers, TSendToAgent ASendToAgent) override;
  void AgentMessage(const std::string& ASessionId, const nlohmann::json& AMessage) override;
  void SessionEnded(const std::string& ASessionId) override;

  // Called with each command's "p" as the car applies it (on a data channel's thread).
  void SetOnCommand(std::function<void(int64_t APacket)> AHandler);
  TCarState State() const;
  // The commands applied in the current (or last) session, as received.
  std::vector<std::string> Commands() const;

private:
  struct TDrive;
  void ApplyCommand(const std::string& AText);
  void Telemetry(TDrive& ADrive);

  TLiveCarOptions FOptions;
  mutable std::mutex FLock;
  std::map<std::string, std::shared_ptr<TDrive>> FDrives;
  TCarState FState;
  std::vector<std::string> FCommands;
  std::function<void(int64_t APacket)> FOnCommand;
};

}  // namespace kva::sim
