#include "DriveSession.h"

#include <cctype>

#include "infra/LoggingThread.h"
#include "platform/MainThread.h"
#include "rtc/SdpRewriting.h"

namespace kva {

namespace {

constexpr const char* Source = "TDriveSession";

int64_t SteadyNs(std::chrono::steady_clock::time_point ATime) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ATime.time_since_epoch()).count();
}

int64_t NowNs() { return SteadyNs(std::chrono::steady_clock::now()); }

}  // namespace

TDriveSession::TDriveSession(TKvaSignalingManager& AManager, THost AHost)
    : FSignalingManager(AManager), FHost(std::move(AHost)) {}

TDriveSession::~TDriveSession() {
  CloseActiveSession();
  MainThread().Withdraw(this);  // an end of the drive still to come
}

template <typename F>
bool TDriveSession::WithSessions(F&& ACall) {
  std::shared_ptr<TLifetime> Guard;
  {
    std::lock_guard Lock(FLock);
    Guard = FGuard;
  }
  // The sessions are freed only after the guard has ended and every call in it has returned:
  // the pointers taken here stay valid while ACall runs.
  return Guard && Guard->Run([&] {
           TSessions Sessions;
           {
             std::lock_guard Lock(FLock);
             Sessions = {FActiveSession.get(), FRtcSession.get()};
           }
           ACall(Sessions);
         });
}

bool TDriveSession::StartNewSession(const std::string& ATrack, const std::string& ACar, const std::string& AClient) {
  CloseActiveSession();
  if (FSignalingManager.ConnectionState() != TKvaConnectionState::CONNECTED) return false;
  auto Session = std::make_unique<TKvaSignalingSession>(FSignalingManager);
  Session->SetOnRemoteDescription({this, &TDriveSession::DoOnRemoteDescriptionReceived});
  Session->SetOnIceCandidate({this, &TDriveSession::DoOnCandidateReceived});
  Session->SetOnSessionStateChanged({this, &TDriveSession::DoOnSessionStateChanged});
  Session->SetOnReconnectingChanged([this](TKvaSignalingSession*) { FHost.StateChanged(); });
  TKvaSignalingSession& Joining = *Session;
  FEndReason.clear();
  FTrack = ATrack;
  FCar = ACar;
  {
    std::lock_guard Lock(FLock);
    FActiveSession = std::move(Session);
    FGuard = std::make_shared<TLifetime>();
    FLocalDescription.clear();
    FDataChannelString.clear();
    FDataChannelTime = {};
  }
  Joining.AddClientToQueue(ATrack, ACar, AClient);
  return true;
}

void TDriveSession::CloseActiveSession() {
  std::shared_ptr<TLifetime> Guard;
  {
    std::lock_guard Lock(FLock);
    Guard = FGuard;
  }
  // No callback enters any more; those running finish first.
  if (Guard) Guard->End();
  if (FRtcSession && FHost.SessionClosing) FHost.SessionClosing();
  std::unique_ptr<TKvaSignalingSession> Session;
  std::unique_ptr<TKvaRtcSession> Rtc;
  {
    std::lock_guard Lock(FLock);
    Session = std::move(FActiveSession);
    Rtc = std::move(FRtcSession);
    FGuard.reset();
  }
  Session.reset();  // its listeners stop
  FPictures = nullptr;
  Rtc.reset();      // its pipeline stops, its video recording closes
  FCommLog.Stop();
  FNewFrame = false;
}

// The UI thread alone sets and frees the sessions: it reads them without the lock. Nor may it
// hold the lock while it calls into a session: the library's threads take the lock in the
// callbacks they make while holding locks of their own (webrtcbin's).

bool TDriveSession::HasSession() const { return FActiveSession != nullptr; }

bool TDriveSession::HasRtcSession() const { return FRtcSession != nullptr; }

std::optional<TKvaSignalingSessionState> TDriveSession::SessionState() const {
  if (!FActiveSession) return std::nullopt;
  return FActiveSession->SessionState();
}

