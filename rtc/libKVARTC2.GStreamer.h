// The WebRTC session of a drive as GStreamer does it: one TGSWebRtcPipeline for the WebRTC
// work and one TVideoDecoderDxva for the car's video. Every access unit the car sends is
// recorded (the raw H.264 file, as received), decoded and timed on the video streaming thread;
// the decoder's hand-off (Pictures) passes the newest picture to the window's painter. At its
// end the session logs a report of the decode times.
//
// Threads: constructed, driven (CreatePeerConnection, CreateOffer, SendData,
// GetStatesDebugString) and destroyed on the main thread; descriptions and candidates of the
// car come in on the signalling listener's thread; the pipeline's callbacks, and with them the
// observer's operations and OnNewFrame, run on GStreamer's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Shared/libGsWebrtc.h"
#include "infra/LoggingThread.h"
#include "infra/perfUtils.h"
#include "platform/FileStream.h"
#include "platform/StopWatch.h"
#include "rtc/KeyPictureRequests.h"
#include "rtc/libKVARTC2.h"
#include "video/libDecoderDxva.h"

namespace kva {

class TKvaRtcSessionGstreamer : public TKvaRtcSession {
public:
  // Logs whether GStreamer is present and opens the decoder; without one (logged) the session
  // records and drives but shows no picture.
  // ALatency: how long the jitter buffers may wait for the car's lost packets.
  explicit TKvaRtcSessionGstreamer(std::string AStunServer, TJitterLatencyPolicy ALatency = {});
  // Closes the pipeline and the recording, then logs the decode report.
  ~TKvaRtcSessionGstreamer() override;

  bool CreatePeerConnection() override;
  void ClosePeerConnection() override;
  // Raise the pipeline's errors (a description that does not parse, or that webrtcbin refuses).
  bool SetLocalDescription(const std::string& AType, const std::string& ASdp) override;
  bool SetRemoteDescription(const std::string& AType, const std::string& ASdp) override;
  // The pipeline already has its transceiver and data channel.
  bool AddStream(bool AValue) override { return true; }
  bool AddDataChannel() override { return true; }
  bool CreateOffer() override;
  bool CreateAnswer() override;
  bool AddIceCandidate(const TIceCandidate& ACandidate) override;
  bool SendData(const std::string& AData) override;
  std::string GetStatesDebugString() override;
  // Records every access unit to AFileName from now on; raises std::system_error when the file
  // cannot be created.
  void SaveRawVideoToFile(const std::string& AFileName) override;
  void StopRawVideo() override;
  std::string RecordingError() const override;
  bool LastPictureWhole() const override { return !FVideoDecoder || FVideoDecoder->LastPictureWhole(); }
  TPictureHandoff* Pictures() override { return FVideoDecoder ? &FVideoDecoder->Pictures() : nullptr; }
  void RequestLinkStats() override;
  TLinkStats LinkStats() const override;
  TVideoFigures VideoFigures() const override;

  // The pipeline's handler of one access unit (video streaming thread): recorded, decoded,
  // timed. A failure is logged and drops that unit only.
  void OnNewH264Sample(const uint8_t* AData, int32_t ASize);
  // The pipeline's handler of a binary message from the car (webrtcbin's thread): logged, a
  // line a second at most, as the car's texts are.
  void OnCarBinary(const uint8_t* AData, int32_t ALen);

  TGSWebRtcPipeline* WebRtcPipeline() const { return FWebRtcPipeline.get(); }
  // Decode times in microseconds (read once the pipeline has stopped).
  const TStats& StatsDecode() const { return *FStatsDecode; }

private:
  void DoOnIceCandidate(TGSWebRtcPipeline* Sender, int32_t AMLineIndex, const std::string& ACandidate);
  void DoOnWebRtcAppStateChanged(TGSWebRtcPipeline* Sender);
  void DoOnWebRtcStateChanged(TGSWebRtcPipeline* Sender);
  void DoWebRtcOnOfferCreated(TGSWebRtcPipeline* Sender, const std::string& ASdpType, const std::string& ASdp);
  void DoOnWebRtcOnDataChannelString(TGSWebRtcPipeline* Sender, GstWebRTCDataChannel* AChannel,
                                     const std::string& ADataString);
  void DoOnNewFrame(TVideoDecoderDxva* Sender);
  void CloseWebrtcPipeline();
  void OnLinkStats(const TLinkStats& AStats);
  // Makes the offer asked for if negotiation is needed now (any thread).
  void TryCreateOffer();

  const std::string FStunServer;
  const TJitterLatencyPolicy FLatency;
  TStopwatch FFrameStopWatch;  // one decode (streaming thread)
  TKeyPictureRequests FKeyPictureRequests;  // streaming thread
  std::unique_ptr<TStats> FStatsDecode;
  std::unique_ptr<TVideoDecoderDxva> FVideoDecoder;
  TLogThrottle FTelemetryLogThrottle{std::chrono::seconds(1)}, FBinaryLogThrottle{std::chrono::seconds(1)};
  mutable std::mutex FRecLock;  // the recording, written on the streaming thread
  TFileStream FRecFile;
  std::string FRecError;
  // The offer is asked for before the pipeline may make it; whichever thread sees negotiation
  // needed with the request recorded makes it.
  std::atomic<bool> FCreateOffer{false};
  std::unique_ptr<TGSWebRtcPipeline> FWebRtcPipeline;
  // The car's offer as applied, which the answer (made on webrtcbin's thread) follows.
  std::mutex FOfferLock;
  std::string FRemoteOffer;

  // The overlay's figures: link statistics (webrtcbin's thread) and decode times (streaming
  // thread), read on the main thread.
  mutable std::mutex FFiguresLock;
  TLinkStats FLinkStats;
  std::chrono::steady_clock::time_point FLinkStatsTime;
  std::deque<std::pair<std::chrono::steady_clock::time_point, float>> FDecodeTimes;  // ms, the last 10 s
};

}  // namespace kva
