/*
 * Joins the remote-driving queue with a POST, follows the queue entry through one Firebase
 * listener while keeping it alive with periodic POSTs, and, when the entry names a remote
 * session's read and post addresses, opens a second listener on that session and posts messages to
 * the car strictly one at a time. Listener events arrive on the listeners' threads and hand their
 * lasting work to the main thread through MainThread().Queue, which the destructor withdraws.
 * FLock guards the listener pointers and the handled-message set, FFieldsLock the state, addresses
 * and recovery figures, and FOutboxLock the outgoing messages. FLifetime lets HTTP answers reach
 * the session only while it lives. A stream that ends is reopened after a delay chosen by attempt,
 * until StreamRetryLimit passes and the session closes.
 */
#include "libKVASignalingClient3.h"

#include "Shared/ServiceReplies.h"
#include "infra/JsonText.h"
#include "infra/LoggingThread.h"
#include "platform/Assert.h"
#include "platform/MainThread.h"

namespace kva {

// Names for the log and GetFullStatus; a value outside the four cases gives an empty string.
std::string_view ToString(TKvaSignalingSessionState AState) {
  switch (AState) {
    case TKvaSignalingSessionState::Uninitialized: return "Uninitialized";
    case TKvaSignalingSessionState::Queued: return "Queued";
    case TKvaSignalingSessionState::RemoteSession: return "RemoteSession";
    case TKvaSignalingSessionState::Closed: return "Closed";
  }
  return "";
}

namespace {

// The log source for the join answers of both the client and the agent.
constexpr const char* JoinSource = "TKvaSignalingManager.AddClientToQueue";

// The keep-alive period in seconds, a number or a string holding one: 30 when absent, null or
// not a number; 0 switches keep-alives off. The queue gives whole seconds up to 127; a larger
// or negative value is kept within 1 to 127 so that the place is kept alive rather than lost.
int32_t ReadKeepAlivePeriod(const nlohmann::json& AResponse) {
  // For example, 300 gives 127, -5 gives 1, 45 stays 45, and 0 stays 0, which turns keep-alives
  // off.
  const int64_t Seconds = ReadSeconds(AResponse, "queueKeepAliveTime", INT64_MIN, INT64_MAX, 30);
  return Seconds == 0 ? 0 : static_cast<int32_t>(std::clamp<int64_t>(Seconds, 1, 127));
}

// An empty string when StringMember finds no such member.
std::string StringOrEmpty(const nlohmann::json& AObject, const char* AMember) {
  const std::string* Value = StringMember(AObject, AMember);
  return Value ? *Value : std::string();
}

}  // namespace

// The queue listener starts with an empty token; StartListenQueue sets one just before it listens.
// The state becomes Queued at once, so the state event fires during construction.
TKvaSignalingSession::TKvaSignalingSession(TKvaSignalingManager& ASignalingManager)
    : FSignalingManager(ASignalingManager), FUrlPolicy(ASignalingManager.Settings().QueueHost) {
  Assert(MainThread().IsMainThread(), "Shared/libKVASignalingClient3", 916, "Must be called from main thread");
  FQueueListener = std::make_unique<TFirebaseListener>("", FSignalingManager.Settings().StreamIdleTimeout);
  FQueueListener->SetOnListenEvent({this, &TKvaSignalingSession::DoOnQueueEvent});
  FQueueListener->SetOnEnded({this, &TKvaSignalingSession::DoOnStreamEnded});
  SetSessionState(TKvaSignalingSessionState::Queued);
}

TKvaSignalingSession::~TKvaSignalingSession() {
  // The order matters: no answer handler starts new work, the listeners stop so their handlers can
  // queue nothing more, and only then are the queued main-thread tasks withdrawn.
  FLifetime->End();  // a join answer being handled finishes first; later ones are dropped
  StopListening();
  // A start of the remote session that the queue handed over, and the keep-alives.
  MainThread().Withdraw(this);
}

// Moving both out under the lock makes Listener() and StartListenQueue see none from here on;
// StartListenQueue takes that as closed.
void TKvaSignalingSession::StopListening() {
  std::unique_ptr<TFirebaseListener> QueueListener, SessionListener;
  {
    std::lock_guard Lock(FLock);
    QueueListener = std::move(FQueueListener);
    SessionListener = std::move(FSessionListener);
  }
  // Outside the lock: each waits for its GET to end, and their handlers take the lock.
  QueueListener.reset();
  SessionListener.reset();
}

TKvaSignalingSessionState TKvaSignalingSession::SessionState() const {
  std::lock_guard Lock(FFieldsLock);
  return FSessionState;
}

bool TKvaSignalingSession::IsOfferer() const {
  std::lock_guard Lock(FFieldsLock);
  return FIsOfferer;
}

std::string TKvaSignalingSession::RsPostUrl() const {
  std::lock_guard Lock(FFieldsLock);
  return FRsPostUrl;
}

std::string TKvaSignalingSession::CloseReason() const {
  std::lock_guard Lock(FFieldsLock);
  return FCloseReason;
}

// True while either stream is between an end and its next data event.
bool TKvaSignalingSession::Reconnecting() const {
  std::lock_guard Lock(FFieldsLock);
  return FRecovery[QueueStream].Down || FRecovery[SessionStream].Down;
}

std::string TKvaSignalingSession::GetFullStatus() const { return std::string(ToString(SessionState())); }

// The event fires only on a real change, and outside the lock so that its handler can read these
// fields.
void TKvaSignalingSession::SetSessionState(TKvaSignalingSessionState AState) {
  {
    std::lock_guard Lock(FFieldsLock);
    if (FSessionState == AState) return;
    FSessionState = AState;
  }
  FOnSessionStateChanged(this);
}

// Does nothing unless the manager is connected.
void TKvaSignalingSession::AddClientToQueue(const std::string& ATrack, const std::string& ACar,
                                            const std::string& AClient) {
  if (FSignalingManager.ConnectionState() != TKvaConnectionState::CONNECTED) return;
  Log("AddClientToQueue", "track: " + ATrack + ", car: " + ACar);
  FSignalingManager.PostJson(
      FSignalingManager.Settings().QueueHost + "/v1/queue",
      nlohmann::json{{"track", ATrack}, {"car", ACar}, {"client", AClient}},
      [this, Lifetime = FLifetime](const nlohmann::json* AJson, const THttpResponse&, const std::string& AErrorText) {
        // Once the session's lifetime has ended, the answer is dropped.
        Lifetime->Run([&] { DoOnJoinAnswer(AJson, AErrorText); });
      });
}

// An error or a reply without JSON closes the session. An exception from handling the reply, such
// as a listener already active, is only logged, and the session stays queued.
void TKvaSignalingSession::DoOnJoinAnswer(const nlohmann::json* AJson, const std::string& AErrorText) {
  if (!AErrorText.empty() || !AJson) {
    Log(JoinSource, "Error: " + LoggedPayload(AErrorText));
    // Nothing would ever come: the session ends, and the driver's next press tries again.
    const std::string Reason = "joining the queue failed: " + ShortError(AErrorText);
    // Closing is left to the main thread; the destructor withdraws it if it has not run.
    MainThread().Queue(this, [this, Reason] { CloseWithReason(Reason); });
    return;
  }
  Log(JoinSource, "Response: " + LoggedPayload(AJson->dump()));
  try {
    HandleQueueResponse(*AJson);
  } catch (const std::exception& E) {
    Log(JoinSource, E.what());
  }
}

// Unlike the client's join, a failed request here gives no JSON and is ignored without closing the
// session.
void TKvaSignalingSession::AddAgentToQueue() {
  FSignalingManager.PostJson(
      FSignalingManager.Settings().QueueHost + "/v1/queue/agent",
      nlohmann::json{{"sid", FSignalingManager.DeviceId()}, {"track", "arvel"}},
      [this, Lifetime = FLifetime](const nlohmann::json* AJson, const THttpResponse&, const std::string&) {
        if (!AJson) return;
        Lifetime->Run([&] {
          try {
            HandleQueueResponse(*AJson);
          } catch (const std::exception& E) {
            Log(JoinSource, E.what());
          }
        });
      });
}

// Both addresses must be strings; otherwise the reply is ignored and the session waits in the
// queue with nothing to follow.
void TKvaSignalingSession::HandleQueueResponse(const nlohmann::json& AResponse) {
  const int32_t Period = ReadKeepAlivePeriod(AResponse);
  const auto QueueUrl = AResponse.find("queueUrl"), UpdateUrl = AResponse.find("queueUpdateUrl");
  if (QueueUrl == AResponse.end() || !QueueUrl->is_string() || UpdateUrl == AResponse.end() || !UpdateUrl->is_string()) {
    return;
  }
  std::string Refused;
  {
    std::lock_guard Lock(FFieldsLock);
    // The queue address is checked as a database address and the update address as an ordinary
    // one; the first refusal found is the one reported.
    Refused = FUrlPolicy.CheckDatabaseUrl(QueueUrl->get<std::string>());
    if (Refused.empty()) Refused = FUrlPolicy.Check(UpdateUrl->get<std::string>());
  }
  if (!Refused.empty()) {
    const std::string Reason = "the service named an address outside its own: " + Refused;
    MainThread().Queue(this, [this, Reason] { CloseWithReason(Reason); });
    return;
  }
  StartListenQueue(QueueUrl->get<std::string>(), UpdateUrl->get<std::string>(), Period);
}

void TKvaSignalingSession::StartListenQueue(const std::string& AQueueUrl, const std::string& AUpdateUrl,
                                            int32_t APeriod) {
  // The token is fetched before FLock is taken.
  const std::string Token = FSignalingManager.GetIdToken();
  {
    std::lock_guard Lock(FLock);
    if (!FQueueListener) return;  // closed
    FQueueListener->SetFirebaseToken(Token);
    // A second join reply throws here; the caller logs it.
    if (FQueueListener->IsListening()) throw std::runtime_error("Queue listener already active");
    FQueueListener->ListenPath(AQueueUrl, "");
  }
  {
    std::lock_guard Lock(FFieldsLock);
    FQueueKeepAliveTime = APeriod;
    FQueueUpdateUrl = AUpdateUrl;
  }
  // The first keep-alive goes out one period later. With a period of 0 the task runs at once and
  // SendKeepAlive returns without posting, which ends the chain.
  MainThread().QueueDelayed(this, APeriod * 1000, [this] { SendKeepAlive(); });
}

// Re-arms itself every period until the update address is empty or the period is not positive; the
// destructor's Withdraw ends the chain. The POST has no body and its answer is not looked at.
void TKvaSignalingSession::SendKeepAlive() {
  std::string Url;
  int32_t Period;
  {
    std::lock_guard Lock(FFieldsLock);
    Url = FQueueUpdateUrl;
    Period = FQueueKeepAliveTime;
  }
  if (Url.empty() || Period <= 0) return;
  FSignalingManager.PostJson(Url, std::nullopt, nullptr);
  MainThread().QueueDelayed(this, Period * 1000, [this] { SendKeepAlive(); });
}

// Runs on the queue listener's thread. Only an update of the whole entry that names both addresses
// starts the remote session; createOffer counts as true when it is absent or not a boolean.
void TKvaSignalingSession::DoOnQueueEvent(TFirebaseListener*, const std::string& AEvent, const std::string& AData) {
  constexpr const char* Source = "TKvaSignalingSession";
  Log(Source, "DoOnQueueEvent: " + LoggedPayload(AEvent) + ", Data: " + LoggedPayload(AData));
  StreamDelivered(QueueStream, AEvent);
  const nlohmann::json Event = ParseJsonText(AData);
  if (!Event.is_object()) {
    Log(Source, "Parse JSON failed");
    return;
  }
  const auto Path = Event.find("path"), Data = Event.find("data");
  if (Path == Event.end() || !Path->is_string() || Data == Event.end()) return;
  std::string RsUrl, RsPostUrl;
  bool CreateOffer = true;
  {
    std::lock_guard Lock(FLock);
    // For example, a patch at "/rsUrl" is ignored even when it carries an address.
    if (!Data->is_object() || *Path != "/") return;  // only an update of the whole entry counts
    RsUrl = StringOrEmpty(*Data, "rsUrl");
    RsPostUrl = StringOrEmpty(*Data, "rsPostUrl");
    if (const auto It = Data->find("createOffer"); It != Data->end() && It->is_boolean()) CreateOffer = It->get<bool>();
  }
  // Until both addresses are present, the session keeps waiting in the queue.
  if (RsUrl.empty() || RsPostUrl.empty()) return;
  // Handed over without waiting: the main thread may be destroying this session, waiting for
  // this listener's GET to end; the destructor withdraws the start if it has not run.
  MainThread().Queue(this, [this, RsUrl, RsPostUrl, CreateOffer] { StartRemoteSession(RsUrl, RsPostUrl, CreateOffer); });
}

// Runs on the main thread. A refused address closes the session without storing either address.
void TKvaSignalingSession::StartRemoteSession(const std::string& ARsUrl, const std::string& ARsPostUrl,
                                              bool ACreateOffer) {
  if (FSessionListener || SessionState() == TKvaSignalingSessionState::Closed) return;  // the first pair counts
  std::string Refused;
  {
    std::lock_guard Lock(FFieldsLock);
    Refused = FUrlPolicy.Check(ARsUrl);
    if (Refused.empty()) Refused = FUrlPolicy.Check(ARsPostUrl);
    if (Refused.empty()) {
      FRsUrl = ARsUrl;
      FRsPostUrl = ARsPostUrl;
      FIsOfferer = ACreateOffer;
    }
  }
  if (!Refused.empty()) {
    return CloseWithReason("the service named an address outside its own: " + Refused);
  }
  auto Listener = std::make_unique<TFirebaseListener>(FSignalingManager.GetIdToken(),
                                                     FSignalingManager.Settings().StreamIdleTimeout);
  Listener->SetOnListenEvent({this, &TKvaSignalingSession::DoOnListenRemoteSessionEvent});
  Listener->SetOnEnded({this, &TKvaSignalingSession::DoOnStreamEnded});
  // The reference lets ListenPath run outside the lock; the listener cannot go away in between,
  // because only the main thread replaces or drops listeners.
  TFirebaseListener& Listening = *Listener;
  {
    std::lock_guard Lock(FLock);
    FSessionListener = std::move(Listener);
  }
  // The state changes first: its handler builds what the car's messages go to (the WebRTC
  // session). A car that offers may have its offer waiting already, and the first event of
  // the stream would otherwise reach nobody and be lost.
  SetSessionState(TKvaSignalingSessionState::RemoteSession);
  Log("StartRemoteSession", "Started to listen " + ARsUrl);
  Listening.ListenPath(ARsUrl, "");
}

// Runs on the session listener's thread. Path "/" carries the whole list, whose keys become
// "/key"; any other path is a single message. FLock stays held, so the messages of concurrent
// events are handled one at a time.
void TKvaSignalingSession::DoOnListenRemoteSessionEvent(TFirebaseListener*, const std::string& AEvent,
                                                        const std::string& AData) {
  constexpr const char* Source = "WebRTC";
  Log(Source, "ListenRemoteSessionEvent: " + LoggedPayload(AEvent) + ", Data: " + LoggedPayload(AData));
  StreamDelivered(SessionStream, AEvent);
  // Ordered: the messages of a whole list are handled in the order in which they appear.
  const auto Event = ParseJsonText<nlohmann::ordered_json>(AData);
  if (!Event.is_object()) {
    Log(Source, "Parse JSON failed");
    return;
  }
  const auto Path = Event.find("path"), Data = Event.find("data");
  if (Path == Event.end() || !Path->is_string() || Data == Event.end()) return;
  std::lock_guard Lock(FLock);
  if (!Data->is_object()) return;
  // An exception ends the handling of this event, and the messages after the failing one in a
  // whole list are not handled now.
  try {
    if (*Path != "/") {
      HandleRemoteSessionMessage(Path->get<std::string>(), *Data);
    } else {
      for (const auto& [Key, Message] : Data->items()) HandleRemoteSessionMessage("/" + Key, Message);
    }
  } catch (const std::exception& E) {
    Log(Source, std::string("Handling a message failed: ") + E.what());  // the listener goes on
  }
}

// The key is recorded before the message is checked: a message at "/abc" seen first as a patch and
// again under key "abc" in a whole-list put is handled once, and a malformed message under a key
// is never looked at again.
void TKvaSignalingSession::HandleRemoteSessionMessage(const std::string& AKey, const nlohmann::ordered_json& AMessage) {
  if (!FHandledMessages.insert(AKey).second) return;  // acted on once, whatever is sent again
  if (!AMessage.is_object()) return;
  const auto Type = AMessage.find("type");
  if (Type == AMessage.end() || !Type->is_string()) return;
  const std::string& TypeName = Type->get_ref<const std::string&>();
  if (TypeName == "offer" || TypeName == "answer") {
    const auto Sdp = AMessage.find("sdp");
    // An offer or answer without a string "sdp" is dropped.
    if (Sdp != AMessage.end() && Sdp->is_string()) FOnRemoteDescription(this, TypeName, Sdp->get<std::string>());
  } else if (TypeName == "candidate") {
    // FromJson gives nothing for a message it cannot read, and that candidate is dropped.
    if (const auto Candidate = TCandidate::FromJson(AMessage)) {
      FOnIceCandidate(this, Candidate->candidate(), Candidate->sdpMLineIndex(), Candidate->sdpMid());
    }
  }
  // "close" and any other type: recorded as handled, nothing else.
}

void TKvaSignalingSession::SendSdp(const std::string& AType, const std::string& ASdp) {
  Log("SendSdp", AType + "\r\n" + LoggedPayload(ASdp));
  PostToCar(TSdp(AType, ASdp).ToJson());
}

void TKvaSignalingSession::SendIceCandidate(const std::string& ACandidate, int32_t ASdpMLineIndex,
                                            const std::string& ASdpMid) {
  Log("SendIceCandidate", std::to_string(ASdpMLineIndex) + ": " + ASdpMid + "\r\n" + ACandidate);
  PostToCar(TCandidate(ACandidate, ASdpMLineIndex, ASdpMid).ToJson());
}

// The status message carries the name of the manager's connection state.
void TKvaSignalingSession::SendConnectionState() {
  Log("SendConnectionStatus", GetFullStatus());
  nlohmann::json Message = TKvaRtcMessageBase("status").ToJson();
  Message["connState"] = ToString(FSignalingManager.ConnectionState());
  PostToCar(std::move(Message));
}

// The address is taken when the message is queued. Messages sent before the remote session starts
// are dropped, not kept.
void TKvaSignalingSession::PostToCar(nlohmann::json AMessage) {
  std::string Url = RsPostUrl();
  if (Url.empty()) return;  // no remote session yet: there is nowhere to post
  {
    std::lock_guard Lock(FOutboxLock);
    FOutbox.emplace_back(std::move(Url), std::move(AMessage));
    // FPosting means a chain of posts is already running, and that chain sends this message.
    if (FPosting) return;  // goes out when the messages before it have been answered
    FPosting = true;
  }
  PostNextToCar();
}

// Each answer, whether a success or a failure, starts the next post; an empty outbox ends the
// chain and clears FPosting.
void TKvaSignalingSession::PostNextToCar() {
  std::pair<std::string, nlohmann::json> Next;
  {
    std::lock_guard Lock(FOutboxLock);
    if (FOutbox.empty()) {
      FPosting = false;
      return;
    }
    Next = std::move(FOutbox.front());
    FOutbox.pop_front();
  }
  // Concurrent POSTs could reach the car in any order (a candidate before its description);
  // one at a time they arrive as sent. Failures are not retried.
  FSignalingManager.PostJson(Next.first, std::move(Next.second),
                             [this, Lifetime = FLifetime](const nlohmann::json*, const THttpResponse&, const std::string&) {
                               Lifetime->Run([&] { PostNextToCar(); });
                             });
}

// Either listener may be none after StopListening.
TFirebaseListener* TKvaSignalingSession::Listener(TStream AStream) {
  std::lock_guard Lock(FLock);
  return AStream == QueueStream ? FQueueListener.get() : FSessionListener.get();
}

void TKvaSignalingSession::DoOnStreamEnded(TFirebaseListener* Sender, TStreamEnd AEnd, const std::string& ADetail) {
  // Any sender other than the current queue listener is taken as the session stream.
  const TStream Stream = Sender == Listener(QueueStream) ? QueueStream : SessionStream;
  // Handed over without waiting, as the queue's start of the remote session is.
  MainThread().Queue(this, [this, Stream, AEnd, ADetail] { RecoverStream(Stream, AEnd, ADetail); });
}

// Runs on the main thread. A refused access closes the session at once. Otherwise the first end of
// a run of failures records its start, the token is refreshed at most once per run, and the
// attempts are counted. For example, with a limit of 60 s, ends at 0, 10 and 30 s each reopen the
// stream, and an end at 61 s closes the session.
void TKvaSignalingSession::RecoverStream(TStream AStream, TStreamEnd AEnd, const std::string& ADetail) {
  if (SessionState() == TKvaSignalingSessionState::Closed) return;
  const char* Name = AStream == QueueStream ? "queue" : "remote session";
  if (AEnd == TStreamEnd::AccessDenied) {
    CloseWithReason(std::string("access denied to the ") + Name + " (" + ADetail + ")");
    return;
  }
  const auto Now = std::chrono::steady_clock::now();
  bool BecameDown = false, RefreshToken = false;
  int Attempt;
  std::chrono::steady_clock::time_point Since;
  {
    std::lock_guard Lock(FFieldsLock);
    TRecovery& Recovery = FRecovery[AStream];
    if (!Recovery.Down) {
      Recovery = {true, Now, 0, false};
      BecameDown = true;
    }
    if (AEnd == TStreamEnd::TokenRefused && !Recovery.TokenRefreshed) {
      Recovery.TokenRefreshed = true;
      RefreshToken = true;
    }
    Attempt = ++Recovery.Attempts;
    Since = Recovery.Since;
  }
  const auto Limit = FSignalingManager.Settings().StreamRetryLimit;
  if (Now - Since >= Limit) {
    CloseWithReason(std::string("the ") + Name + " stream stayed away for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Limit).count()) + " s (" +
                    ADetail + ")");
    return;
  }
  // The reconnecting event fires only on the change to down.
  if (BecameDown) FOnReconnectingChanged(this);
  if (RefreshToken) {
    Log("TKvaSignalingSession", std::string("Refreshing the identity token for the ") + Name + " stream");
    // Whatever the refresh's outcome, the stream is reopened straight away with no delay.
    FSignalingManager.RefreshIdTokenNow([this, AStream, Lifetime = FLifetime](bool) {
      Lifetime->Run([&] { MainThread().Queue(this, [this, AStream] { ReopenStream(AStream); }); });
    });
    return;
  }
  const auto Delay = StreamRetryDelay(Attempt);
  Log("TKvaSignalingSession", std::string("Reconnecting the ") + Name + " stream in " +
                                  std::to_string(Delay.count()) + " ms (attempt " + std::to_string(Attempt) + ")");
  MainThread().QueueDelayed(this, static_cast<int>(Delay.count()), [this, AStream] { ReopenStream(AStream); });
}

// Each reopen takes the manager's current token.
void TKvaSignalingSession::ReopenStream(TStream AStream) {
  if (SessionState() == TKvaSignalingSessionState::Closed) return;
  // The main thread alone replaces the listeners: the one taken here stays while it is used.
  TFirebaseListener* Reopening = Listener(AStream);
  if (!Reopening) return;
  Reopening->SetFirebaseToken(FSignalingManager.GetIdToken());
  Reopening->Reopen();
}

// Only data events prove the stream open again; any other event name leaves it marked down.
void TKvaSignalingSession::StreamDelivered(TStream AStream, const std::string& AEvent) {
  if (AEvent != "put" && AEvent != "patch") return;
  {
    std::lock_guard Lock(FFieldsLock);
    if (!FRecovery[AStream].Down) return;
    FRecovery[AStream].Down = false;
  }
  Log("TKvaSignalingSession", std::string("The ") + (AStream == QueueStream ? "queue" : "remote session") +
                                  " stream is open again");
  // Queued because this runs on a listener's thread while the handler belongs to the main thread.
  MainThread().Queue(this, [this] { FOnReconnectingChanged(this); });
}

// The first reason is kept, since a closed session returns early. Both streams are marked up, so
// Reconnecting reports false once the session is closed.
void TKvaSignalingSession::CloseWithReason(const std::string& AReason) {
  if (SessionState() == TKvaSignalingSessionState::Closed) return;
  Log("TKvaSignalingSession", "Session closed: " + AReason);
  {
    std::lock_guard Lock(FFieldsLock);
    FCloseReason = AReason;
    FRecovery[QueueStream].Down = FRecovery[SessionStream].Down = false;
  }
  Close();
}

// Only a queued or remote session closes; from Uninitialized or Closed nothing happens. The
// listeners stop before the state becomes Closed.
void TKvaSignalingSession::Close() {
  const TKvaSignalingSessionState State = SessionState();
  if (State != TKvaSignalingSessionState::Queued && State != TKvaSignalingSessionState::RemoteSession) return;
  StopListening();
  SetSessionState(TKvaSignalingSessionState::Closed);
}

}  // namespace kva