std::optional<std::string> TDriveSession::RtcStates() const {
  if (!FRtcSession) return std::nullopt;
  return FRtcSession->GetStatesDebugString();
}

void TDriveSession::RequestLinkStats() {
  if (FRtcSession) FRtcSession->RequestLinkStats();
}

std::optional<TLinkStats> TDriveSession::LinkStats() const {
  if (!FRtcSession) return std::nullopt;
  return FRtcSession->LinkStats();
}

std::optional<TVideoFigures> TDriveSession::VideoFigures() const {
  if (!FRtcSession) return std::nullopt;
  return FRtcSession->VideoFigures();
}


std::optional<std::chrono::steady_clock::duration> TDriveSession::SinceTelemetry() const {
  std::lock_guard Lock(FLock);
  if (FDataChannelTime == std::chrono::steady_clock::time_point{}) return std::nullopt;
  return std::chrono::steady_clock::now() - FDataChannelTime;
}

std::string TDriveSession::DataChannelString() const {
  std::lock_guard Lock(FLock);
  return FDataChannelString;
}

std::string TDriveSession::RecordingBaseName() const {
  std::lock_guard Lock(FLock);
  return FRecordingBaseName;
}

void TDriveSession::DoOnSessionStateChanged(TKvaSignalingSession* Sender) {
  // Main thread: the remote session starts before its messages are delivered.
  const TKvaSignalingSessionState State = Sender->SessionState();
  if (State == TKvaSignalingSessionState::RemoteSession && !FRtcSession) StartRecordingAndRtcSession(*Sender);
  if (State == TKvaSignalingSessionState::Closed && !Sender->CloseReason().empty()) EndDriveLater(Sender->CloseReason());
  FHost.StateChanged();
}

void TDriveSession::EndDriveLater(const std::string& AReason) {
  std::shared_ptr<TLifetime> Guard;
  {
    std::lock_guard Lock(FLock);
    Guard = FGuard;
  }
  if (!Guard) return;
  Guard->Run([&] {
    MainThread().QueueDelayed(this, 0, [this, Drive = std::weak_ptr<TLifetime>(Guard), AReason] {
      {
        std::lock_guard Lock(FLock);
        if (!FGuard || FGuard != Drive.lock()) return;  // that drive has been closed already
      }
      EndDrive(AReason);
    });
  });
}

void TDriveSession::EndDrive(const std::string& AReason) {
  Log(Source, "The drive ended: " + AReason);
  CloseActiveSession();
  FEndReason = AReason;
  if (FHost.SessionEnded) FHost.SessionEnded();
}

void TDriveSession::WatchRecording() {
  if (!FRecordingProblem.empty()) return;
  std::string Error = FCommLog.Error();
  if (Error.empty()) Error = FRtcSession->RecordingError();
  if (Error.empty()) return;
  // Both files end together: a drive recorded by halves would mislead whoever trains on it.
  FCommLog.Stop();
  FRtcSession->StopRawVideo();
  FRecordingProblem = "recording stopped: " + Error;
  Log(Source, "The recording stopped: " + Error);
  FHost.StateChanged();
}

void TDriveSession::Watch(std::chrono::steady_clock::time_point ANow) {
  if (!FRtcSession) return;
  WatchRecording();
  const auto At = [](int64_t ANs) -> std::optional<TDriveWatch::TTime> {
    if (ANs == 0) return std::nullopt;
    return TDriveWatch::TTime(std::chrono::nanoseconds(ANs));
  };
  TDriveWatch Heard{At(FLastFrameAt), std::nullopt, At(FDisconnectedAt), At(FChannelOpenedAt)};
  {
    std::lock_guard Lock(FLock);
    if (FDataChannelTime != TDriveWatch::TTime{}) Heard.LastText = FDataChannelTime;
  }
  const bool Stalled = Heard.VideoStalled(ANow);
  if (Stalled != FVideoStalled) {
    FVideoStalled = Stalled;
    Log(Source, Stalled ? "Video stalled" : "Video back");
    FHost.StateChanged();
  }
  if (const std::string Gone = Heard.CarGone(ANow); !Gone.empty()) EndDrive(Gone);
}

