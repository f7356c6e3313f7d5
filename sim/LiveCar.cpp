#include "LiveCar.h"

#include <algorithm>
#include <chrono>

#include "rtc/SdpRewriting.h"

namespace kva::sim {

namespace {

constexpr size_t MaxCommandsKept = 100000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Number(const nlohmann::json& AObject, const char* AMember) {
  const auto It = AObject.find(AMember);
  return It != AObject.end() && It->is_number() ? It->get<double>() : 0.0;
}

}  // namespace

// One session: the peer, the way back to the agent, and the telemetry thread.
struct TLiveCar::TDrive {
  std::unique_ptr<TWebRtcPeer> Peer;
  TSendToAgent Send;
  std::mutex Lock;
  std::condition_variable Wake;
  bool Ending = false;
  std::thread Telemetry;
};

TLiveCar::TLiveCar(TLiveCarOptions AOptions) : FOptions(AOptions) {}

TLiveCar::~TLiveCar() {
  std::vector<std::string> Sessions;
  {
    std::lock_guard Lock(FLock);
    for (const auto& [Id, Drive] : FDrives) Sessions.push_back(Id);
  }
  for (const std::string& Id : Sessions) SessionEnded(Id);
}

void TLiveCar::SessionStarted(const std::string& ASessionId, bool AAgentOffers, TSendToAgent ASendToAgent) {
  auto Drive = std::make_shared<TDrive>();
  Drive->Send = std::move(ASendToAgent);
  Drive->Peer = std::make_unique<TWebRtcPeer>(
      TWebRtcPeerOptions{.Width = FOptions.Width,
                         .Height = FOptions.Height,
                         .Framerate = FOptions.Framerate,
                         // An offer needs a channel of the car's own to have a data section at
                         // all, in which the agent's "control" channel then opens.
                         .DataChannelLabel = AAgentOffers ? "" : "telemetry",
                         .Pattern = FOptions.Pattern});
  TDrive* Raw = Drive.get();
  Drive->Peer->SetOnIceCandidate([Raw](int AIndex, const std::string& ACandidate) {
    Raw->Send({{"type", "candidate"},
               {"candidate", ACandidate},
               {"sdpMLineIndex", AIndex},
               {"sdpMid", MidOfMediaLine(Raw->Peer->LocalDescription(), AIndex)}});
  });
  Drive->Peer->SetOnText([this](const std::string& AText) { ApplyCommand(AText); });
  {
    std::lock_guard Lock(FLock);
    FState = {};
    FCommands.clear();
  }
  Drive->Peer->Start();
  Drive->Telemetry = std::thread([this, Raw] { Telemetry(*Raw); });
  {
    // Published once whole: an end of the session from now on finds its thread to join.
    std::lock_guard Lock(FLock);
    FDrives[ASessionId] = Drive;
  }
  if (!AAgentOffers) Drive->Send({{"type", "offer"}, {"sdp", Drive->Peer->CreateOffer()}});
}

void TLiveCar::AgentMessage(const std::string& ASessionId, const nlohmann::json& AMessage) {
  std::shared_ptr<TDrive> Drive;
  {
    std::lock_guard Lock(FLock);
    const auto It = FDrives.find(ASessionId);
    if (It == FDrives.end()) return;
    Drive = It->second;
  }
  const std::string Type = AMessage.value("type", "");
  if (Type == "offer" || Type == "answer") {
    Drive->Peer->SetRemoteDescription(Type, AMessage.value("sdp", ""));
    if (Type == "offer") Drive->Send({{"type", "answer"}, {"sdp", Drive->Peer->CreateAnswer()}});
  } else if (Type == "candidate") {
    const auto Index = AMessage.find("sdpMLineIndex");
    Drive->Peer->AddIceCandidate(Index != AMessage.end() && Index->is_number_integer() ? Index->get<int>() : 0,
                                 AMessage.value("candidate", ""));
  }
}

void TLiveCar::SessionEnded(const std::string& ASessionId) {
  std::shared_ptr<TDrive> Drive;
  {
    std::lock_guard Lock(FLock);
    const auto It = FDrives.find(ASessionId);
    if (It == FDrives.end()) return;
    Drive = std::move(It->second);
    FDrives.erase(It);
  }
  {
    std::lock_guard Lock(Drive->Lock);
    Drive->Ending = true;
  }
  Drive->Wake.notify_all();
  Drive->Telemetry.join();
  // The peer goes with the last reference: a message being handled may still hold one.
}

void TLiveCar::SetOnCommand(std::function<void(int64_t APacket)> AHandler) {
  std::lock_guard Lock(FLock);
  FOnCommand = std::move(AHandler);
}

void TLiveCar::ApplyCommand(const std::string& AText) {
  const nlohmann::json Command = nlohmann::json::parse(AText, nullptr, false);
  if (!Command.is_object()) return;
  std::lock_guard Lock(FLock);
  if (FOnCommand) FOnCommand(static_cast<int64_t>(Number(Command, "p")));
  if (FCommands.size() < MaxCommandsKept) FCommands.push_back(AText);
  FState.LastPacket = static_cast<int64_t>(Number(Command, "p"));
  FState.Gear = static_cast<int>(Number(Command, "g"));
  FState.Steering = std::clamp(Number(Command, "s"), -1.0, 1.0);
  FState.Throttle = std::clamp(Number(Command, "t"), 0.0, 1.0);
  FState.Braking = std::clamp(Number(Command, "b"), 0.0, 1.0);
  ++FState.CommandsApplied;
}

void TLiveCar::Telemetry(TDrive& ADrive) {
  const double Step = std::chrono::duration<double>(FOptions.TelemetryPeriod).count();
  std::unique_lock Lock(ADrive.Lock);
  while (!ADrive.Wake.wait_for(Lock, FOptions.TelemetryPeriod, [&] { return ADrive.Ending; })) {
    nlohmann::json Report;
    {
      std::lock_guard StateLock(FLock);
      // A small car: up to 4 m/s forwards in drive, 1.5 m/s backwards in reverse.
      const double Top = FState.Gear > 0 ? 4.0 : FState.Gear < 0 ? 1.5 : 0.0;
      const double Target = Top * FState.Throttle * (1.0 - FState.Braking);
      FState.Speed += std::clamp(Target - FState.Speed, -6.0 * Step, 2.0 * Step);
      Report = {{"speed", std::round(FState.Speed * 100) / 100},
                {"steering", FState.Steering},
                {"gear", FState.Gear},
                {"p", FState.LastPacket},
                {"applied", FState.CommandsApplied},
                {"clock", NowMs()}};
    }
    if (ADrive.Peer->ChannelOpen()) ADrive.Peer->SendText(Report.dump());
  }
}

TCarState TLiveCar::State() const {
  std::lock_guard Lock(FLock);
  return FState;
}

std::vector<std::string> TLiveCar::Commands() const {
  std::lock_guard Lock(FLock);
  return FCommands;
}

}  // namespace kva::sim
