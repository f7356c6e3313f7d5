// A car that a program outside the simulator drives (a car built on another WebRTC stack, in a
// network of its own): the simulator hands the program the car's sessions and the agent's
// messages as events on the car's link, and takes the program's messages for the agent. One
// program at a time per car; a program that connects gets the events of the session in course
// first, so that it may connect before or after the car is assigned.
//
// Events: "session" {"session":S,"agentOffers":B}, "message" {"session":S,"message":M} (the
// agent's offer, answer or candidate as posted), "ended" {"session":S}.
//
// Thread-safe: the queue service and the link's HTTP threads call it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "sim/SimCar.h"

namespace kva::sim {

class TLinkedCar : public ISimCar {
public:
  using TListener = std::function<void(const std::string& AEvent, const nlohmann::json& AData)>;
  // A session's events kept for a program that connects late; beyond, the oldest go.
  static constexpr size_t MaxKeptEvents = 1000;

  void SessionStarted(const std::string& ASessionId, bool AAgentOffers, TSendToAgent ASendToAgent) override;
  void AgentMessage(const std::string& ASessionId, const nlohmann::json& AMessage) override;
  void SessionEnded(const std::string& ASessionId) override;

  // The program's link: AListener gets the current session's events so far, then each new
  // one, until Unlisten. Returns the listener's number.
  int Listen(TListener AListener);
  void Unlisten(int AListener);
  // The program's message {"session":S,"message":M} for the agent; an error text when it is
  // none (not that shape, no such session), empty when it went.
  std::string FromCar(const nlohmann::json& ABody);

private:
  // With FLock held.
  void PublishLocked(const std::string& AEvent, const nlohmann::json& AData);

  std::mutex FLock;
  std::string FSession;  // the session in course; empty: none
  TSendToAgent FSend;
  std::deque<std::pair<std::string, nlohmann::json>> FEvents;  // of the session in course
  std::map<int, TListener> FListeners;
  int FNextListener = 0;
};

}  // namespace kva::sim
