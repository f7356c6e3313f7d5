/*
 * Runs one simulated car over a WebRTC peer for each session, all sessions sharing one car model
 * and state. SessionStarted builds a TDrive, resets the shared state and starts two threads: the
 * camera thread steps the model and pushes drawn pictures, and the telemetry thread reports the
 * state on the data channel. AgentMessage passes descriptions and candidates to the peer, and text
 * arriving on the channel goes through ApplyCommand. FLock guards the state, model, command record
 * and drive map, while each drive's own Lock and Wake only pace and stop its two threads.
 * SessionEnded unpublishes the drive, sets Ending and joins both threads.
 */
#include "LiveCar.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "sim/RoadView.h"

namespace kva::sim {

namespace {

// The first commands of a session, for tests to compare (a long drive would otherwise grow the
// record by a few hundred kilobytes a minute).
constexpr size_t MaxCommandsKept = 10000;

// Wall-clock milliseconds since the epoch, unlike the steady clock used for session times; sent as
// telemetry's "clock".
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A missing or non-numeric member reads as 0, so {"p":5} applies gear 0, no steering, no throttle
// and no braking.
double Number(const nlohmann::json& AObject, const char* AMember) {
  const auto It = AObject.find(AMember);
  return It != AObject.end() && It->is_number() ? It->get<double>() : 0.0;
}

}  // namespace

// One session: the peer, the way back to the agent, and the camera and telemetry threads.
struct TLiveCar::TDrive {
  std::unique_ptr<TWebRtcPeer> Peer;
  TSendToAgent Send;
  std::mutex Lock;
  std::condition_variable Wake;
  // Guarded by Lock; it is the predicate both threads wait on.
  bool Ending = false;
  // Set by Leave and ResumeVideo and read by the threads without taking Lock.
  std::atomic<bool> VideoStopped{false}, Silent{false};
  std::thread Camera, Telemetry;
};

TLiveCar::TLiveCar(TLiveCarOptions AOptions) : FOptions(AOptions) {}

// Ids are copied under FLock and ended outside it, because SessionEnded takes FLock itself and
// joins threads that take it every tick.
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
                         .PushedVideo = true,
                         .IceAddress = FOptions.IceAddress});
  // The peer's callback and the threads get a plain pointer; the peer belongs to the drive, and
  // SessionEnded holds the drive while it joins the threads.
  TDrive* Raw = Drive.get();
  Drive->Peer->SetOnIceCandidate([Raw](int AIndex, const std::string& ACandidate) {
    Raw->Send({{"type", "candidate"},
               {"candidate", ACandidate},
               {"sdpMLineIndex", AIndex},
               {"sdpMid", Raw->Peer->MediaId(AIndex)}});
  });
  Drive->Peer->SetOnText([this](const std::string& AText) { ApplyCommand(AText); });
  {
    std::lock_guard Lock(FLock);
    // Each session starts from a fresh model, an empty command record and a new Started time, with
    // Negotiated left empty.
    FState = {};
    FModel = TCarModel();
    FCommands.clear();
    FSessionTimes = {.Started = std::chrono::steady_clock::now()};
  }
  // The camera runs first: the peer is ready once the encoder has described its stream.
  Drive->Camera = std::thread([this, Raw] { Camera(*Raw); });
  Drive->Peer->Start();
  Drive->Telemetry = std::thread([this, Raw] { Telemetry(*Raw); });
  {
    // Published once whole: an end of the session from now on finds its threads to join.
    std::lock_guard Lock(FLock);
    FDrives[ASessionId] = Drive;
  }
  // The offer goes out only after the drive is published, so the agent's answer finds it in
  // AgentMessage.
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
  // A message without "type" reads as "", matches nothing and is ignored.
  const std::string Type = AMessage.value("type", "");
  if (Type == "offer" || Type == "answer") {
    Drive->Peer->SetRemoteDescription(Type, AMessage.value("sdp", ""));
    if (Type == "offer") Drive->Send({{"type", "answer"}, {"sdp", Drive->Peer->CreateAnswer()}});
    std::lock_guard Lock(FLock);
    // Stamped on either path, after the remote description is applied and, for an offer, the
    // answer has been sent.
    FSessionTimes.Negotiated = std::chrono::steady_clock::now();
  } else if (Type == "candidate") {
    const auto Index = AMessage.find("sdpMLineIndex");
    // A missing or non-integer sdpMLineIndex falls back to 0.
    Drive->Peer->AddIceCandidate(Index != AMessage.end() && Index->is_number_integer() ? Index->get<int>() : 0,
                                 AMessage.value("candidate", ""));
  }
}

