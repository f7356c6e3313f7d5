/*
 * Keeps the injected endpoint faults and one outage deadline under a single mutex. Request
 * handlers call Take once per request, and each call uses up one strike of that endpoint's fault.
 * Set, StartOutage and Clear change the same state from the control side.
 */
#include "ServiceFaults.h"

namespace kva::sim {

std::optional<TEndpoint> EndpointNamed(const std::string& AName) {
  static const std::map<std::string, TEndpoint> Names = {
      {"identity", TEndpoint::Identity}, {"token", TEndpoint::TokenRefresh}, {"join", TEndpoint::QueueJoin},
      {"keepalive", TEndpoint::KeepAlive}, {"post", TEndpoint::Post},        {"database", TEndpoint::DatabaseRead}};
  const auto It = Names.find(AName);
  return It == Names.end() ? std::nullopt : std::optional(It->second);
}

void TServiceFaults::Set(TEndpoint AEndpoint, const TEndpointFault& AFault) {
  std::lock_guard Lock(FLock);
  FFaults[AEndpoint] = AFault;
}

void TServiceFaults::StartOutage(std::chrono::milliseconds ADuration) {
  std::lock_guard Lock(FLock);
  FOutageEnd = std::chrono::steady_clock::now() + ADuration;
}

std::optional<TEndpointFault> TServiceFaults::Take(TEndpoint AEndpoint) {
  std::lock_guard Lock(FLock);
  // During an outage every endpoint gets a bare drop, whether or not a fault is set for it, and no
  // Count is used up.
  if (std::chrono::steady_clock::now() < FOutageEnd) return TEndpointFault{.Drop = true};
  const auto It = FFaults.find(AEndpoint);
  if (It == FFaults.end()) return std::nullopt;
  const TEndpointFault Fault = It->second;
  // A fault set with Count 2 is returned twice and then erased; a Count of 0 or below still
  // strikes once.
  if (--It->second.Count <= 0) FFaults.erase(It);
  return Fault;
}

void TServiceFaults::Clear() {
  std::lock_guard Lock(FLock);
  FFaults.clear();
  FOutageEnd = {};
}

}  // namespace kva::sim