bool TDriveSession::Reconnecting() const { return FActiveSession && FActiveSession->Reconnecting(); }

std::string TDriveSession::Condition() const {
  std::string Text;
  const auto Add = [&Text](const std::string& APart) { Text += (Text.empty() ? "" : "; ") + APart; };
  if (Reconnecting()) Add("reconnecting to the service");
  if (FRtcSession && FVideoStalled) Add("video stalled");
  if (!FRecordingProblem.empty()) Add(FRecordingProblem);
  if (!FActiveSession && !FEndReason.empty()) Add("Session closed: " + FEndReason);
  return Text;
}

void TDriveSession::StartRecordingAndRtcSession(TKvaSignalingSession& ASession) {
  FFrameCounter = 0;
  FNewFrame = false;
  FLastFrameAt = FDisconnectedAt = FChannelOpenedAt = 0;
  FVideoStalled = false;
  FRecordingProblem.clear();
  const std::string Base = kva::RecordingBaseName(FHost.RecordingFolder, LocalTimeNow());
  // A recording that cannot be made is logged and shown; the drive goes on without it.
  try {
    FCommLog.Start(Base, {FTrack, FCar, FHost.AgentVersion, std::chrono::system_clock::now()});
  } catch (const std::exception& E) {
    Log(Source, std::string("Cannot start the recording: ") + E.what());
    FRecordingProblem = std::string("not recording: ") + E.what();
  }
  std::unique_ptr<TKvaRtcSession> Rtc = FHost.NewRtcSession();
  Rtc->SetOnNewFrame({this, &TDriveSession::DoOnNewFrame});
  Rtc->SetObserver(weak_from_this());
  if (FRecordingProblem.empty()) {
    try {
      Rtc->SaveRawVideoToFile(Base + ".h264");
    } catch (const std::exception& E) {
      Log(Source, std::string("Cannot record the video: ") + E.what());
      FCommLog.Stop();
      FRecordingProblem = std::string("not recording: ") + E.what();
    }
  }
  TKvaRtcSession& Session = *Rtc;
  FPictures = Session.Pictures();
  {
    std::lock_guard Lock(FLock);
    FRtcSession = std::move(Rtc);
    FRecordingBaseName = Base;
  }
  if (Session.CreatePeerConnection()) {
    Session.AddStream(true);
    Session.AddDataChannel();
  }
  if (ASession.IsOfferer()) Session.CreateOffer();
}

void TDriveSession::SdpReadyToSend(const std::string& AType, const std::string& ASdp) {
  const std::string Rewritten = RewriteLocalDescription(ASdp);
  WithSessions([&](const TSessions& ASessions) {
    if (!ASessions.Rtc || !ASessions.Signalling) return;
    {
      std::lock_guard Lock(FLock);
      FLocalDescription = Rewritten;
    }
    try {
      ASessions.Rtc->SetLocalDescription(AType, Rewritten);
    } catch (const std::exception& E) {
      Log(Source, std::string("Our description was refused: ") + E.what());
      return;
    }
    ASessions.Signalling->SendSdp(AType, Rewritten);
  });
}

void TDriveSession::IceCandidateReadyToSend(const TIceCandidate& ACandidate) {
  Log(Source, "Sending candidate " + std::to_string(ACandidate.SdpMLineIndex) + " " + ACandidate.Candidate);
  WithSessions([&](const TSessions& ASessions) {
    if (!ASessions.Signalling) return;
    std::string Mid;
    {
      std::lock_guard Lock(FLock);
      Mid = MidOfMediaLine(FLocalDescription, ACandidate.SdpMLineIndex);
    }
    // The media id of the candidate's own section: peers look a candidate up by it first.
    ASessions.Signalling->SendIceCandidate(ACandidate.Candidate, ACandidate.SdpMLineIndex, Mid);
  });
}

void TDriveSession::DataFromDataChannel(const std::string& AMsg) {
  {
    std::lock_guard Lock(FLock);
    FDataChannelString = AMsg;
    FDataChannelTime = std::chrono::steady_clock::now();
  }
  FCommLog.CarText(AMsg);
  FHost.StateChanged();
}