void TLiveCar::SessionEnded(const std::string& ASessionId) {
  std::shared_ptr<TDrive> Drive;
  {
    std::lock_guard Lock(FLock);
    const auto It = FDrives.find(ASessionId);
    // An unknown or already ended session returns here, so ending one twice does nothing.
    if (It == FDrives.end()) return;
    Drive = std::move(It->second);
    FDrives.erase(It);
  }
  {
    std::lock_guard Lock(Drive->Lock);
    // Setting Ending under Lock means a thread cannot check the predicate, miss the notify and
    // then sleep through it.
    Drive->Ending = true;
  }
  Drive->Wake.notify_all();
  Drive->Camera.join();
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
  // The handler runs with FLock held, before the state changes, so it must not call this car's
  // locking methods.
  if (FOnCommand) FOnCommand(static_cast<int64_t>(Number(Command, "p")));
  // The record stops at MaxCommandsKept, while CommandsApplied keeps counting.
  if (FCommands.size() < MaxCommandsKept) FCommands.push_back(AText);
  FState.LastPacket = static_cast<int64_t>(Number(Command, "p"));
  // The gear truncates toward zero, and the clamps turn s = 1.7 into 1.0 and t = -0.2 into 0.
  FState.Controls = {.Gear = static_cast<int>(Number(Command, "g")),
                     .Steering = std::clamp(Number(Command, "s"), -1.0, 1.0),
                     .Throttle = std::clamp(Number(Command, "t"), 0.0, 1.0),
                     .Braking = std::clamp(Number(Command, "b"), 0.0, 1.0)};
  FModel.SetControls(FState.Controls);
  ++FState.CommandsApplied;
}

void TLiveCar::Camera(TDrive& ADrive) {
  using Clock = std::chrono::steady_clock;
  // At 30 fps the period is about 33.3 ms, and Step is that same period in seconds, so the model
  // advances by one period per picture however late it is drawn.
  const auto Period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / FOptions.Framerate));
  const double Step = std::chrono::duration<double>(Period).count();
  auto Next = Clock::now();
  std::unique_lock Lock(ADrive.Lock);
  // Next starts at now, so the first picture is drawn at once; the loop ends when the predicate
  // sees Ending.
  for (uint32_t Frame = 0; !ADrive.Wake.wait_until(Lock, Next, [&] { return ADrive.Ending; }); ++Frame) {
    // Lock is released while drawing so SessionEnded can set Ending; the next wait then returns at
    // once.
    Lock.unlock();
    TCarPose Pose;
    int64_t Packet;
    {
      std::lock_guard StateLock(FLock);
      FModel.Step(Step);
      FState.Pose = Pose = FModel.Pose();
      // Time off the road grows by Step each picture (30 pictures at 30 fps come to about 1 s) and
      // drops to 0 as soon as the car is back on the road.
      FState.OffRoadSeconds = Pose.OnRoad() ? 0 : FState.OffRoadSeconds + Step;
      Packet = FState.LastPacket;
    }
    if (!ADrive.VideoStopped) {
      TI420Picture Picture(FOptions.Width, FOptions.Height);
      // Packet is truncated to 32 bits here, and the picture code keeps it modulo 2^24.
      DrawRoadView(Picture, Pose, {Frame, static_cast<uint32_t>(Packet)}, FOptions.CodeAtBottom);
      ADrive.Peer->PushVideoFrame(Picture.Release(), Frame);
      if (FOptions.OnFrameCaptured) FOptions.OnFrameCaptured(Frame);
    }
    // A late picture is not made up for: the next one is due a period after this one.
    Next = std::max(Next + Period, Clock::now());
    Lock.lock();
  }
}

