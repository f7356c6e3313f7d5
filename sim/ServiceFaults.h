// Faults of the simulator's endpoints, injected at run time: for the next N requests of an
// endpoint a status answer, a delay, or a dropped connection; and outages, during which every
// request's connection is dropped. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kva::sim {

enum class TEndpoint : uint8_t { Identity, TokenRefresh, QueueJoin, KeepAlive, Post, DatabaseRead };

// The endpoint of a name: "identity", "token", "join", "keepalive", "post", "database".
std::optional<TEndpoint> EndpointNamed(const std::string& AName);

struct TEndpointFault {
  int Count = 1;                     // requests it strikes
  int Status = 0;                    // answered with this status (0: answered as usual)
  std::chrono::milliseconds Delay{0};  // before the answer
  bool Drop = false;                 // the connection is dropped without an answer
};

class TServiceFaults {
public:
  // Replaces what was set for the endpoint.
  void Set(TEndpoint AEndpoint, const TEndpointFault& AFault);
  // Every request's connection is dropped for ADuration from now.
  void StartOutage(std::chrono::milliseconds ADuration);
  // What strikes this request of AEndpoint (one of its Count used up); none when nothing does.
  std::optional<TEndpointFault> Take(TEndpoint AEndpoint);
  void Clear();

private:
  std::mutex FLock;
  std::map<TEndpoint, TEndpointFault> FFaults;
  std::chrono::steady_clock::time_point FOutageEnd;
};

}  // namespace kva::sim
