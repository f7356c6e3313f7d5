// A webrtcbin peer that sends a live H.264 picture (a test pattern, or the pictures its owner
// pushes) and, when asked, an Opus test tone: the far side of the agent's WebRTC session. The
// simulated cars are built on it, and the tests negotiate with it in one process. Negotiation
// steps are synchronous calls; received streams go to fake sinks; data channels carry text both
// ways. When each pushed picture was captured and encoded is kept for a while, and when ICE and
// DTLS connected, so that delays can be measured. Thread-safe.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/libGStreamer.h"

namespace kva::sim {

struct TWebRtcPeerOptions {
  int Width = 320, Height = 240, Framerate = 30;
  bool SendAudio = false;
  bool SendVideo = true;
  std::string DataChannelLabel;  // a channel of the peer's own, made before negotiation; empty: none
  std::string Pattern = "ball";  // videotestsrc's pattern
  bool PushedVideo = false;      // the pictures come from PushVideoFrame (I420) instead
  // The one address the peer's ICE offers (UDP, host): the simulator's own network, never the
  // machine's others, nor listening TCP ports or router port mappings.
  std::string IceAddress = "127.0.0.1";
};

// The network between the peer's media and the far side, as GStreamer's netsim makes it: on the
// RTP packets as they leave the peer's RTP session, retransmissions included. The far side's
// packets reach the peer at once, so DelayMs, which the peer's RTCP waits too, is the whole
// round trip the far side measures and meets.
struct TMediaImpairment {
  double Loss = 0;       // share of the media packets dropped, 0 to 1
  int DelayMs = 0;       // added to every packet
  int JitterMs = 0;      // and a further 0 to JitterMs, evenly spread
  bool Reorder = false;  // delayed packets may overtake one another
};

// When a pushed picture went into the encoder and came out of it.
struct TFrameTimes {
  uint32_t Frame = 0;
  std::chrono::steady_clock::time_point Captured, Encoded;  // Encoded: empty until it is
};

// When the connection got there; empty until it did.
struct TConnectionTimes {
  std::chrono::steady_clock::time_point IceConnected, Connected;  // Connected: DTLS too
};

class TWebRtcPeer {
public:
  using TOnIceCandidate = std::function<void(int AMLineIndex, const std::string& ACandidate)>;
  // Each text received, on a data channel's thread; when set, texts are not kept.
  using TOnText = std::function<void(const std::string& AText)>;
  // Each access unit as it leaves the encoder for the payloader: its bytes (on the encoder's thread).
  using TOnEncoded = std::function<void(const uint8_t* AData, size_t ASize)>;

  explicit TWebRtcPeer(TWebRtcPeerOptions AOptions);
  ~TWebRtcPeer();
  TWebRtcPeer(const TWebRtcPeer&) = delete;
  TWebRtcPeer& operator=(const TWebRtcPeer&) = delete;

  // Set before Start.
  void SetOnIceCandidate(TOnIceCandidate AHandler) { FOnIceCandidate = std::move(AHandler); }
  void SetOnEncoded(TOnEncoded AHandler) { FOnEncoded = std::move(AHandler); }
  void SetOnText(TOnText AHandler) { FOnText = std::move(AHandler); }
  // Starts the pipeline and returns once its streams are flowing into webrtcbin.
  void Start();

  std::string CreateOffer();   // also applied as the local description
  // The local description last made.
  std::string LocalDescription() const;
  // The media id of the local description's section AMLineIndex (0 for the first); empty
  // when it has none.
  std::string MediaId(int AMLineIndex) const;
  std::string CreateAnswer();  // also applied as the local description
  void SetRemoteDescription(const std::string& AType, const std::string& ASdp);
  void AddIceCandidate(int AMLineIndex, const std::string& ACandidate);

  // With PushedVideo: one picture (I420 of the configured size) into the encoder, numbered
  // AFrame; false (dropped) before the pipeline plays.
  bool PushVideoFrame(std::vector<uint8_t> AI420, uint32_t AFrame);
  // The times of one of the last pushed pictures.
  std::optional<TFrameTimes> FrameTimes(uint32_t AFrame) const;
  TConnectionTimes ConnectionTimes() const;

  // Text received on any data channel, in order.
  std::vector<std::string> ReceivedTexts() const;
  // Sizes of binary messages received.
  std::vector<size_t> ReceivedBinary() const;
  // Sends on the peer's own channel (when it has one) or on the first channel it was given.
  bool SendText(const std::string& AText);
  bool SendBinary(const std::vector<uint8_t>& ABytes);
  // Closes the channels the peer was given by the other side.
  void CloseRemoteChannels();
  // Impairs the media sent from now on (and from the start, given before the session begins).
  void Impair(const TMediaImpairment& AImpairment);
  // Key-frame requests (PLI, FIR) of the far side that reached the encoder.
  uint64_t KeyFrameRequests() const { return FKeyFrameRequests; }
  // Receiver reports of the far side about the peer's media (RTCP report blocks), which give the
  // peer the link's loss and round trip.
  uint64_t ReceiverReports() const { return FReceiverReports; }
  bool ChannelOpen() const;
  uint32_t PeerConnectionState() const;
  // Media packets received from the other side (its audio).
  uint64_t MediaBuffersReceived() const { return FMediaBuffers; }

private:
  std::string CreateDescription(const char* ASignal, const char* AKind);
  void ApplyDescription(const char* ASignal, GstWebRTCSDPType AType, const std::string& ASdp);
  bool AllStreamsHaveCaps() const;
  // The channel sending goes on (the peer's own, or the first it was given), with a reference.
  TGstDataChannelPtr FirstChannel() const;
  void AddChannel(TGstDataChannelPtr AChannel, bool AOwn);
  static void OnPadAdded(GstElement* AWebrtcbin, GstPad* APad, TWebRtcPeer* ASelf);
  void WatchEncoder();
  void WatchConnection();
  void WatchRtcp(GstElement* ARtpBin);

  TWebRtcPeerOptions FOptions;
  TGstElementPtr FPipeline;
  TGstElementPtr FWebrtcbin;
  TGstElementPtr FCamera;   // the source of pushed pictures
  std::vector<TGstElementPtr> FNetworks;  // between the RTP session and each transport (FLock)
  TMediaImpairment FImpairment;           // FLock
  std::atomic<int> FRtcpDelayMs{0};
  TOnIceCandidate FOnIceCandidate;
  TOnEncoded FOnEncoded;
  TOnText FOnText;
  mutable std::mutex FLock;
  std::vector<TGstDataChannelPtr> FChannels;  // the peer's own first when it has one
  std::vector<std::string> FTexts;
  std::vector<size_t> FBinary;
  std::string FLocalDescription;
  std::array<TFrameTimes, 256> FFrames{};  // by frame number, modulo the size
  TGstCapsPtr FFrameNumberCaps;  // names the meta that carries a picture's number
  std::deque<uint32_t> FEncoding;        // numbers of the pictures in the encoder, in order
  TConnectionTimes FConnectionTimes;
  std::atomic<uint64_t> FMediaBuffers{0};
  std::atomic<uint64_t> FKeyFrameRequests{0};
  std::atomic<uint64_t> FReceiverReports{0};
};

}  // namespace kva::sim
