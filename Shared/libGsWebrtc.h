// One GStreamer pipeline around a "webrtcbin": a live silent Opus stream out, a receive-only
// H.264 transceiver in (added when the agent offers), and the "control" data channel. It negotiates through webrtcbin's
// action signals and promises, carries ICE candidates both ways, hands every received H.264
// access unit to its owner (byte-stream form, on the video streaming thread), plays any other
// incoming stream through decodebin, and carries text on the data channel both ways.
//
// Threads: the operations run on their caller's thread; every signal, promise and appsink
// handler runs on GStreamer's threads and reaches this object only while it lives: Release
// (and the destructor) stops the pipeline and waits for a handler that is running, after
// which none runs. Diagnostics go to standard output and standard error (g_print,
// g_printerr), not to the agent's log.
//
// libGsWebrtc.cpp builds the pipeline, negotiates, carries candidates and the channel, and holds
// the library's callbacks; libGsWebrtc.Receive.cpp receives: the incoming streams, the jitter
// buffers and the link's figures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>

#include "Shared/JitterBufferWatch.h"
#include "Shared/JitterLatency.h"
#include "Shared/PictureCompleteness.h"
#include "Shared/SessionFigures.h"
#include "Shared/UnitPacing.h"
#include "infra/LoggingThread.h"
#include "platform/Event.h"
#include "platform/libGStreamer.h"

namespace kva {

// Keeps a webrtcbin's ICE to UDP host and server-reflexive candidates, loopback's among them.
void KeepIceToThisNetwork(GstElement* AWebrtcbin);

// Where the pipeline's negotiation stands.
enum class TAppState : uint16_t {
  APP_STATE_UNKNOWN = 0,
  APP_STATE_ERROR = 1,
  APP_STATE_NEGOTIATION_NEEDED = 2,
  APP_STATE_NEGOTIATING = 3,
  PEER_CALL_NEGOTIATING = 4000,  // an offer or answer asked of webrtcbin
};

class TGSWebRtcPipeline {
public:
  using TNotifyEvent = TEvent<void(TGSWebRtcPipeline* Sender)>;
  using TSdpCreatedEvent = TEvent<void(TGSWebRtcPipeline* Sender, const std::string& AType, const std::string& ASdp)>;
  using TIceCandidateEvent = TEvent<void(TGSWebRtcPipeline* Sender, int32_t AMLineIndex, const std::string& ACandidate)>;
  using TDataChannelStringEvent =
      TEvent<void(TGSWebRtcPipeline* Sender, GstWebRTCDataChannel* AChannel, const std::string& AText)>;
  using TDataChannelDataEvent = TEvent<void(TGSWebRtcPipeline* Sender, GstWebRTCDataChannel* AChannel,
                                            const uint8_t* AData, int32_t ALength)>;
  // One encoded access unit; the bytes are valid during the call only.
  using TNewSampleEvent = std::function<void(const uint8_t* AData, int32_t ASize)>;
  using TStatsEvent = std::function<void(const TLinkStats& AStats)>;
  // Replaces the built-in sample handling when set; its result goes back to the appsink.
  using TNewGsSampleEvent = std::function<GstFlowReturn(GstAppSink* AAppSink, gpointer AUserData)>;

  // A data channel holding more than this many bytes not yet sent drops new text: a driving
  // command that waits behind others is stale by the time it leaves.
  static constexpr uint64_t MaxBufferedBytes = 16 * 1024;
  // How long SetRemoteDescription waits for webrtcbin's answer.
  static constexpr std::chrono::seconds DescriptionAnswerTimeout{10};

  // AStunServer: "stun://host:port", or empty for none. ALatency: how long the jitter buffers
  // wait for a missing packet's retransmission, as the car shows it needs (TJitterBufferWatch).
  explicit TGSWebRtcPipeline(std::string AStunServer, TJitterLatencyPolicy ALatency = {});
  virtual ~TGSWebRtcPipeline();
  TGSWebRtcPipeline(const TGSWebRtcPipeline&) = delete;
  TGSWebRtcPipeline& operator=(const TGSWebRtcPipeline&) = delete;

  // Builds and starts the pipeline (again after Release, with a fresh state). Never raises: a
  // failure leaves no pipeline (Webrtcbin() is none) and its text in InitError().
  void Init();
  // Stops and drops the pipeline; afterwards no handler of it runs.
  void Release();

