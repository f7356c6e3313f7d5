// The WebRTC session as the main window sees it: an abstract peer connection with its media
// and the "control" data channel. SDP texts and ICE candidates go in and out as strings; the
// session reports back through its observer (held weakly: the session never keeps it alive,
// and skips it once it is gone) and two notification callbacks. Implementations raise the
// events on their own threads; the observer brings work to the main thread itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/SessionFigures.h"
#include "platform/Event.h"
#include "rtc/IceCandidate.h"
#include "video/PictureHandoff.h"

namespace kva {

// The video's figures, as the session measures them.
struct TVideoFigures {
  int Width = 0, Height = 0;  // of the pictures decoded; 0 before the first
  double DecodeMedianMs = 0, DecodeWorstMs = 0;  // over the last second
  uint64_t Replaced = 0;  // pictures a newer one replaced before they were drawn
  uint64_t Broken = 0;    // pictures decoded broken (or referring to a broken one), never drawn
  std::vector<float> DecodeTimesMs;  // the last 10 seconds, oldest first
};

enum class TPeerConnectionSignalingState : uint8_t {
  Stable,
  HaveLocalOffer,
  HaveLocalPrAnswer,
  HaveRemoteOffer,
  HaveRemotePrAnswer,
  Closed
};

enum class TDataChannelDataState : uint8_t { Connecting, Open, Closing, Closed };

// The ICE connection's state, in the order of the standard's (and webrtcbin's) values.
enum class TIceConnectionState : uint8_t { New, Checking, Connected, Completed, Failed, Disconnected, Closed };

class IKvaRtcSessionObserver {
public:
  virtual ~IKvaRtcSessionObserver() = default;
  virtual void SdpReadyToSend(const std::string& AType, const std::string& ASdp) = 0;
  virtual void IceCandidateReadyToSend(const TIceCandidate& ACandidate) = 0;
  virtual void DataFromDataChannel(const std::string& AMsg) = 0;
  virtual void DataChannelStateChanged(TDataChannelDataState AState) = 0;
  virtual void PeerConnectionStatusChanged(TPeerConnectionSignalingState AStatus) = 0;
  // The ICE connection's state changed; observers that watch the link override it.
  virtual void IceConnectionStateChanged(TIceConnectionState AState) {}
};

// The operations of a session that a caller drives.
class IKvaRtcSession {
public:
  virtual ~IKvaRtcSession() = default;
  virtual bool SetLocalDescription(const std::string& AType, const std::string& ASdp) = 0;
  virtual bool SetRemoteDescription(const std::string& AType, const std::string& ASdp) = 0;
  virtual bool AddStream(bool AValue) = 0;
  virtual bool AddDataChannel() = 0;
  virtual bool CreateOffer() = 0;
  virtual bool CreateAnswer() = 0;
  virtual bool AddIceCandidate(const TIceCandidate& ACandidate) = 0;
  virtual bool CreatePeerConnection() = 0;
  virtual void ClosePeerConnection() = 0;
  // True when the data channel took the text (it is open and not backed up).
  virtual bool SendData(const std::string& AData) = 0;
};

class TKvaRtcSession : public IKvaRtcSession {
public:
  using TNotifyEvent = TEvent<void(TKvaRtcSession* Sender)>;

  TKvaRtcSession() = default;
  ~TKvaRtcSession() override = default;
  TKvaRtcSession(const TKvaRtcSession&) = delete;
  TKvaRtcSession& operator=(const TKvaRtcSession&) = delete;

  TPeerConnectionSignalingState PeerConnectionState() const { return FPeerConnectionState; }
  TDataChannelDataState DataChannelState() const { return FDataChannelState; }
  // Replaces any earlier observer; the session only looks at it while it lives.
  void SetObserver(std::weak_ptr<IKvaRtcSessionObserver> AObserver);
  void SetOnPeerConnectionChanged(TNotifyEvent AValue) { FOnPeerConnectionChanged = std::move(AValue); }
  // Raised for every newly decoded frame; assigned right after construction.
  void SetOnNewFrame(TNotifyEvent AValue) { FOnNewFrame = std::move(AValue); }

  // The raisers, for implementations.
  virtual void DoOnSdpReadyToSend(const std::string& AType, const std::string& ASdp);
  virtual void DoOnIceCandidateReadyToSend(const TIceCandidate& ACandidate);
  virtual void DoOnDataFromDataChannel(const std::string& AMsg);
  // Only a change of state is stored and reported: observer first, then OnPeerConnectionChanged.
  virtual void DoPeerConnectionStatusChanged(TPeerConnectionSignalingState AStatus);
  // Stored and reported on every call, also when the state is the same.
  virtual void DoDataChannelStateChaged(TDataChannelDataState AState);
  void DoIceConnectionStateChanged(TIceConnectionState AState);

  bool SendData(const std::string& AData) override { return false; }
  // A one-line summary of the connection states; empty here.
  virtual std::string GetStatesDebugString() { return {}; }
  // The video as received goes to AFileName (raises when it cannot be created). A unit that
  // cannot be written stops the recording (the file ends with the last whole unit); the
  // decoding goes on, and RecordingError says why. StopRawVideo ends the recording.
  virtual void SaveRawVideoToFile(const std::string& AFileName) {}
  virtual void StopRawVideo() {}
  virtual std::string RecordingError() const { return {}; }
  // Within OnNewFrame: the newly decoded picture is whole (a broken one is never handed on).
  virtual bool LastPictureWhole() const { return true; }
  // The hand-off of the newest decoded picture, for the window's painter; none here. It lives
  // as long as the session.
  virtual TPictureHandoff* Pictures() { return nullptr; }
  // Figures for the driver's overlay (main thread): RequestLinkStats asks for fresh link
  // figures, which LinkStats returns once they came. None here.
  virtual void RequestLinkStats() {}
  virtual TLinkStats LinkStats() const { return {}; }
  virtual TVideoFigures VideoFigures() const { return {}; }

protected:
  void RaiseNewFrame() { FOnNewFrame(this); }

private:
  std::shared_ptr<IKvaRtcSessionObserver> Observer() const;

  std::atomic<TPeerConnectionSignalingState> FPeerConnectionState{TPeerConnectionSignalingState::Stable};
  TNotifyEvent FOnPeerConnectionChanged;
  std::atomic<TDataChannelDataState> FDataChannelState{TDataChannelDataState::Connecting};
  mutable std::mutex FObserverLock;
  std::weak_ptr<IKvaRtcSessionObserver> FObserver;
  TNotifyEvent FOnNewFrame;
};

}  // namespace kva
