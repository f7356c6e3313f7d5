/*
 * Serves every simulated service through one cpp-httplib server. The constructor creates the cars,
 * tunes the server and adds the route groups, with the catch-all fallbacks last because
 * cpp-httplib tries routes in the order they were added. Most handlers record the request under
 * FLock, let Faulted apply any injected fault, then answer from the identity, queue or database
 * service. Event streams go through ServeEvents, which keeps weak pointers in FStreams so that
 * CutStreams and Stop can end them. Start must run before any request is served; Stop ends streams
 * and connections so the listener thread can be joined.
 */
#include "TrackSimulator.h"

#include <httplib.h>

#include "sim/ServerConnections.h"
#include "sim/SimJson.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <stdexcept>

namespace kva::sim {

// RecordOf stores header names in lower case, so the caller must pass a lower-case name;
// "Content-Type" would find nothing and yield an empty string.
std::string TRecordedRequest::Header(const std::string& ALowerCaseName) const {
  const auto It = Headers.find(ALowerCaseName);
  return It == Headers.end() ? std::string() : It->second;
}

// Params is a multimap, so with a repeated name this returns whichever value find yields.
std::string TRecordedRequest::Param(const std::string& AName) const {
  const auto It = Params.find(AName);
  return It == Params.end() ? std::string() : It->second;
}

namespace {

// Header names are lower-cased so that lookups ignore case. A name sent twice keeps only the value
// assigned last.
TRecordedRequest RecordOf(const httplib::Request& ARequest) {
  TRecordedRequest Recorded{ARequest.method, ARequest.path, {}, {}, ARequest.body};
  for (const auto& [Name, Value] : ARequest.params) Recorded.Params.emplace(Name, Value);
  for (const auto& [Name, Value] : ARequest.headers) {
    std::string Lower = Name;
    for (char& C : Lower) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    Recorded.Headers[Lower] = Value;
  }
  return Recorded;
}

// The content type is JSON for every answer, errors included.
void Answer(httplib::Response& AResponse, const TSimAnswer& AAnswer) {
  AResponse.status = AAnswer.Status;
  AResponse.set_content(AAnswer.Body, "application/json; charset=UTF-8");
}

// Only the exact, case-sensitive prefix counts: "Bearer abc" gives "abc", while "bearer abc" or a
// missing header gives an empty token.
std::string BearerToken(const httplib::Request& ARequest) {
  const std::string Header = ARequest.get_header_value("Authorization");
  return Header.starts_with("Bearer ") ? Header.substr(7) : std::string();
}

// The event in server-sent-events form, ended by a blank line: EventText("put", "{}") gives
// "event: put\ndata: {}\n\n".
std::string EventText(const std::string& AEvent, const std::string& AData) {
  return "event: " + AEvent + "\ndata: " + AData + "\n\n";
}

}  // namespace

// One client's event stream: the events waiting to go out.
struct TTrackSimulator::TStream {
  // Guards Pending, Ended and Final. Add and End signal Wake, and the content provider in
  // ServeEvents waits on it.
  std::mutex Lock;
  std::condition_variable Wake;
  // Events pile up here between writes, and the provider takes them all at once by swapping.
  std::string Pending;
  bool Ended = false;
  std::string Final;  // the event that goes out before the end, if any

