/*
 * Keeps one session's events in order under a mutex and passes each to the registered listeners.
 * It replays the kept events to a listener when it registers. The program's messages go the other
 * way: they are checked for shape and session before the agent's send callback takes them.
 */
#include "LinkedCar.h"

namespace kva::sim {

void TLinkedCar::PublishLocked(const std::string& AEvent, const nlohmann::json& AData) {
  FEvents.emplace_back(AEvent, AData);
  // A listener that registers late misses the events older than the last MaxKeptEvents.
  if (FEvents.size() > MaxKeptEvents) FEvents.pop_front();
  // Listeners are called under the lock: each sees the events in order, none twice.
  for (const auto& [Number, Listener] : FListeners) Listener(AEvent, AData);
}

void TLinkedCar::SessionStarted(const std::string& ASessionId, bool AAgentOffers, TSendToAgent ASendToAgent) {
  std::lock_guard Lock(FLock);
  // A new session replaces any current one without an "ended" event for it, and drops its kept
  // events.
  FSession = ASessionId;
  FSend = std::move(ASendToAgent);
  FEvents.clear();
  PublishLocked("session", {{"session", ASessionId}, {"agentOffers", AAgentOffers}});
}

void TLinkedCar::AgentMessage(const std::string& ASessionId, const nlohmann::json& AMessage) {
  std::lock_guard Lock(FLock);
  if (ASessionId != FSession) return;
  PublishLocked("message", {{"session", ASessionId}, {"message", AMessage}});
}

void TLinkedCar::SessionEnded(const std::string& ASessionId) {
  std::lock_guard Lock(FLock);
  if (ASessionId != FSession) return;
  // Published before the state is cleared, so current listeners see the end while a later listener
  // replays nothing.
  PublishLocked("ended", {{"session", ASessionId}});
  FSession.clear();
  FSend = nullptr;
  FEvents.clear();
}

int TLinkedCar::Listen(TListener AListener) {
  std::lock_guard Lock(FLock);
  // Replay and registration happen under one lock, so no event falls between them; the listener
  // must not call back into this car, whose mutex is not recursive.
  for (const auto& [Event, Data] : FEvents) AListener(Event, Data);
  FListeners.emplace(FNextListener, std::move(AListener));
  return FNextListener++;
}

void TLinkedCar::Unlisten(int AListener) {
  std::lock_guard Lock(FLock);
  FListeners.erase(AListener);
}

std::string TLinkedCar::FromCar(const nlohmann::json& ABody) {
  if (!ABody.is_object() || !ABody.contains("session") || !ABody["session"].is_string()) {
    return "a car's message is {\"session\":S,\"message\":M}";
  }
  const auto Message = ABody.find("message");
  if (Message == ABody.end() || !Message->is_object() || !Message->contains("type") || !(*Message)["type"].is_string()) {
    return "a car's message has a \"type\"";
  }
  TSendToAgent Send;
  {
    std::lock_guard Lock(FLock);
    if (ABody["session"] != FSession || !FSend) return "no such session";
    // The callback is copied and called outside the lock, so sending to the agent never holds
    // FLock.
    Send = FSend;
  }
  Send(*Message);
  return "";
}

}  // namespace kva::sim
