/*
 * Runs one WebRTC session over a GStreamer pipeline. The constructor opens the hardware decoder,
 * and CreatePeerConnection builds the pipeline and wires its callbacks to this object.
 * Descriptions and candidates then pass between the pipeline and the observer: the car's offer is
 * narrowed before it is applied, and the agent's answer is restored against that offer afterwards.
 * Each H.264 unit from the pipeline is written to the recording, decoded and timed, and its decode
 * time is kept for the overlay along with the link statistics. Three mutexes split the shared
 * state: the recording, the stored offer and the overlay's figures.
 */
#include "libKVARTC2.GStreamer.h"

#include <algorithm>
#include <cstdio>

#include "infra/LoggingThread.h"
#include "platform/libGStreamer.h"
#include "rtc/SdpRewriting.h"

namespace kva {

TKvaRtcSessionGstreamer::TKvaRtcSessionGstreamer(std::string AStunServer, TJitterLatencyPolicy ALatency)
    : FStunServer(std::move(AStunServer)), FLatency(ALatency) {
  Log("Init", GStreamerPresent() ? "Found " + GStreamerVersion() : std::string("GStreamer not found"));
  // The decode statistics exist before the decoder is tried, so the destructor's report can read
  // them whether or not a decoder opened.
  FStatsDecode = std::make_unique<TStats>(20);
  try {
    FVideoDecoder = std::make_unique<TVideoDecoderDxva>();
    FVideoDecoder->SetOnNewFrame({this, &TKvaRtcSessionGstreamer::DoOnNewFrame});
    FVideoDecoder->Init();
  } catch (const std::exception& E) {
    // The drive goes on without pictures: the car can still be driven, and is recorded.
    Log("Decoder", std::string("No decoder: ") + E.what());
    // Every later use checks FVideoDecoder for null, so a failed Init leaves a session that
    // records but draws nothing.
    FVideoDecoder.reset();
  }
}

TKvaRtcSessionGstreamer::~TKvaRtcSessionGstreamer() {
  // The pipeline is closed before the report, so no unit is still being timed into FStatsDecode
  // while it is read.
  CloseWebrtcPipeline();
  Log("Report", "\tDecodeFrame (us)");
  char Average[64];
  std::snprintf(Average, sizeof Average, "\t%.1f", FStatsDecode->GetAverage());
  Log("Report", Average);
  Log("Report", "Worst decode " + FStatsDecode->TopAsString(" "));
}

bool TKvaRtcSessionGstreamer::CreatePeerConnection() {
  // A second call while a pipeline exists returns false and keeps the existing one; all callbacks
  // are set before Init.
  if (FWebRtcPipeline) return false;
  FWebRtcPipeline = std::make_unique<TGSWebRtcPipeline>(FStunServer, FLatency);
  FWebRtcPipeline->SetOnIceCandidate({this, &TKvaRtcSessionGstreamer::DoOnIceCandidate});
  FWebRtcPipeline->SetOnAppStateChanged({this, &TKvaRtcSessionGstreamer::DoOnWebRtcAppStateChanged});
  FWebRtcPipeline->SetOnIceConnectionStateChanged({this, &TKvaRtcSessionGstreamer::DoOnWebRtcStateChanged});
  FWebRtcPipeline->SetOnNewSample([this](const uint8_t* AData, int32_t ASize) { OnNewH264Sample(AData, ASize); });
  FWebRtcPipeline->SetOnDataChannelString({this, &TKvaRtcSessionGstreamer::DoOnWebRtcOnDataChannelString});
  FWebRtcPipeline->SetOnDataChannelData(
      [this](TGSWebRtcPipeline*, GstWebRTCDataChannel*, const uint8_t* AData, int32_t ALen) { OnCarBinary(AData, ALen); });
  FWebRtcPipeline->SetOnSendChannelChanged([this](TGSWebRtcPipeline* ASender) {
    // The send channel's open flag is read from the pipeline at each change and passed on as Open
    // or Closed.
    DoDataChannelStateChaged(ASender->SendChannelOpen() ? TDataChannelDataState::Open : TDataChannelDataState::Closed);
  });
  FWebRtcPipeline->SetOnStats([this](const TLinkStats& AStats) { OnLinkStats(AStats); });
  FWebRtcPipeline->Init();
  return true;
}

void TKvaRtcSessionGstreamer::CloseWebrtcPipeline() {
  // The pipeline goes first: once it has stopped, no unit can reach the recording.
  if (FWebRtcPipeline) {
    FWebRtcPipeline->Release();
    FWebRtcPipeline.reset();
  }
  // Taken after the pipeline is gone, so it only waits for a write already under way on the
  // streaming thread.
  std::lock_guard Lock(FRecLock);
  FRecFile.Close();
}

void TKvaRtcSessionGstreamer::ClosePeerConnection() { CloseWebrtcPipeline(); }

bool TKvaRtcSessionGstreamer::SetLocalDescription(const std::string& AType, const std::string& ASdp) {
  // The description itself is logged once, as it is sent (SendSdp).
  Log("WebRTC", "SetLocalDescription " + AType + " (" + std::to_string(ASdp.size()) + " bytes)");
  // Without a pipeline the description is dropped and true is still returned.
  if (FWebRtcPipeline) FWebRtcPipeline->SetLocalDescription(AType, ASdp);
  return true;
}

bool TKvaRtcSessionGstreamer::SetRemoteDescription(const std::string& AType, const std::string& ASdp) {
  // The description itself is logged once, as it came (the remote session's event).
  Log("WebRTC", "SetRemoteDescription " + AType + " (" + std::to_string(ASdp.size()) + " bytes)");
  // webrtcbin answers with the first codec offered: the car's offer is narrowed to what the
  // agent decodes, so that the answer names an H.264 profile the car then sends; and its bundle
  // goes on one transport, as the answer accepts it.
  if (AType != "offer") {
    if (FWebRtcPipeline) FWebRtcPipeline->SetRemoteDescription(AType, ASdp);
    return true;
  }
  // The bundle is put on one transport first and the video is narrowed after; the result, not the
  // car's text, is both applied and kept for the answer.
  const std::string Offer = KeepDecodableVideo(BundleOnTaggedTransport(ASdp));
  {
    // Stored under FOfferLock because DoWebRtcOnOfferCreated reads it on webrtcbin's thread when
    // the answer is made.
    std::lock_guard Lock(FOfferLock);
    FRemoteOffer = Offer;
  }
  if (FWebRtcPipeline) FWebRtcPipeline->SetRemoteDescription(AType, Offer);
  return true;
}

bool TKvaRtcSessionGstreamer::CreateOffer() {
  Log("WebRTC", "CreateOffer");
  // The request is recorded first: if negotiation becomes needed on webrtcbin's thread right
  // now, that thread sees it, and of the two only one makes the offer.
  FCreateOffer = true;
  TryCreateOffer();
  return true;
}

void TKvaRtcSessionGstreamer::TryCreateOffer() {
  // Nothing happens until CreateOffer has set the flag and a pipeline exists; this is reached both
  // from CreateOffer and from a negotiation-needed state change.
  if (FWebRtcPipeline && FCreateOffer) {
    FWebRtcPipeline->TryCreateOffer({this, &TKvaRtcSessionGstreamer::DoWebRtcOnOfferCreated});
  }
}

void TKvaRtcSessionGstreamer::DoOnWebRtcStateChanged(TGSWebRtcPipeline* Sender) {
  const uint32_t State = Sender->IceConnectionState();
  // States are cast only up to Closed; any larger value from the pipeline is dropped rather than
  // passed on as an enum value it does not name.
  if (State <= static_cast<uint32_t>(TIceConnectionState::Closed)) {
    DoIceConnectionStateChanged(static_cast<TIceConnectionState>(State));
  }
}

void TKvaRtcSessionGstreamer::DoOnWebRtcAppStateChanged(TGSWebRtcPipeline* Sender) {
  if (Sender->AppState() == TAppState::APP_STATE_NEGOTIATION_NEEDED) TryCreateOffer();
}

bool TKvaRtcSessionGstreamer::CreateAnswer() {
  Log("WebRTC", "CreateAnswer");
  // The answer comes back through the same callback as an offer, where its type routes it.
  if (FWebRtcPipeline) FWebRtcPipeline->CreateAnswer({this, &TKvaRtcSessionGstreamer::DoWebRtcOnOfferCreated});
  return true;
}

void TKvaRtcSessionGstreamer::DoWebRtcOnOfferCreated(TGSWebRtcPipeline*, const std::string& ASdpType,
                                                     const std::string& ASdp) {
  Log("TKvaRtcSessionGstreamer.DoWebRtcOnOfferCreated", ASdpType + " (" + std::to_string(ASdp.size()) + " bytes)");
  // An offer goes out unchanged; only an answer is rewritten against the stored offer.
  if (ASdpType != "answer") {
    DoOnSdpReadyToSend(ASdpType, ASdp);
    return;
  }
  std::string Offer;
  {
    std::lock_guard Lock(FOfferLock);
    Offer = FRemoteOffer;
  }
  // Profiles are restored first, then the transport-wide extension is added, each against the same
  // stored offer.
  DoOnSdpReadyToSend(ASdpType, AnswerWithTransportWideCc(AnswerWithOfferedProfiles(ASdp, Offer), Offer));
}

void TKvaRtcSessionGstreamer::DoOnIceCandidate(TGSWebRtcPipeline*, int32_t AMLineIndex, const std::string& ACandidate) {
  Log("TKvaRtcSessionGstreamer", "IceCandidateReadyToSend " + ACandidate + " " + std::to_string(AMLineIndex));
  // The mid is left empty; only the media line index from webrtcbin names the section.
  DoOnIceCandidateReadyToSend({ACandidate, AMLineIndex, ""});
}

bool TKvaRtcSessionGstreamer::AddIceCandidate(const TIceCandidate& ACandidate) {
  Log("WebRTC", "AddIceCandidate " + LoggedPayload(ACandidate.Candidate) + " " +
                    std::to_string(ACandidate.SdpMLineIndex) + " " + LoggedPayload(ACandidate.SdpMid));
  if (FWebRtcPipeline) FWebRtcPipeline->AddIceCandidate(ACandidate.SdpMLineIndex, ACandidate.Candidate);
  return true;
}

bool TKvaRtcSessionGstreamer::SendData(const std::string& AData) {
  Log("WebRTC", "SendDataViaDataChannel: " + AData);
  // False when there is no pipeline or the pipeline did not send the string.
  return FWebRtcPipeline && FWebRtcPipeline->SendDataChannelString(AData);
}

void TKvaRtcSessionGstreamer::DoOnWebRtcOnDataChannelString(TGSWebRtcPipeline*, GstWebRTCDataChannel*,
                                                            const std::string& ADataString) {
  // The car talks ten times a second or more: a line a second tells what it says.
  if (uint64_t HeldBack = 0; FTelemetryLogThrottle.Pass(HeldBack)) {
    Log("WebRTC", "DoOnDataFromDataChannel: " + LoggedPayload(ADataString) +
                      (HeldBack ? " (" + std::to_string(HeldBack) + " more since the last)" : ""));
  }
  // Every message reaches the observer; only the log line is throttled.
  DoOnDataFromDataChannel(ADataString);
}

void TKvaRtcSessionGstreamer::OnCarBinary(const uint8_t* AData, int32_t ALen) {
  // Binary messages are only logged; unlike text, they are not passed to the observer.
  if (uint64_t HeldBack = 0; FBinaryLogThrottle.Pass(HeldBack)) {
    // A null pointer gives an empty view whatever ALen says, so the log never reads through it.
    const std::string_view Bytes(reinterpret_cast<const char*>(AData), AData ? static_cast<size_t>(ALen) : 0);
    Log("WebRTC", "DoOnDataFromDataChannel: " + LoggedPayload(Bytes) +
                      (HeldBack ? " (" + std::to_string(HeldBack) + " more since the last)" : ""));
  }
}

std::string TKvaRtcSessionGstreamer::GetStatesDebugString() {
  if (!FWebRtcPipeline) return "Not initialized";
  return FWebRtcPipeline->PeerConnectionStateString() + " " + FWebRtcPipeline->IceConnectionStateString() + " " +
         FWebRtcPipeline->IceGatheringStateString();
}

void TKvaRtcSessionGstreamer::SaveRawVideoToFile(const std::string& AFileName) {
  // The file is created before the lock is taken, so a slow create never stalls the streaming
  // thread, and a failed one throws with the current recording untouched.
  TFileStream File = TFileStream::Create(AFileName);
  std::lock_guard Lock(FRecLock);
  FRecFile = std::move(File);
  // A new recording clears the error of the last one.
  FRecError.clear();
}

void TKvaRtcSessionGstreamer::StopRawVideo() {
  std::lock_guard Lock(FRecLock);
  FRecFile.Close();
}

std::string TKvaRtcSessionGstreamer::RecordingError() const {
  std::lock_guard Lock(FRecLock);
  return FRecError;
}

void TKvaRtcSessionGstreamer::OnNewH264Sample(const uint8_t* AData, int32_t ASize) {
  // The stopwatch starts before the recording write, so the time kept as decode time includes that
  // write; DoOnNewFrame stops it when the decoder hands over a picture.
  FFrameStopWatch.Reset();
  FFrameStopWatch.Start();
  {
    // The recording is the video as received: every unit whole, start code and all, so that
    // any H.264 reader decodes the file. A unit that cannot be written (a full disk) ends the
    // recording, not the picture.
    std::lock_guard Lock(FRecLock);
    try {
      if (FRecFile.IsOpen()) FRecFile.Write(AData, static_cast<size_t>(ASize));
    } catch (const std::exception& E) {
      FRecError = E.what();
      FRecFile.Close();
      Log("Decoder", "The recording of the video stopped: " + FRecError);
    }
  }
  try {
    // Whole units: the decoder takes each as it came.
    if (!FVideoDecoder) return;
    // The loss flag and capture time describe the sample just delivered, so they are read from the
    // pipeline before DecodeFrame consumes it.
    const bool FollowsLoss = FWebRtcPipeline && FWebRtcPipeline->SampleFollowsLoss();
    if (FWebRtcPipeline) FVideoDecoder->SetCaptureTime(FWebRtcPipeline->SampleCaptureTime());
    FVideoDecoder->DecodeFrame(AData, static_cast<uint32_t>(ASize), true, FollowsLoss);
    if (FWebRtcPipeline) {
      // After each unit the request policy sees whether the decoder still awaits a key picture,
      // whether the sample was cut short and whether the key picture was broken; it may ask the
      // car for a key frame, or give milliseconds passed on to KeyFrameCame.
      const auto After = FKeyPictureRequests.AfterUnit({.AwaitingKeyPicture = FVideoDecoder->AwaitingKeyPicture(),
                                                        .CutShort = FWebRtcPipeline->SampleCutShort(),
                                                        .KeyPictureBroken = FVideoDecoder->KeyPictureBroken()},
                                                       std::chrono::steady_clock::now());
      if (After.Ask) FWebRtcPipeline->RequestKeyFrame();
      if (After.KeyPictureCameMs) FWebRtcPipeline->KeyFrameCame(*After.KeyPictureCameMs);
    }
  } catch (const std::exception& E) {
    Log("Decoder", std::string("Unit dropped: ") + E.what());
    // The stopwatch is left running; the next unit resets it.
    return;
  }
  // Still running means DecodeFrame returned without calling DoOnNewFrame, so no picture came out
  // of this unit and nothing is timed.
  if (FFrameStopWatch.IsRunning()) {
    Log("Decoder", "No frame decoded");
    return;
  }
  // Ticks become microseconds: at a frequency of 10,000,000 ticks a second, 25,000 ticks give
  // 25,000 × 1,000,000 / 10,000,000 = 2,500 µs, kept as 2.5 ms below.
  const int64_t Microseconds = FFrameStopWatch.ElapsedTicks() * 1'000'000 / TStopwatch::Frequency;
  FStatsDecode->Add(static_cast<int32_t>(Microseconds));
  const auto Now = std::chrono::steady_clock::now();
  std::lock_guard Lock(FFiguresLock);
  // Entries more than ten seconds older than this one are then dropped from the front; the deque
  // cannot run empty, since the newest entry is never dropped.
  FDecodeTimes.emplace_back(Now, static_cast<float>(Microseconds) / 1000.0f);
  while (Now - FDecodeTimes.front().first > std::chrono::seconds(10)) FDecodeTimes.pop_front();
}

void TKvaRtcSessionGstreamer::RequestLinkStats() {
  if (FWebRtcPipeline) FWebRtcPipeline->RequestStats();
}

void TKvaRtcSessionGstreamer::OnLinkStats(const TLinkStats& AStats) {
  const auto Now = std::chrono::steady_clock::now();
  std::lock_guard Lock(FFiguresLock);
  TLinkStats Stats = AStats;
  const double Seconds = std::chrono::duration<double>(Now - FLinkStatsTime).count();
  // The first reading (time still the default) and a byte count that went backwards keep the
  // bitrate the statistics gave. Otherwise, 250,000 more bytes over 2 s give 250,000 × 8 / 1000 /
  // 2 = 1,000 kbps.
  if (FLinkStatsTime != std::chrono::steady_clock::time_point{} && Seconds > 0 &&
      AStats.BytesReceived >= FLinkStats.BytesReceived) {
    Stats.BitrateKbps = static_cast<double>(AStats.BytesReceived - FLinkStats.BytesReceived) * 8 / 1000 / Seconds;
  }
  // The reading and its time are kept for the next difference.
  FLinkStats = Stats;
  FLinkStatsTime = Now;
}

TLinkStats TKvaRtcSessionGstreamer::LinkStats() const {
  std::lock_guard Lock(FFiguresLock);
  return FLinkStats;
}

TVideoFigures TKvaRtcSessionGstreamer::VideoFigures() const {
  TVideoFigures Figures;
  if (FVideoDecoder) {
    const TPictureSize Size = FVideoDecoder->Pictures().NewestSize();
    Figures.Width = Size.Width;
    Figures.Height = Size.Height;
    Figures.Replaced = FVideoDecoder->Pictures().Replaced();
    Figures.Broken = FVideoDecoder->BrokenPictures();
  }
  // The ten-second history goes out whole, oldest first; only entries from the last second feed
  // the median and the worst.
  const auto Since = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  std::vector<float> LastSecond;
  {
    std::lock_guard Lock(FFiguresLock);
    for (const auto& [Time, Ms] : FDecodeTimes) {
      Figures.DecodeTimesMs.push_back(Ms);
      if (Time >= Since) LastSecond.push_back(Ms);
    }
  }
  if (!LastSecond.empty()) {
    std::sort(LastSecond.begin(), LastSecond.end());
    // The middle index of the sorted values: for 2, 3, 5, 9 it is index 2, so the median shown is
    // 5, the upper of the two middle values.
    Figures.DecodeMedianMs = LastSecond[LastSecond.size() / 2];
    Figures.DecodeWorstMs = LastSecond.back();
  }
  return Figures;
}

void TKvaRtcSessionGstreamer::DoOnNewFrame(TVideoDecoderDxva*) {
  // Stopping here is what tells OnNewH264Sample that this unit gave a picture.
  FFrameStopWatch.Stop();
  RaiseNewFrame();
}

}  // namespace kva