  void CreateOffer(TSdpCreatedEvent AOnOfferCreated);
  // CreateOffer when negotiation is needed now; otherwise false, silently and with no change
  // of state. Of two threads trying at once, one makes the offer.
  bool TryCreateOffer(TSdpCreatedEvent AOnOfferCreated);
  void CreateAnswer(TSdpCreatedEvent AOnAnswerCreated);
  // Apply a description ("offer" or "answer"); raise TAssertionError ("Failed to create SDP
  // message", "Failed to parse SDP message", "Failed to create SDP") before anything is done.
  // SetRemoteDescription also waits for webrtcbin's answer and raises "Failed to set remote
  // description: <reason>" when it refuses the description (or does not answer in time).
  void SetLocalDescription(const std::string& ASdpType, const std::string& ASdp);
  void SetRemoteDescription(const std::string& ASdpType, const std::string& ASdp);
  void AddIceCandidate(int32_t AMLineIndex, const std::string& AIceCandidate);
  // Sends text on the agent's channel while it is open; false when it was dropped (the channel
  // not open, or backed up).
  bool SendDataChannelString(const std::string& ADataString);

  TAppState AppState() const { return FAppState; }
  uint32_t IceConnectionState() const;
  uint32_t IceGatheringState() const;
  uint32_t PeerConnectionState() const;
  std::string IceConnectionStateString() const { return GetIceConnectionStateToString(IceConnectionState()); }
  std::string IceGatheringStateString() const { return GetIceGatheringStateToString(IceGatheringState()); }
  std::string PeerConnectionStateString() const { return GetPeerConnectionStateToString(PeerConnectionState()); }
  static std::string GetIceConnectionStateToString(uint32_t AState);
  static std::string GetIceGatheringStateToString(uint32_t AState);
  static std::string GetPeerConnectionStateToString(uint32_t AState);
  // Within OnNewSample: when the car captured the unit being delivered, in microseconds since
  // 1970 by the car's clock, from its RTCP sender reports; 0 before the first report.
  int64_t SampleCaptureTime() const { return FSampleCaptureTime; }
  // Within OnNewSample: data was lost before the unit being delivered (packets that never
  // came, and were not sent again in time).
  bool SampleFollowsLoss() const { return FSampleFollowsLoss; }
  // Within OnNewSample: the unit being delivered lost nothing but its tail, which the car
  // dropped; the picture that cut it short comes next.
  bool SampleCutShort() const { return FSampleCutShort; }
  // Within OnNewSample: asks the car for a key frame (a picture-loss report, or a full intra
  // request to a car whose description takes no picture-loss report).
  void RequestKeyFrame();
  // The car's key frame came whole AAfterMs after it was first asked for: what a packet given
  // up costs, which the jitter buffers wait for at least (any thread).
  void KeyFrameCame(double AAfterMs);

  // The first received picture's size (0 until then).
  int32_t FrameWidth() const { return FFrameWidth; }
  int32_t FrameHeight() const { return FFrameHeight; }
  GstElement* Webrtcbin() const { return FWebrtcbin; }
  // The agent's channel is open: text sent now goes out.
  bool SendChannelOpen() const { return FSendChannelOpened; }
  const std::string& InitError() const { return FInitError; }

  // Callbacks: assigned before Init.
  void SetOnNewSample(TNewSampleEvent AValue) { FOnNewSample = std::move(AValue); }
  void SetOnNewGsSample(TNewGsSampleEvent AValue) { FOnNewGsSample = std::move(AValue); }
  void SetOnAppStateChanged(TNotifyEvent AValue) { FOnAppStateChanged = std::move(AValue); }
  void SetOnIceCandidate(TIceCandidateEvent AValue) { FOnIceCandidate = std::move(AValue); }
  void SetOnIceConnectionStateChanged(TNotifyEvent AValue) { FOnIceConnectionStateChanged = std::move(AValue); }
  void SetOnDataChannelString(TDataChannelStringEvent AValue) { FOnDataChannelString = std::move(AValue); }
  // The agent's own channel opened or closed (SendChannelOpen says which), on webrtcbin's thread.
  void SetOnSendChannelChanged(TNotifyEvent AValue) { FOnSendChannelChanged = std::move(AValue); }
  void SetOnDataChannelData(TDataChannelDataEvent AValue) { FOnDataChannelData = std::move(AValue); }
  // Receives webrtcbin's statistics (on webrtcbin's thread) after RequestStats, with the jitter
  // buffers' retransmission figures and latency and the media socket's drops.
  void SetOnStats(TStatsEvent AValue) { FOnStats = std::move(AValue); }