  // Notifies after the lock is released, so the woken provider does not block on it straight away.
  void Add(const std::string& AText) {
    {
      std::lock_guard Guard(Lock);
      Pending += AText;
    }
    Wake.notify_one();
  }
  // Once Ended is set, the provider sends only Final; any text still in Pending is not sent.
  void End(const std::string& AFinal = "") {
    {
      std::lock_guard Guard(Lock);
      Ended = true;
      Final = AFinal;
    }
    Wake.notify_one();
  }
};

// The initialisers rely on declaration order: FOptions is moved in first, and FIdentity and
// FDatabase exist before FQueue takes them.
TTrackSimulator::TTrackSimulator(TTrackSimulatorOptions AOptions)
    : FOptions(std::move(AOptions)),
      FIdentity(FOptions.TokenLifetimeSeconds, FOptions.RotateRefreshTokens),
      FQueue(std::make_unique<TQueueService>(FDatabase, FIdentity, FOptions.Queue)),
      FServer(std::make_unique<httplib::Server>()) {
  for (const auto& [Email, Password] : FOptions.Accounts) FIdentity.AddAccount(Email, Password);
  // A car named in LinkedCars gets a linked car. Otherwise, with LiveCars set, it gets a live car;
  // failing both, SetCar is not called for it. A car id listed on two tracks gets a new object the
  // second time, and the map keeps the last one.
  for (const auto& [Track, Cars] : FOptions.Queue.Tracks) {
    for (const std::string& Car : Cars) {
      if (std::find(FOptions.LinkedCars.begin(), FOptions.LinkedCars.end(), Car) != FOptions.LinkedCars.end()) {
        FLinkedCars[Car] = std::make_shared<TLinkedCar>();
        FQueue->SetCar(Car, FLinkedCars[Car]);
      } else if (FOptions.LiveCars) {
        TLiveCarOptions CarOptions = FOptions.Car;
        // Live cars offer ICE candidates on the address the server listens on.
        CarOptions.IceAddress = FOptions.Host;
        FLiveCars[Car] = std::make_shared<TLiveCar>(CarOptions);
        FQueue->SetCar(Car, FLiveCars[Car]);
      }
    }
  }
  // Small answers go out at once: with Nagle's algorithm a response written in two pieces
  // would wait for the client's delayed acknowledgement (40 ms) on a kept-alive connection.
  FServer->set_tcp_nodelay(true);
  // These keep-alive settings decide how long cpp-httplib's stop would wait on idle connections,
  // which is why Stop shuts the accepted sockets down.
  FServer->set_keep_alive_max_count(100000);
  FServer->set_keep_alive_timeout(60);
  // Every event stream holds a thread for as long as it is open.
  FServer->new_task_queue = [] { return new httplib::ThreadPool(64); };
  AddIdentityRoutes();
  AddQueueRoutes();
  AddDatabaseRoutes();
  AddFaultRoutes();
  AddCarLinkRoutes();
  AddCarControlRoutes();
  // The fallbacks go last so that they take only what no earlier route matched.
  AddFallbackRoutes();
}

// Stop returns at once if the server was never started.
TTrackSimulator::~TTrackSimulator() { Stop(); }

// Each identity route does the same steps in order: record, injected fault, configured delay, key
// check, then the operation. A fault therefore strikes even a request with a wrong key.
void TTrackSimulator::AddIdentityRoutes() {
  // Every identity call names the web API key; a wrong one is refused as the real API does.
  const auto Route = [this](const char* APath, TEndpoint AEndpoint,
                            TSimAnswer (TIdentityService::*AOperation)(const std::string&)) {
    FServer->Post(APath, [this, AEndpoint, AOperation](const httplib::Request& ARequest, httplib::Response& AResponse) {
      Record(RecordOf(ARequest));
      if (Faulted(AEndpoint, ARequest, AResponse)) return;
      std::chrono::milliseconds Delay;
      {
        std::lock_guard Lock(FLock);
        // The delay is read under FLock but slept outside it, so other handlers are not held up.
        Delay = FIdentityDelay;
      }
      if (Delay.count() > 0) std::this_thread::sleep_for(Delay);
      if (ARequest.get_param_value("key") != FOptions.ApiKey) {
        Answer(AResponse, TIdentityService::Error(400, "API key not valid. Please pass a valid API key.",
                                                  "INVALID_ARGUMENT"));
        return;
      }
      // Calls the member function passed in for this route on FIdentity.
      Answer(AResponse, (FIdentity.*AOperation)(ARequest.body));
    });
  };
  Route("/identitytoolkit/v3/relyingparty/verifyPassword", TEndpoint::Identity, &TIdentityService::VerifyPassword);
  Route("/v1/accounts:signInWithCustomToken", TEndpoint::Identity, &TIdentityService::SignInWithCustomToken);
  Route("/v1/token", TEndpoint::TokenRefresh, &TIdentityService::RefreshToken);
}

void TTrackSimulator::AddQueueRoutes() {
  // Only this join route applies SetQueueDelay; the agent join, keep-alive and message routes
  // answer without it.
  FServer->Post("/v1/queue", [this](const httplib::Request& ARequest, httplib::Response& AResponse) {
    Record(RecordOf(ARequest));
    if (Faulted(TEndpoint::QueueJoin, ARequest, AResponse)) return;
    std::chrono::milliseconds Delay;
    {
      std::lock_guard Lock(FLock);
      Delay = FQueueDelay;
    }
    if (Delay.count() > 0) std::this_thread::sleep_for(Delay);
    Answer(AResponse, FQueue->Join(BearerToken(ARequest), ARequest.body));
  });
  FServer->Post("/v1/queue/agent", [this](const httplib::Request& ARequest, httplib::Response& AResponse) {
    Record(RecordOf(ARequest));
    // The agent join shares the QueueJoin fault with the plain join, so a fault with Count 1
    // strikes whichever of the two comes first.
    if (Faulted(TEndpoint::QueueJoin, ARequest, AResponse)) return;
    Answer(AResponse, FQueue->JoinAgents(BearerToken(ARequest), ARequest.body));
  });
  FServer->Post(R"(/v1/queue/([^/]+)/keepalive)", [this](const httplib::Request& ARequest, httplib::Response& AResponse) {
    Record(RecordOf(ARequest));
    if (Faulted(TEndpoint::KeepAlive, ARequest, AResponse)) return;
    // matches[1] is the single path segment before "/keepalive", since [^/]+ excludes slashes.
    Answer(AResponse, FQueue->KeepAlive(BearerToken(ARequest), ARequest.matches[1]));
  });
  FServer->Post(R"(/v1/sessions/([^/]+)/messages)", [this](const httplib::Request& ARequest,
                                                          httplib::Response& AResponse) {
    Record(RecordOf(ARequest));
    if (Faulted(TEndpoint::Post, ARequest, AResponse)) return;
    Answer(AResponse, FQueue->PostMessage(BearerToken(ARequest), ARequest.matches[1], ARequest.body));
  });
}

void TTrackSimulator::AddDatabaseRoutes() {
  // Every call names a location with ".json" and an identity token as "auth", as the REST API
  // wants; a missing, unknown or expired token is refused as it refuses them.
  const auto Authorised = [this](const httplib::Request& ARequest, httplib::Response& AResponse, std::string& APath) {
    // Every database request is recorded, even one refused afterwards.
    Record(RecordOf(ARequest));
    const std::string Location = ARequest.matches[1];
    if (!Location.ends_with(".json")) {
      Answer(AResponse, {404, R"({"error" : "Not found: a location ends with .json"})"});
      return false;
    }
    // Strips ".json": the location "cars/a.json" becomes the path "cars/a".
    APath = Location.substr(0, Location.size() - 5);
    switch (FIdentity.CheckIdToken(ARequest.get_param_value("auth"))) {
      case TIdentityService::TTokenStatus::Valid: return true;
      case TIdentityService::TTokenStatus::Expired:
        Answer(AResponse, {401, R"({"error" : "Auth token is expired"})"});
        return false;
      // Invalid falls through to the generic 401 below.
      case TIdentityService::TTokenStatus::Invalid: break;
    }
    Answer(AResponse, {401, R"({"error" : "Unauthorized request."})"});
    return false;
  };
  FServer->Get(R"(/db/(.*))", [this, Authorised](const httplib::Request& ARequest, httplib::Response& AResponse) {
    std::string Path;
    // The read fault is checked only after authorisation, so refused requests use up none of its
    // Count.
    if (!Authorised(ARequest, AResponse, Path) || Faulted(TEndpoint::DatabaseRead, ARequest, AResponse)) return;
    if (ARequest.get_header_value("Accept") != "text/event-stream") {
      Answer(AResponse, {200, FDatabase.Get(Path).dump()});
      return;
    }
    auto Stream = std::make_shared<TStream>();
    // The callback holds the stream's shared pointer, and FStreams holds only a weak one. The
    // stream therefore lives as long as the subscription or the provider keeps it.
    const int Subscription = FDatabase.Subscribe(Path, [Stream](const std::string& AEvent, const nlohmann::json& AData) {
      Stream->Add(EventText(AEvent, AData.dump()));
    });
    // The token is copied so that each idle keep-alive interval can check it again, after the
    // request itself is gone.
    const std::string Token = ARequest.get_param_value("auth");
    // A token that ran out while the stream was open: the database says so and ends it.
    ServeEvents(
        AResponse, Stream,
        [this, Token] { return FIdentity.CheckIdToken(Token) == TIdentityService::TTokenStatus::Valid; },
        [this, Subscription] { FDatabase.Unsubscribe(Subscription); });
  });
  FServer->Put(R"(/db/(.*))", [this, Authorised](const httplib::Request& ARequest, httplib::Response& AResponse) {
    std::string Path;
    if (!Authorised(ARequest, AResponse, Path)) return;
    // Parsing without exceptions gives a discarded value on bad input. Any valid JSON, including
    // null or a number, is stored.
    const nlohmann::json Value = nlohmann::json::parse(ARequest.body, nullptr, false);
    if (Value.is_discarded()) return Answer(AResponse, {400, R"({"error" : "Invalid data; couldn't parse JSON object."})"});
    FDatabase.Put(Path, Value);
    Answer(AResponse, {200, Value.dump()});
  });
  FServer->Patch(R"(/db/(.*))", [this, Authorised](const httplib::Request& ARequest, httplib::Response& AResponse) {
    std::string Path;
    if (!Authorised(ARequest, AResponse, Path)) return;
    const nlohmann::json Value = nlohmann::json::parse(ARequest.body, nullptr, false);
    // A discarded parse is not an object either, so bad JSON and non-object values get the same
    // 400.
    if (!Value.is_object()) return Answer(AResponse, {400, R"({"error" : "Invalid data; couldn't parse JSON object."})"});
    FDatabase.Patch(Path, Value);
    Answer(AResponse, {200, Value.dump()});
  });
  FServer->Post(R"(/db/(.*))", [this, Authorised](const httplib::Request& ARequest, httplib::Response& AResponse) {
    std::string Path;
    if (!Authorised(ARequest, AResponse, Path)) return;
    const nlohmann::json Value = nlohmann::json::parse(ARequest.body, nullptr, false);
    if (Value.is_discarded()) return Answer(AResponse, {400, R"({"error" : "Invalid data; couldn't parse JSON object."})"});
    // Push returns the generated child name, and the answer is {"name": that name}.
    Answer(AResponse, {200, nlohmann::json{{"name", FDatabase.Push(Path, Value)}}.dump()});
  });
}

void TTrackSimulator::ServeEvents(httplib::Response& AResponse, std::shared_ptr<TStream> AStream,
                                  std::function<bool()> AStillValid, std::function<void()> AClosed) {
  {
    // Expired entries are pruned on each new stream, so FStreams does not grow without bound.
    std::lock_guard Lock(FLock);
    std::erase_if(FStreams, [](const std::weak_ptr<TStream>& AOpen) { return AOpen.expired(); });
    FStreams.push_back(AStream);
  }
  const auto KeepAlive = std::chrono::seconds(FOptions.StreamKeepAliveSeconds);
  AResponse.set_header("Cache-Control", "no-cache");
  AResponse.set_chunked_content_provider(
      "text/event-stream",
      [Stream = std::move(AStream), StillValid = std::move(AStillValid), KeepAlive](size_t, httplib::DataSink& ASink) {
        std::string Text;
        {
          std::unique_lock Lock(Stream->Lock);
          Stream->Wake.wait_for(Lock, KeepAlive, [&] { return !Stream->Pending.empty() || Stream->Ended; });
          if (Stream->Ended) {
            if (!Stream->Final.empty()) ASink.write(Stream->Final.data(), Stream->Final.size());
            return false;
          }
          // The lock is released before writing, so a slow client never blocks Add.
          Text.swap(Stream->Pending);
        }
        if (Text.empty()) {
          // After an idle interval with a lapsed token, auth_revoked goes out and the sink is
          // finished. Otherwise a keep-alive event goes out: with StreamKeepAliveSeconds 30,
          // "event: keep-alive\ndata: null\n\n" every 30 seconds.
          if (!StillValid()) {
            const std::string Revoked = EventText("auth_revoked", "\"credential is no longer valid\"");
            ASink.write(Revoked.data(), Revoked.size());
            ASink.done();
            return true;
          }
          Text = EventText("keep-alive", "null");
        }
        // The write fails once the client is gone, and that failure ends the stream.
        return ASink.write(Text.data(), Text.size());
      },
      [Closed = std::move(AClosed)](bool) { Closed(); });
}

void TTrackSimulator::AddCarLinkRoutes() {
  // The link of a car that a program outside drives (see TLinkedCar): its events as a stream,
  // and its messages for the agent by POST.
  FServer->Get(R"(/_sim/cars/([^/]+)/link)", [this](const httplib::Request& ARequest, httplib::Response& AResponse) {
    Record(RecordOf(ARequest));
    // FLinkedCars is filled only in the constructor, so it is looked up here without FLock.
    const auto Car = FLinkedCars.find(ARequest.matches[1]);
    if (Car == FLinkedCars.end()) return Answer(AResponse, {404, R"({"error":"no linked car of that id"})"});
    auto Stream = std::make_shared<TStream>();
    const int Listener = Car->second->Listen([Stream](const std::string& AEvent, const nlohmann::json& AData) {
      Stream->Add(EventText(AEvent, AData.dump()));
    });
    // The validity check always passes, so a link stream ends only through its client, CutStreams
    // or Stop.
    ServeEvents(AResponse, Stream, [] { return true; }, [Car = Car->second, Listener] { Car->Unlisten(Listener); });
  });
  FServer->Post(R"(/_sim/cars/([^/]+)/link)", [this](const httplib::Request& ARequest, httplib::Response& AResponse) {
    Record(RecordOf(ARequest));
    const auto Car = FLinkedCars.find(ARequest.matches[1]);
    if (Car == FLinkedCars.end()) return Answer(AResponse, {404, R"({"error":"no linked car of that id"})"});
    // Bad JSON reaches FromCar as a discarded value; any error text FromCar returns is sent back
    // with status 400.
    const std::string Error = Car->second->FromCar(nlohmann::json::parse(ARequest.body, nullptr, false));
    Answer(AResponse, Error.empty() ? TSimAnswer{200, R"({"ok":true})"}
                                    : TSimAnswer{400, nlohmann::json{{"error", Error}}.dump()});
  });
}

void TTrackSimulator::AddCarControlRoutes() {
  // A live car back at its start, stopped: {"seed": N} (0 to 2^32-1) for a start of its own.
  FServer->Post(R"(/_sim/cars/([^/]+)/reset)", [this](const httplib::Request& ARequest, httplib::Response& AResponse) {
    Record(RecordOf(ARequest));
    const auto Car = LiveCar(ARequest.matches[1]);
    if (!Car) return Answer(AResponse, {404, R"({"error":"no live car of that id"})"});
    // An empty body means no seed. Bad JSON, or any JSON that is not an object, gets the "JSON
    // object" error below.
    const auto Body = ARequest.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(ARequest.body, nullptr, false);
    std::optional<uint32_t> Seed;
    // find is called only on an object; Given starts at end() otherwise, so non-object bodies
    // never reach it.
    if (const auto Given = Body.is_object() ? Body.find("seed") : Body.end(); Body.is_object() && Given != Body.end()) {
      // {"seed": 7} resets with seed 7. {"seed": -1} fails because a negative number is not
      // unsigned, and {"seed": 4294967296} fails the range check.
      if (!Given->is_number_unsigned() || Given->get<uint64_t>() > UINT32_MAX) {
        return Answer(AResponse, {400, R"({"error":"seed: an integer from 0 to 4294967295"})"});
      }
      Seed = Given->get<uint32_t>();
    } else if (!Body.is_object()) {
      return Answer(AResponse, {400, R"({"error":"a reset is a JSON object"})"});
    }
    Car->Reset(Seed);
    // The answer gives the episode from the car's state after the reset.
    Answer(AResponse, {200, nlohmann::json{{"ok", true}, {"episode", Car->State().Episode}}.dump()});
  });
}

size_t TTrackSimulator::OpenStreams() const {
  std::lock_guard Lock(FLock);
  // Counts the streams whose TStream is still held by a provider or an event source.
  return static_cast<size_t>(std::count_if(FStreams.begin(), FStreams.end(),
                                           [](const std::weak_ptr<TStream>& AStream) { return !AStream.expired(); }));
}

// The steps go delay, then drop, then status. A fault with only a delay returns false after
// sleeping, so the request goes on as usual.
bool TTrackSimulator::Faulted(TEndpoint AEndpoint, const httplib::Request& ARequest, httplib::Response& AResponse) {
  const auto Fault = FFaults.Take(AEndpoint);
  if (!Fault) return false;
  if (Fault->Delay.count() > 0) std::this_thread::sleep_for(Fault->Delay);
  if (Fault->Drop) {
    // The connection is found by the client's port on FPort and shut down; nothing is written into
    // AResponse.
    ShutDownAcceptedConnection(FPort, ARequest.remote_port);
    return true;
  }
  if (Fault->Status == 0) return false;
  // {"endpoint":"join","status":503,"count":2} makes the next two join requests get 503 with
  // {"error":{"code":503,"message":"INJECTED_FAULT"}}.
  Answer(AResponse, {Fault->Status, nlohmann::json{{"error", {{"code", Fault->Status}, {"message", "INJECTED_FAULT"}}}}.dump()});
  return true;
}

void TTrackSimulator::CutStreams(const std::string& AEvent) {
  // "cancel" sends the data "Permission denied", any other event sends the credential message, and
  // an empty event ends streams with no final event.
  const std::string Final = AEvent.empty() ? "" : EventText(AEvent, AEvent == "cancel" ? "\"Permission denied\"" : "\"credential is no longer valid\"");
  // FLock is held while each stream's own lock is taken in End. The provider never takes FLock, so
  // the two locks are always taken in this order.
  std::lock_guard Lock(FLock);
  for (const auto& Stream : FStreams) {
    if (const auto Open = Stream.lock()) Open->End(Final);
  }
}

namespace {

// Only JSON integers count: 1.5, "5" or a missing member give ADefault.
int IntegerMember(const nlohmann::json& AObject, const char* AMember, int ADefault) {
  const auto It = AObject.find(AMember);
  return It != AObject.end() && It->is_number_integer() ? It->get<int>() : ADefault;
}

// Any JSON number counts; anything else gives 0.0.
double NumberMember(const nlohmann::json& AObject, const char* AMember) {
  const auto It = AObject.find(AMember);
  return It != AObject.end() && It->is_number() ? It->get<double>() : 0.0;
}

}  // namespace

std::string TTrackSimulator::InjectFault(const nlohmann::json& AFault) {
  // The first key found decides, in this order: endpoint, outageMs, streams, tokensExpireIn, car,
  // clear. {"endpoint":"post","clear":true} sets a fault and clears nothing.
  if (!AFault.is_object()) return "a fault is a JSON object";
  if (AFault.contains("endpoint")) {
    const auto Endpoint = EndpointNamed(StringMember(AFault, "endpoint"));
    if (!Endpoint) return "unknown endpoint";
    // Replaces any fault already set for that endpoint; an absent count gives 1.
    FFaults.Set(*Endpoint, {.Count = IntegerMember(AFault, "count", 1),
                            .Status = IntegerMember(AFault, "status", 0),
                            .Delay = std::chrono::milliseconds(IntegerMember(AFault, "delayMs", 0)),
                            .Drop = AFault.value("drop", false)});
  } else if (AFault.contains("outageMs")) {
    FFaults.StartOutage(std::chrono::milliseconds(IntegerMember(AFault, "outageMs", 0)));
    // The outage starts before the streams are cut, so clients that reconnect right away are
    // dropped too; the cut streams end with no final event.
    CutStreams();
  } else if (AFault.contains("streams")) {
    const std::string How = StringMember(AFault, "streams");
    if (How != "cut" && How != "auth_revoked" && How != "cancel") return "streams: cut, auth_revoked or cancel";
    CutStreams(How == "cut" ? "" : How);
  } else if (AFault.contains("tokensExpireIn")) {
    FIdentity.SetEarlyExpiry(IntegerMember(AFault, "tokensExpireIn", 0));
  } else if (AFault.contains("car")) {
    const auto Car = LiveCar(StringMember(AFault, "car"));
    if (!Car) return "no live car of that id";
    // Within one car fault, "media" wins over "resume", and "resume" wins over "leave".
    if (const auto Media = AFault.find("media"); Media != AFault.end() && Media->is_object()) {
      Car->Impair({.Loss = NumberMember(*Media, "loss"),
                   .DelayMs = IntegerMember(*Media, "delayMs", 0),
                   .JitterMs = IntegerMember(*Media, "jitterMs", 0),
                   .Reorder = Media->value("reorder", false)});
      return "";
    }
    if (AFault.contains("resume")) {
      if (StringMember(AFault, "resume") != "video") return "resume: video";
      Car->ResumeVideo();
      return "";
    }
    static const std::map<std::string, TCarLeave> Leaves = {
        {"channel", TCarLeave::CloseChannel}, {"video", TCarLeave::StopVideo}, {"silent", TCarLeave::Silent}};
    const auto Leave = Leaves.find(StringMember(AFault, "leave"));
    // A car fault with none of media, resume or a known leave value gets this error.
    if (Leave == Leaves.end()) return "leave: channel, video or silent";
    Car->Leave(Leave->second);
  } else if (AFault.value("clear", false)) {
    // Clears only endpoint faults and the outage. Car impairments, early token expiry and the
    // delays set by SetIdentityDelay or SetQueueDelay stay as they are.
    FFaults.Clear();
  } else {
    return "unknown fault";
  }
  return "";
}

void TTrackSimulator::AddFaultRoutes() {
  FServer->Post("/_sim/faults", [this](const httplib::Request& ARequest, httplib::Response& AResponse) {
    Record(RecordOf(ARequest));
    // A body that is not JSON parses as discarded, which InjectFault refuses as not a JSON object.
    const std::string Error = InjectFault(nlohmann::json::parse(ARequest.body, nullptr, false));
    Answer(AResponse, Error.empty() ? TSimAnswer{200, R"({"ok":true})"}
                                    : TSimAnswer{400, nlohmann::json{{"error", Error}}.dump()});
  });
}

void TTrackSimulator::AddFallbackRoutes() {
  // Requests that no route takes are recorded too, and refused.
  const auto NotFound = [this](const httplib::Request& ARequest, httplib::Response& AResponse) {
    Record(RecordOf(ARequest));
    AResponse.status = 404;
    AResponse.set_content(R"({"error":"Not found"})", "application/json");
  };
  FServer->Get(".*", NotFound);
  FServer->Post(".*", NotFound);
  FServer->Put(".*", NotFound);
  FServer->Patch(".*", NotFound);
  FServer->Delete(".*", NotFound);
}

// Null for linked cars, for ids with no car, and for all cars when LiveCars is off.
std::shared_ptr<TLiveCar> TTrackSimulator::LiveCar(const std::string& ACarId) const {
  const auto It = FLiveCars.find(ACarId);
  return It == FLiveCars.end() ? nullptr : It->second;
}

int TTrackSimulator::Start(int APort) {
  // The STUN responder is created at most once, before the HTTP port is bound.
  if (FOptions.StunPort >= 0 && !FStun) FStun = std::make_unique<TStunResponder>(FOptions.StunPort, FOptions.Host);
  const std::string& Host = FOptions.Host;
  // Port 0 takes the port that bind_to_any_port reports. A given port is kept if it binds and
  // becomes -1 if not, and both failures throw below.
  FPort = APort == 0 ? FServer->bind_to_any_port(Host) : (FServer->bind_to_port(Host, APort) ? APort : -1);
  if (FPort <= 0) throw std::runtime_error("kva-tracksim: cannot listen on " + Host + ":" + std::to_string(APort));
  // The base URL is set after binding because it needs the actual port.
  FQueue->SetBaseUrl(FOptions.PublicUrl.empty() ? BaseUrl() : FOptions.PublicUrl);
  FListener = std::thread([this] { FServer->listen_after_bind(); });
  // A stop before the server runs would be ignored, and the server would run on.
  while (!FServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return FPort;
}

void TTrackSimulator::Stop() {
  // Not started, or already stopped and joined: there is nothing to do.
  if (!FListener.joinable()) return;
  // This closes only the listening socket. Ending the streams lets their providers return, and
  // shutting the accepted sockets down ends the keep-alive waits, so the join below does not
  // stall.
  FServer->stop();
  {
    std::lock_guard Lock(FLock);
    for (const auto& Stream : FStreams) {
      if (const auto Open = Stream.lock()) Open->End();
    }
  }
  ShutDownAcceptedConnections(FPort);
  FListener.join();
}

std::string TTrackSimulator::BaseUrl() const { return "http://" + FOptions.Host + ":" + std::to_string(FPort); }

void TTrackSimulator::Record(const TRecordedRequest& ARequest) {
  std::lock_guard Lock(FLock);
  // Every request is kept until ClearRequests.
  FRequests.push_back(ARequest);
}

std::vector<TRecordedRequest> TTrackSimulator::Requests() const {
  std::lock_guard Lock(FLock);
  return FRequests;
}

std::vector<TRecordedRequest> TTrackSimulator::RequestsTo(const std::string& APath) const {
  std::lock_guard Lock(FLock);
  std::vector<TRecordedRequest> Matching;
  for (const TRecordedRequest& Request : FRequests) {
    // Matches the path exactly, without the query string: a keep-alive needs its full path, such
    // as "/v1/queue/abc/keepalive".
    if (Request.Path == APath) Matching.push_back(Request);
  }
  return Matching;
}

void TTrackSimulator::ClearRequests() {
  std::lock_guard Lock(FLock);
  FRequests.clear();
}

void TTrackSimulator::SetIdentityDelay(std::chrono::milliseconds ADelay) {
  std::lock_guard Lock(FLock);
  // Takes effect from the next identity request, which reads the value under FLock.
  FIdentityDelay = ADelay;
}

void TTrackSimulator::SetQueueDelay(std::chrono::milliseconds ADelay) {
  std::lock_guard Lock(FLock);
  FQueueDelay = ADelay;
}

}  // namespace kva::sim
