// kva-tracksim: everything the agent talks to, served on loopback by one HTTP server: the
// identity endpoints, the queue API with its remote sessions and simulated cars, and the
// realtime database over REST streaming. Requests are recorded so that tests can check what
// the agent sent. Where the agent is lenient the simulator is strict: it refuses what the real service
// refuses (a wrong API key, an unknown account, a bad refresh token).
//
// Faults are injected at run time, by the methods below or by a JSON object POSTed to
// "/_sim/faults" (InjectFault says which), from tests and from the command line alike.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/IdentityService.h"
#include "sim/LinkedCar.h"
#include "sim/LiveCar.h"
#include "sim/QueueService.h"
#include "sim/RealtimeDatabase.h"
#include "sim/ServiceFaults.h"
#include "sim/StunResponder.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace kva::sim {

struct TTrackSimulatorOptions {
  std::string ApiKey;
  int TokenLifetimeSeconds = 3600;
  bool RotateRefreshTokens = false;
  std::vector<std::pair<std::string, std::string>> Accounts;  // e-mail, password (besides the demo account)
  TQueueOptions Queue;
  int StreamKeepAliveSeconds = 30;  // how often an idle event stream sends "keep-alive"
  // Cars that really drive (WebRTC peers with live video); otherwise scripted ones.
  bool LiveCars = false;
  TLiveCarOptions Car;
  // Cars that programs outside drive over the car's link (see TLinkedCar), by car id.
  std::vector<std::string> LinkedCars;
  int StunPort = -1;  // a STUN server on this UDP port of Host (0: any free one); -1: none
  // The address served on: loopback, unless a test network of its own needs another.
  std::string Host = "127.0.0.1";
  // The base of the URLs the service names (its queue entries, sessions and post URLs), when
  // its clients reach it through a relay at another address; empty: where it serves.
  std::string PublicUrl;
};

struct TRecordedRequest {
  std::string Method;
  std::string Path;
  std::multimap<std::string, std::string> Params;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;

  std::string Header(const std::string& ALowerCaseName) const;
  std::string Param(const std::string& AName) const;
};

class TTrackSimulator {
public:
  explicit TTrackSimulator(TTrackSimulatorOptions AOptions);
  ~TTrackSimulator();
  TTrackSimulator(const TTrackSimulator&) = delete;
  TTrackSimulator& operator=(const TTrackSimulator&) = delete;

  // Starts serving on the options' host (port 0: any free port); returns the port. Raises
  // std::runtime_error when the port cannot be bound.
  int Start(int APort = 0);
  void Stop();
  int Port() const { return FPort; }
  // "http://<host>:<port>"
  std::string BaseUrl() const;

  TIdentityService& Identity() { return FIdentity; }
  TRealtimeDatabase& Database() { return FDatabase; }
  TQueueService& Queue() { return *FQueue; }
  // The live car of a car id (none with scripted cars).
  std::shared_ptr<TLiveCar> LiveCar(const std::string& ACarId) const;
  int StunPort() const { return FStun ? FStun->Port() : -1; }
  // Event streams open now.
  size_t OpenStreams() const;
  const std::string& ApiKey() const { return FOptions.ApiKey; }

  std::vector<TRecordedRequest> Requests() const;
  std::vector<TRecordedRequest> RequestsTo(const std::string& APath) const;
  void ClearRequests();
  // Holds every identity (or queue API) answer back for this long (tests of late responses).
  void SetIdentityDelay(std::chrono::milliseconds ADelay);
  void SetQueueDelay(std::chrono::milliseconds ADelay);

  TServiceFaults& Faults() { return FFaults; }
  // Ends every open event stream; with an event ("auth_revoked", "cancel"), after sending it.
  void CutStreams(const std::string& AEvent = "");
  // One fault, as the control endpoint takes it; the error text, or empty when it was applied:
  //   {"endpoint": "identity"|"token"|"join"|"keepalive"|"post"|"database", "count": N,
  //    "status": S, "delayMs": D, "drop": true}    the next N requests (1 by default)
  //   {"outageMs": D}                              every connection dropped, streams cut
  //   {"streams": "cut"|"auth_revoked"|"cancel"}   every open event stream
  //   {"tokensExpireIn": S}                        identity tokens run out after S seconds
  //   {"car": ID, "leave": "channel"|"video"|"silent"}
  //   {"car": ID, "resume": "video"}                 pictures again after "leave": "video"
  //   {"car": ID, "media": {"loss": 0.05, "delayMs": 0, "jitterMs": 20, "reorder": false}}
  //   {"clear": true}                              no endpoint faults, no outage
  std::string InjectFault(const nlohmann::json& AFault);

private:
  void Record(const TRecordedRequest& ARequest);
  struct TStream;
  void AddIdentityRoutes();
  void AddQueueRoutes();
  void AddDatabaseRoutes();
  void AddFallbackRoutes();
  void AddFaultRoutes();
  void AddCarLinkRoutes();
  void AddCarControlRoutes();
  // Serves the events an event source adds to AStream, as an event stream, with keep-alives.
  void ServeEvents(httplib::Response& AResponse, std::shared_ptr<TStream> AStream, std::function<bool()> AStillValid,
                   std::function<void()> AClosed);
  // Applies the fault that strikes this request of AEndpoint; true when it answered (or
  // dropped) the request.
  bool Faulted(TEndpoint AEndpoint, const httplib::Request& ARequest, httplib::Response& AResponse);

  TTrackSimulatorOptions FOptions;
  TIdentityService FIdentity;
  TRealtimeDatabase FDatabase;
  std::unique_ptr<TQueueService> FQueue;
  std::map<std::string, std::shared_ptr<TLiveCar>> FLiveCars;
  std::map<std::string, std::shared_ptr<TLinkedCar>> FLinkedCars;
  std::unique_ptr<TStunResponder> FStun;
  std::unique_ptr<httplib::Server> FServer;
  std::vector<std::weak_ptr<TStream>> FStreams;
  std::thread FListener;
  int FPort = 0;
  mutable std::mutex FLock;
  std::vector<TRecordedRequest> FRequests;
  std::chrono::milliseconds FIdentityDelay{0};
  std::chrono::milliseconds FQueueDelay{0};
  TServiceFaults FFaults;
};

}  // namespace kva::sim