void TDriveSession::DataChannelStateChanged(TDataChannelDataState AState) {
  if (AState == TDataChannelDataState::Open) {
    int64_t Never = 0;
    FChannelOpenedAt.compare_exchange_strong(Never, NowNs());
  }
  // Ours closes only when the drive is closed, and then this drive's callbacks are over.
  if (AState == TDataChannelDataState::Closed && FChannelOpenedAt != 0) EndDriveLater("the car closed the data channel");
  FHost.StateChanged();
}

void TDriveSession::IceConnectionStateChanged(TIceConnectionState AState) {
  switch (AState) {
    case TIceConnectionState::Connected:
    case TIceConnectionState::Completed: FDisconnectedAt = 0; break;
    case TIceConnectionState::Disconnected:
      if (FDisconnectedAt == 0) FDisconnectedAt = NowNs();
      break;
    case TIceConnectionState::Failed: EndDriveLater("the connection to the car failed"); break;
    default: break;
  }
  FHost.StateChanged();
}

void TDriveSession::PeerConnectionStatusChanged(TPeerConnectionSignalingState) { FHost.StateChanged(); }

void TDriveSession::DoOnRemoteDescriptionReceived(TKvaSignalingSession*, const std::string& AType,
                                                  const std::string& ASdp) {
  WithSessions([&](const TSessions& ASessions) {
    TKvaRtcSession* Rtc = ASessions.Rtc;
    if (!Rtc || Rtc->PeerConnectionState() == TPeerConnectionSignalingState::HaveRemoteOffer) return;
    Log(Source, "Setting the car's " + AType);
    // A description the pipeline refuses is logged and dropped; the stream goes on.
    try {
      Rtc->SetRemoteDescription(AType, ASdp);
      if (AType == "offer") Rtc->CreateAnswer();
    } catch (const std::exception& E) {
      Log(Source, std::string("The car's description was refused: ") + E.what());
      return;
    }
    for (const TIceCandidate& Candidate : CandidatesOf(ASdp)) Rtc->AddIceCandidate(Candidate);
  });
}

void TDriveSession::DoOnCandidateReceived(TKvaSignalingSession*, const std::string& ACandidate, int32_t ASdpMLineIndex,
                                          const std::string& ASdpMid) {
  Log(Source, "DoOnCandidateReceived " + LoggedPayload(ASdpMid) + " " + std::to_string(ASdpMLineIndex) + " " +
                  LoggedPayload(ACandidate));
  // A candidate of a section that bundling dropped is taken by webrtcbin quietly.
  WithSessions([&](const TSessions& ASessions) {
    if (ASessions.Rtc) ASessions.Rtc->AddIceCandidate({ACandidate, ASdpMLineIndex, ASdpMid});
  });
}

void TDriveSession::DoOnNewFrame(TKvaRtcSession* Sender) {
  // Media thread; the session is alive (it raises this), and the log has its own lock. Every
  // picture decoded is recorded, as its unit is; a broken one is not drawn and keeps no car
  // from counting as stalled.
  const int64_t Frame = ++FFrameCounter;
  FCommLog.AgentCommLog("F", "{\"f\":" + std::to_string(Frame) + "}", 0, 0);
  if (!Sender->LastPictureWhole()) return;
  FLastFrameAt = NowNs();
  if (FNewFrame.exchange(true)) return;  // the redraw has not taken the last one yet
  FHost.NewFrame();
}

TPictureHandoff* TDriveSession::NewPicture() {
  if (!FPictures || !FNewFrame.exchange(false)) return nullptr;
  return FPictures;
}

bool TDriveSession::SendCommand(const std::string& ACommand, bool AFromAi) {
  if (!FRtcSession || !FRtcSession->SendData(ACommand)) return false;
  FCommLog.AgentCommLog("D", ACommand, AFromAi ? AiCommandSource : DriverCommandSource, 0);
  return true;
}

}  // namespace kva
