// One drive as the window runs it: the signalling session (queue, remote session, messages with
// the car), the WebRTC session it starts, and the recording of both video and commands. It
// relays the negotiation between the two sessions, rewrites the agent's own descriptions, gives
// candidates the media id of their section, and tells the window where a new picture waits.
//
// The drive ends by itself, as "Close Session" ends it, when the signalling session closes
// with a reason or the car leaves: its data channel closes, ICE fails, or the link is
// disconnected or silent (see TDriveWatch). Video that stalls while the drive lives, or has not
// begun a second after the data channel opened, is reported as stalled until a picture comes.
//
// Threads: created, started, closed and asked for frames and commands on the UI thread. The
// signalling session's handlers run on the HTTP thread, the WebRTC session's observer
// operations and DoOnNewFrame on GStreamer's threads: every one of them reaches the two
// sessions only through a guard that CloseActiveSession ends (waiting for those running)
// before it frees them, so no callback ever uses a freed session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Shared/libKVASignalingClient3.h"
#include "agent/DriveWatch.h"
#include "agent/Recording.h"
#include "platform/Lifetime.h"
#include "rtc/libKVARTC2.h"

namespace kva {

class TDriveSession : public IKvaRtcSessionObserver, public std::enable_shared_from_this<TDriveSession> {
public:
  struct THost {
    std::function<void()> StateChanged;  // any thread: the status text should be refreshed
    std::function<void()> NewFrame;      // media thread: a frame waits to be drawn
    std::function<void()> SessionEnded;  // UI thread: the drive ended by itself (EndReason)
    // UI thread: a WebRTC session for a drive (the window's makes the GStreamer one).
    std::function<std::unique_ptr<TKvaRtcSession>()> NewRtcSession;
    std::string RecordingFolder;  // where recordings go
    std::string AgentVersion;     // for the recording's "S" record
    // UI thread: the WebRTC session is about to close; its last picture can still be kept.
    std::function<void()> SessionClosing;
  };


  // Made with std::make_shared: the WebRTC session holds it weakly as its observer.
  TDriveSession(TKvaSignalingManager& AManager, THost AHost);
  ~TDriveSession() override;

  // Queues for a car (a signalling session in state Queued); nothing unless CONNECTED.
  bool StartNewSession(const std::string& ATrack, const std::string& ACar, const std::string& AClient);
  // Frees the signalling session, then the WebRTC session, then closes the recording.
  void CloseActiveSession();
  // UI thread.
  bool HasSession() const;
  bool HasRtcSession() const;

  // UI thread. The status parts: the signalling session's state and the WebRTC session's states.
  std::optional<TKvaSignalingSessionState> SessionState() const;
  std::optional<std::string> RtcStates() const;
  std::string DataChannelString() const;
  // UI thread: the WebRTC session's figures for the overlay (none without a session). Link
  // figures come some time after RequestLinkStats.
  void RequestLinkStats();
  std::optional<TLinkStats> LinkStats() const;
  std::optional<TVideoFigures> VideoFigures() const;
  // How long ago the car's last text came; none before one came in this drive.
  std::optional<std::chrono::steady_clock::duration> SinceTelemetry() const;
  // UI thread, once a command pass: notices stalled video and a car that has gone.
  void Watch(std::chrono::steady_clock::time_point ANow);
  // UI thread: the drive's picture has stalled (as Watch last saw it).
  bool VideoStalled() const { return FRtcSession && FVideoStalled; }
  // UI thread: the states a driver must know of, for the status text ("reconnecting",
  // "video stalled", why the last drive ended); empty when all is well.
  std::string Condition() const;
  // The drive's signalling session has lost the service and is getting it back.
  bool Reconnecting() const;
  // Why the last drive ended by itself; empty when it was closed (or still runs).
  const std::string& EndReason() const { return FEndReason; }
  // UI thread: why the current (or last) drive's recording could not be made or stopped
  // ("recording stopped: ..."); empty while it records.
  const std::string& RecordingProblem() const { return FRecordingProblem; }

  // UI thread, once per redraw: the hand-off holding a picture reported since the last call, for
  // the window's painter; none when no new picture came (or no session runs).
  TPictureHandoff* NewPicture();
  // UI thread: sends a driving command, the driver's or the AI program's; true when the car's
  // channel took it (recorded as "D").
  bool SendCommand(const std::string& ACommand, bool AFromAi = false);
  int64_t FrameCounter() const { return FFrameCounter; }
  // The base name of the current (or last) recording; empty before the first.
  std::string RecordingBaseName() const;

  // The WebRTC session's observer.
  void SdpReadyToSend(const std::string& AType, const std::string& ASdp) override;
  void IceCandidateReadyToSend(const TIceCandidate& ACandidate) override;
  void DataFromDataChannel(const std::string& AMsg) override;
  void DataChannelStateChanged(TDataChannelDataState AState) override;
  void PeerConnectionStatusChanged(TPeerConnectionSignalingState AStatus) override;
  void IceConnectionStateChanged(TIceConnectionState AState) override;

private:
  struct TSessions {
    TKvaSignalingSession* Signalling = nullptr;
    TKvaRtcSession* Rtc = nullptr;
  };
  // Runs ACall with the sessions if the drive has not been closed; false when it has.
  template <typename F>
  bool WithSessions(F&& ACall);

  void DoOnSessionStateChanged(TKvaSignalingSession* Sender);
  void DoOnRemoteDescriptionReceived(TKvaSignalingSession* Sender, const std::string& AType, const std::string& ASdp);
  void DoOnCandidateReceived(TKvaSignalingSession* Sender, const std::string& ACandidate, int32_t ASdpMLineIndex,
                             const std::string& ASdpMid);
  void DoOnNewFrame(TKvaRtcSession* Sender);
  void StartRecordingAndRtcSession(TKvaSignalingSession& ASession);
  // UI thread: closes the drive and keeps the reason.
  void EndDrive(const std::string& AReason);
  // UI thread: a recording file that could not be written stops the whole recording.
  void WatchRecording();
  // Any thread: the current drive ends on the UI thread (not a later drive, nor inside a
  // callback of the sessions it frees).
  void EndDriveLater(const std::string& AReason);

  TKvaSignalingManager& FSignalingManager;
  const THost FHost;

  mutable std::mutex FLock;  // the fields below, briefly
  std::unique_ptr<TKvaSignalingSession> FActiveSession;
  std::unique_ptr<TKvaRtcSession> FRtcSession;
  TPictureHandoff* FPictures = nullptr;  // UI thread: the WebRTC session's, taken once
  std::shared_ptr<TLifetime> FGuard;  // of the current drive's callbacks
  std::string FLocalDescription;      // as sent: the media ids of our candidates
  std::string FDataChannelString;
  std::chrono::steady_clock::time_point FDataChannelTime;
  std::string FRecordingBaseName;
  std::string FTrack, FCar;  // UI thread: the drive queued for

  TCommunicationLog FCommLog;
  std::atomic<int64_t> FFrameCounter{0};
  std::atomic<bool> FNewFrame{false};

  // The link's watch: steady-clock nanoseconds, 0 for never (set on the library's threads).
  std::atomic<int64_t> FLastFrameAt{0}, FDisconnectedAt{0}, FChannelOpenedAt{0};
  bool FVideoStalled = false;     // UI thread
  std::string FEndReason;         // UI thread
  std::string FRecordingProblem;  // UI thread
};

}  // namespace kva