  // Asks webrtcbin for its statistics; they come to OnStats later, never within the call.
  // Nothing without a pipeline.
  void RequestStats();

private:
  struct TLink;
  struct THandlers;

  // A failed check on a library thread has nobody to catch it: it is error-printed and the
  // handler returns.
  static bool Checked(bool ACondition, const char* AMessage = "Assertion failure");

  void SetAppState(TAppState ANewState);
  void CleanupAndQuitLoop(const std::string& AMessage, TAppState ANewAppState);
  TGstSessionDescriptionPtr CreateSessionDescription(const std::string& ASdpType, const std::string& ASdp);
  bool StartNegotiation(TAppState ARequired, TSdpCreatedEvent ACallback, const char* ASignal, const char* AKind,
                        bool AQuiet);
  void AddVideoTransceiver();
  void HandleSdpCreated(GstPromise* APromise, const char* AKind);
  uint32_t ReadState(const char* AProperty) const;
  void ConnectDataChannelSignals(GstWebRTCDataChannel* AChannel);
  void HandleIncomingStream(GstPad* APad);
  void HandleDecodedStream(GstPad* APad);
  void HandleMediaStream(GstPad* APad, const char* AConvertName, const char* ASinkName);
  GstFlowReturn HandleNewSample(GstAppSink* AAppSink);
  // Follows the car's video packets as they leave the jitter buffer into APad (FCompleteness).
  void WatchPictureCompleteness(GstPad* APad);
  void KeepJitterBuffer(GstElement* AJitterBuffer);
  void EnlargeReceiveBuffers();
  void AddReceiveFigures(TLinkStats& AStats);
  gpointer NewLinkRef() const;
  // The library's callbacks of the video's sink, and of the pads of a stream's decodebin.
  void ConnectSampleSink(GstElement* AAppSink);
  void ConnectDecodedPads(GstElement* ADecodebin);

  const std::string FStunServer;
  TGstElementPtr FGstPipeline;
  GstElement* FWebrtcbin = nullptr;  // held by the pipeline
  std::string FInitError;

  TNewSampleEvent FOnNewSample;
  TNewGsSampleEvent FOnNewGsSample;
  TGstDataChannelPtr FSendChannel;
  std::atomic<bool> FSendChannelOpened{false};
  std::mutex FReceiveChannelLock;
  TGstDataChannelPtr FReceiveChannel;
  std::atomic<TAppState> FAppState{TAppState::APP_STATE_UNKNOWN};
  TNotifyEvent FOnAppStateChanged;
  TNotifyEvent FOnSendChannelChanged;
  std::mutex FSdpCallbackLock;
  TSdpCreatedEvent FOnOfferCreated, FOnAnswerCreated;
  TIceCandidateEvent FOnIceCandidate;
  TNotifyEvent FOnIceConnectionStateChanged;
  TDataChannelStringEvent FOnDataChannelString;
  TDataChannelDataEvent FOnDataChannelData;
  TLogThrottle FBinaryPrintThrottle{std::chrono::seconds(1)};
  TStatsEvent FOnStats;
  std::atomic<int32_t> FFrameWidth{0}, FFrameHeight{0};
  std::atomic<bool> FHasFirstFrames{false};
  std::atomic<bool> FCarTakesPli{true};  // the car's description offers "nack pli"
  int64_t FSampleCaptureTime = 0;  // the streaming thread's
  bool FSampleFollowsLoss = false;  // the streaming thread's
  bool FSampleCutShort = false;     // the streaming thread's
  bool FSampledBefore = false;      // the streaming thread's
  TUnitPacer FPacer;                // the streaming thread's
  // Which pictures came whole; made by Init, before any thread uses it.
  std::shared_ptr<TPictureCompleteness> FCompleteness;
  GstAppSink* FSampleSink = nullptr;  // the streaming thread's: whose sample OnNewSample has
  // The receive side: the jitter buffers rtpbin made with their watches, and the media sockets
  // ICE chose (GSocket).
  const TJitterLatencyPolicy FLatencyPolicy;
  std::mutex FReceiveLock;
  std::vector<TGstElementPtr> FJitterBuffers;
  std::vector<std::shared_ptr<TJitterBufferWatch>> FJitterBufferWatches;
  std::optional<double> FKeyFrameMs;  // the car's last answer to a request for a key frame
  std::vector<TGObjectPtr> FMediaSockets;
  bool FVideoTransceiverAdded = false;
  bool FReleased = false;  // Release ran: the link has ended

  // What library callbacks hold instead of this object.
  std::shared_ptr<TLink> FLink;
};

}  // namespace kva
