/*
 * Holds the session's observer as a weak pointer under a lock and forwards each event to it. Every
 * Do method takes a strong reference for the one call, so an observer that has gone away just
 * misses the event.
 */
#include "libKVARTC2.h"

namespace kva {

void TKvaRtcSession::SetObserver(std::weak_ptr<IKvaRtcSessionObserver> AObserver) {
  std::lock_guard Lock(FObserverLock);
  FObserver = std::move(AObserver);
}

std::shared_ptr<IKvaRtcSessionObserver> TKvaRtcSession::Observer() const {
  std::lock_guard Lock(FObserverLock);
  return FObserver.lock();
}

void TKvaRtcSession::DoOnSdpReadyToSend(const std::string& AType, const std::string& ASdp) {
  if (const auto Observer = this->Observer()) Observer->SdpReadyToSend(AType, ASdp);
}

void TKvaRtcSession::DoOnIceCandidateReadyToSend(const TIceCandidate& ACandidate) {
  if (const auto Observer = this->Observer()) Observer->IceCandidateReadyToSend(ACandidate);
}

void TKvaRtcSession::DoOnDataFromDataChannel(const std::string& AMsg) {
  if (const auto Observer = this->Observer()) Observer->DataFromDataChannel(AMsg);
}

void TKvaRtcSession::DoPeerConnectionStatusChanged(TPeerConnectionSignalingState AStatus) {
  // exchange stores the new state and returns the old one, so a repeat of the current state
  // reports nothing; FOnPeerConnectionChanged runs on each change, even with no observer.
  if (FPeerConnectionState.exchange(AStatus) == AStatus) return;
  if (const auto Observer = this->Observer()) Observer->PeerConnectionStatusChanged(AStatus);
  FOnPeerConnectionChanged(this);
}

void TKvaRtcSession::DoDataChannelStateChaged(TDataChannelDataState AState) {
  // Stored before the observer hears of it, with no check for a repeat.
  FDataChannelState = AState;
  if (const auto Observer = this->Observer()) Observer->DataChannelStateChanged(AState);
}

void TKvaRtcSession::DoIceConnectionStateChanged(TIceConnectionState AState) {
  if (const auto Observer = this->Observer()) Observer->IceConnectionStateChanged(AState);
}

}  // namespace kva
