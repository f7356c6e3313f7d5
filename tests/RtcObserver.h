// An observer of an RTC session for the tests: what the session told it, from GStreamer's
// threads, kept under a lock.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rtc/libKVARTC2.h"

namespace kva::test {

struct TRtcObserver : IKvaRtcSessionObserver {
  std::mutex Lock;
  std::vector<std::pair<std::string, std::string>> Descriptions;
  std::vector<std::pair<int32_t, std::string>> Candidates;
  std::vector<std::string> Texts;

  void SdpReadyToSend(const std::string& AType, const std::string& ASdp) override {
    std::lock_guard Guard(Lock);
    Descriptions.emplace_back(AType, ASdp);
  }
  void IceCandidateReadyToSend(const TIceCandidate& ACandidate) override {
    std::lock_guard Guard(Lock);
    Candidates.emplace_back(ACandidate.SdpMLineIndex, ACandidate.Candidate);
  }
  void DataFromDataChannel(const std::string& AMsg) override {
    std::lock_guard Guard(Lock);
    Texts.push_back(AMsg);
  }
  void DataChannelStateChanged(TDataChannelDataState) override {}
  void PeerConnectionStatusChanged(TPeerConnectionSignalingState) override {}

  size_t DescriptionCount() {
    std::lock_guard Guard(Lock);
    return Descriptions.size();
  }
};

}  // namespace kva::test