void TLiveCar::Telemetry(TDrive& ADrive) {
  std::unique_lock Lock(ADrive.Lock);
  // Each wait starts after the previous report, so reports are spaced by the period plus the time
  // taken to build and send one.
  while (!ADrive.Wake.wait_for(Lock, FOptions.TelemetryPeriod, [&] { return ADrive.Ending; })) {
    nlohmann::json Report;
    {
      std::lock_guard StateLock(FLock);
      // Speed is rounded to hundredths (3.14159 becomes 3.14), distance and offset to thousandths,
      // and off-road time to whole milliseconds.
      Report = {{"speed", std::round(FState.Pose.Speed * 100) / 100},
                {"steering", FState.Controls.Steering},
                {"gear", FState.Controls.Gear},
                {"p", FState.LastPacket},
                {"applied", FState.CommandsApplied},
                {"onRoad", FState.Pose.OnRoad()},
                {"distance", std::round(FState.Pose.Distance * 1000) / 1000},
                {"offset", std::round(FState.Pose.Offset * 1000) / 1000},
                {"offRoadMs", std::lround(FState.OffRoadSeconds * 1000)},
                {"episode", FState.Episode},
                {"clock", NowMs()}};
    }
    // A report made before the channel opens is dropped, not queued.
    if (!ADrive.Silent && ADrive.Peer->ChannelOpen()) ADrive.Peer->SendText(Report.dump());
  }
}

// LastPacket, CommandsApplied and the command record are kept; only the model, controls, pose and
// off-road time change.
void TLiveCar::Reset(std::optional<uint32_t> ASeed) {
  std::lock_guard Lock(FLock);
  FModel = TCarModel(StartPose(ASeed));
  FState.Controls = {};
  FState.Pose = FModel.Pose();
  FState.OffRoadSeconds = 0;
  ++FState.Episode;
}

void TLiveCar::Leave(TCarLeave AHow) {
  const auto Drive = CurrentDrive();
  if (!Drive) return;
  switch (AHow) {
    case TCarLeave::CloseChannel: Drive->Peer->CloseRemoteChannels(); break;
    case TCarLeave::StopVideo: Drive->VideoStopped = true; break;
    case TCarLeave::Silent:
      // ResumeVideo clears only VideoStopped, so telemetry stays off after Silent.
      Drive->VideoStopped = Drive->Silent = true;
      Drive->Peer->Impair({.Loss = 1});  // what is on its way too
      break;
  }
}

void TLiveCar::ResumeVideo() {
  if (const auto Drive = CurrentDrive()) Drive->VideoStopped = false;
}

void TLiveCar::Impair(const TMediaImpairment& AImpairment) {
  if (const auto Drive = CurrentDrive()) Drive->Peer->Impair(AImpairment);
}

uint64_t TLiveCar::KeyFrameRequests() const {
  const auto Drive = CurrentDrive();
  return Drive ? Drive->Peer->KeyFrameRequests() : 0;
}

TCarState TLiveCar::State() const {
  std::lock_guard Lock(FLock);
  return FState;
}

std::vector<std::string> TLiveCar::Commands() const {
  std::lock_guard Lock(FLock);
  return FCommands;
}

std::shared_ptr<TLiveCar::TDrive> TLiveCar::CurrentDrive() const {
  std::lock_guard Lock(FLock);
  // The current session is the first in id order; with none, callers do nothing, return 0 or
  // return nullopt.
  return FDrives.empty() ? nullptr : FDrives.begin()->second;
}

TCarSessionTimes TLiveCar::SessionTimes() const {
  TCarSessionTimes Times;
  {
    std::lock_guard Lock(FLock);
    Times = FSessionTimes;
  }
  // Without a session, Connection stays empty while Started and Negotiated still hold the last
  // session's times.
  if (const auto Drive = CurrentDrive()) Times.Connection = Drive->Peer->ConnectionTimes();
  return Times;
}

std::optional<TFrameTimes> TLiveCar::FrameTimes(uint32_t AFrame) const {
  const auto Drive = CurrentDrive();
  return Drive ? Drive->Peer->FrameTimes(AFrame) : std::nullopt;
}

}  // namespace kva::sim
