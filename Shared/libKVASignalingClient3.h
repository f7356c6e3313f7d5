// The service client. TKvaSignalingManager signs the user in against the identity service,
// keeps the identity token fresh with the refresh token, publishes the connection state, and
// offers the authenticated JSON POST that every other request of the client goes through.
// TKvaSignalingSession carries one attempt to drive: it joins the queue, keeps its place, and
// once the service assigns a car it relays the signalling messages with the car.
//
// Threads: requests complete on HTTP worker threads, where the response handlers,
// OnConnectionChanged and OnRefreshTokenChanged are raised. The public operations may be
// called from any thread and never wait for the network. A response that arrives after the
// manager was destroyed is dropped without touching it (its destructor waits for a handler
// that is running).
//
// libKVASignalingClient3.cpp is the service client, libKVASignalingClient3.Session.cpp the
// signalling session.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "Shared/KvaServiceSettings.h"
#include "Shared/ServiceUrls.h"
#include "Shared/libFirebase.h"
#include "platform/Event.h"
#include "platform/HttpClient.h"
#include "platform/Lifetime.h"

namespace kva {

enum class TKvaConnectionState : uint8_t { DISCONNECTED, CONNECTING, CONNECTED, DISCONNECTING };

enum class TKvaSignalingSessionState : uint8_t { Uninitialized, Queued, RemoteSession, Closed };

// The member names, as they travel in texts ("connState", the status text).
std::string_view ToString(TKvaConnectionState AState);
std::string_view ToString(TKvaSignalingSessionState AState);

// Called as (JSON object or none, response, error text): success has the object and an empty
// error text; a failure has no object and says what went wrong in the error text (which may
// be empty when the server answered an error status with an empty body).
using TKvaResponseHandler =
    std::function<void(const nlohmann::json* AJson, const THttpResponse& AResponse, const std::string& AErrorText)>;

// Compact JSON in which every character below 32 or above 127 is escaped: 7-bit ASCII.
std::string ToAsciiJson(const nlohmann::json& AJson);

// Hands a POST's response to its handler as the handler's contract says: the JSON object of a
// 200 or 201 answer, otherwise the error text (the body of an error answer).
void DeliverJsonResponse(const THttpResponse& AResponse, const TKvaResponseHandler& AHandler);

// Feeds answers and events in as the network would hand them, without one (fuzz/).
struct TSignallingProbe;

// How long a session waits before the attempt AAttempt (from 1) to open a lost event stream
// again: 0.5 s, then twice the wait before, up to 8 s.
std::chrono::milliseconds StreamRetryDelay(int AAttempt);

// How long before its end an identity token that lives ALifetime is refreshed: five minutes,
// or half its lifetime when that is shorter.
std::chrono::seconds TokenRefreshMargin(std::chrono::seconds ALifetime);

class TKvaSignalingManager {
public:
  using TNotifyEvent = TEvent<void(TKvaSignalingManager* Sender)>;
  using TClock = std::chrono::steady_clock;

  TKvaSignalingManager(std::string ADeviceId, TKvaServiceSettings ASettings);
  // Signs out locally (Disconnect) and drops every response still to come.
  virtual ~TKvaSignalingManager();
  TKvaSignalingManager(const TKvaSignalingManager&) = delete;
  TKvaSignalingManager& operator=(const TKvaSignalingManager&) = delete;

  TKvaConnectionState ConnectionState() const;
  std::string RefreshToken() const;
  const std::string& DeviceId() const { return FDeviceId; }
  const TKvaServiceSettings& Settings() const { return FSettings; }
  // The realtime database's root URL, ending in "/".
  std::string GetBaseURI() const { return FSettings.DatabaseUrl; }

  // Assigned before the first request.
  void SetOnConnectionChanged(TNotifyEvent AHandler) { FOnConnectionChanged = std::move(AHandler); }
  void SetOnRefreshTokenChanged(TNotifyEvent AHandler) { FOnRefreshTokenChanged = std::move(AHandler); }

  void SignInWithEmailAndPassword(const std::string& AEmail, const std::string& APassword);
  void SignInWithCustomToken(const std::string& ACustomToken);
  // Resumes a signed-in session from a stored refresh token; only from DISCONNECTED.
  void ConnectWithRefreshToken(const std::string& ARefreshToken);
  // The current identity token, after starting a refresh if one is due. Never waits: while a
  // refresh is under way it answers the old token (empty before the first one).
  std::string GetIdToken();
  // Refreshes the identity token now, whatever its due time (the database refused it). ADone
  // runs on an HTTP worker once the refresh has been answered, with whether it succeeded;
  // never after a sign-out.
  void RefreshIdTokenNow(std::function<void(bool ASucceeded)> ADone);
  // Why the last sign-in or token refresh failed, in short; empty after a success.
  std::string LastError() const;

  // Posts AJson ("{}" when none) with the bearer identity token. A token that is due is
  // refreshed first (the post waits for the one refresh under way); an answer 401 or 403 has
  // the token refreshed and the post sent once more. A post waiting for a refresh when the
  // user signs out is dropped; one whose refresh failed is answered with the refresh's error.
  void PostJson(const std::string& AUrl, std::optional<nlohmann::json> AJson, TKvaResponseHandler AResponseHandler);
  // Posts a body that is already JSON text, as PostJson does.
  void PostJsonString(const std::string& AUrl, std::string ABody, TKvaResponseHandler AResponseHandler);

  // Signs out locally: the state becomes DISCONNECTING and the tokens are forgotten; answers
  // to requests made before are dropped.
  virtual void Disconnect();

  // The three endpoints.
  std::string PasswordSignInUrl() const;
  std::string CustomTokenSignInUrl() const;
  std::string TokenRefreshUrl() const;

private:
  friend struct TSignallingProbe;
  struct TPost {
    std::string Url, Body;
    TKvaResponseHandler Handler;
  };
  // An authorised post, once its token is not due; ARetried: sent once already, refused.
  void PostAuthorised(std::shared_ptr<const TPost> APost, bool ARetried);
  void SendAuthorised(std::shared_ptr<const TPost> APost, bool ARetried);
  // Posts ABody as JSON with the bearer identity token held now; AOnComplete runs while the
  // manager lives.
  void SendPost(const std::string& AUrl, std::string ABody, std::function<void(const THttpResponse&)> AOnComplete);
  void SetConnectionState(TKvaConnectionState AState);
  void UpdateIdToken();
  // When a token of ALifetime seconds, received now, is due for its refresh.
  static TClock::time_point RefreshDue(int64_t ALifetime);
  // ASignOuts: the sign-outs counted when the request was made; a response to a request made
  // before the last sign-out changes nothing.
  void HandleSignInResponse(const nlohmann::json* AJson, const std::string& AErrorText, uint64_t ASignOuts);
  void HandleRefreshResponse(const nlohmann::json* AJson, const std::string& AErrorText, uint64_t ASignOuts);
  // Sets the state a response brings, unless a sign-out came after its request.
  void SetConnectionStateUnlessSignedOut(TKvaConnectionState AState, uint64_t ASignOuts);
  uint64_t SignOuts() const;
  // Stores a refresh token that came in a response; true when it differs from the one held.
  bool StoreRefreshToken(const nlohmann::json& AJson, const char* AMember);

  const std::string FDeviceId;
  const TKvaServiceSettings FSettings;
  TNotifyEvent FOnConnectionChanged;
  TNotifyEvent FOnRefreshTokenChanged;

  // The tokens, their due time and the refresh flag are shared by the UI thread and the HTTP
  // workers. The state changes under its own lock, so that events leave in the order of the
  // changes. Where both are held, the state lock is taken first.
  mutable std::mutex FTokenLock;
  std::string FIdToken;
  std::string FRefreshToken;
  // When the identity token must be refreshed: on the monotonic clock, so that a change of
  // the wall clock (daylight saving) cannot make the agent hold an expired token for an hour.
  TClock::time_point FIDTokenNextUpdateTime = TClock::time_point::min();
  bool FUpdatingToken = false;
  uint64_t FSignOuts = 0;
  std::vector<std::function<void(bool)>> FRefreshWaiters;
  std::string FLastError;

  // Re-entrant: OnConnectionChanged is raised under it, so that the states are reported in the
  // order they were set, and its handlers read ConnectionState.
  mutable std::recursive_mutex FStateLock;
  TKvaConnectionState FConnectionState = TKvaConnectionState::DISCONNECTED;

  std::shared_ptr<TLifetime> FLifetime = std::make_shared<TLifetime>();
};

// One attempt to drive, on the agent's side of the signalling channel.
//
// An event stream (the queue entry's or the remote session's) that ends without being asked
// to is opened again, 0.5 s after the end and then after twice the wait before (up to 8 s),
// until it is back or the retry limit has passed, when the session closes with the reason. A
// refused token is refreshed once before the stream is opened again; denied access closes
// the session. The first event of a reopened stream is the whole entry: what was acted on
// before is not acted on again, what was written meanwhile is. An address the service names
// outside its own origins (see ServiceUrls.h) closes the session with the reason.
//
// Threads: constructed, destroyed and its keep-alives run on the main thread; queue events
// arrive on the queue listener's thread and hand the start of the remote session to the main
// thread without waiting for it (the destructor withdraws a start still pending); messages of
// the car arrive on the remote-session listener's thread, where OnRemoteDescription and
// OnIceCandidate are raised under the session's lock; SendSdp and SendIceCandidate may be
// called from any thread.
class TKvaSignalingSession {
public:
  using TNotifyEvent = TEvent<void(TKvaSignalingSession* Sender)>;
  using TOnRemoteDescription =
      TEvent<void(TKvaSignalingSession* Sender, const std::string& AType, const std::string& ASdp)>;
  using TOnIceCandidate = TEvent<void(TKvaSignalingSession* Sender, const std::string& ACandidate,
                                      int32_t ASdpMLineIndex, const std::string& ASdpMid)>;

  // Main thread only (TAssertionError otherwise). The session starts in state Queued.
  explicit TKvaSignalingSession(TKvaSignalingManager& ASignalingManager);
  // Stops both listeners, the keep-alives and a pending start of the remote session; raises
  // nothing. A join answer that arrives later changes nothing.
  ~TKvaSignalingSession();
  TKvaSignalingSession(const TKvaSignalingSession&) = delete;
  TKvaSignalingSession& operator=(const TKvaSignalingSession&) = delete;

  TKvaSignalingSessionState SessionState() const;
  bool IsOfferer() const;
  // Why the session closed by itself (a stream that stayed away, access denied, the queue
  // refusing the join); empty otherwise.
  std::string CloseReason() const;
  // An event stream is being opened again.
  bool Reconnecting() const;
  void SetOnSessionStateChanged(TNotifyEvent AHandler) { FOnSessionStateChanged = std::move(AHandler); }
  // Raised on the main thread when Reconnecting changes.
  void SetOnReconnectingChanged(TNotifyEvent AHandler) { FOnReconnectingChanged = std::move(AHandler); }
  void SetOnRemoteDescription(TOnRemoteDescription AHandler) { FOnRemoteDescription = std::move(AHandler); }
  void SetOnIceCandidate(TOnIceCandidate AHandler) { FOnIceCandidate = std::move(AHandler); }

  // The queue: join for a track and a car (only when CONNECTED); the agents' queue.
  void AddClientToQueue(const std::string& ATrack, const std::string& ACar, const std::string& AClient);
  void AddAgentToQueue();
  // Listens to the queue entry and starts the keep-alives; raises std::runtime_error
  // "Queue listener already active" when the queue is listened to already.
  void StartListenQueue(const std::string& AQueueUrl, const std::string& AUpdateUrl, int32_t APeriod);

  // The agent's messages to the car.
  void SendSdp(const std::string& AType, const std::string& ASdp);
  void SendIceCandidate(const std::string& ACandidate, int32_t ASdpMLineIndex, const std::string& ASdpMid);
  void SendConnectionState();

  // The name of the session state.
  std::string GetFullStatus() const;
  // Stops listening (state Closed); only in Queued or RemoteSession.
  void Close();


private:
  friend struct TSignallingProbe;
  enum TStream : uint8_t { QueueStream, SessionStream };
  // A stream that ended and is not back yet.
  struct TRecovery {
    bool Down = false;
    std::chrono::steady_clock::time_point Since;
    int Attempts = 0;
    bool TokenRefreshed = false;
  };
  void SetSessionState(TKvaSignalingSessionState AState);
  void StopListening();
  // Main thread: closes the session by itself, saying why.
  void CloseWithReason(const std::string& AReason);
  TFirebaseListener* Listener(TStream AStream);
  void DoOnStreamEnded(TFirebaseListener* Sender, TStreamEnd AEnd, const std::string& ADetail);
  void RecoverStream(TStream AStream, TStreamEnd AEnd, const std::string& ADetail);
  void ReopenStream(TStream AStream);
  // A stream's event came: a stream that was down is back (HTTP thread).
  void StreamDelivered(TStream AStream, const std::string& AEvent);
  void DoOnJoinAnswer(const nlohmann::json* AJson, const std::string& AErrorText);
  void HandleQueueResponse(const nlohmann::json& AResponse);
  void SendKeepAlive();
  void DoOnQueueEvent(TFirebaseListener* Sender, const std::string& AEvent, const std::string& AData);
  void StartRemoteSession(const std::string& ARsUrl, const std::string& ARsPostUrl, bool ACreateOffer);
  void DoOnListenRemoteSessionEvent(TFirebaseListener* Sender, const std::string& AEvent, const std::string& AData);
  void HandleRemoteSessionMessage(const std::string& AKey, const nlohmann::ordered_json& AMessage);
  std::string RsPostUrl() const;
  void PostToCar(nlohmann::json AMessage);
  void PostNextToCar();

  TKvaSignalingManager& FSignalingManager;
  TOnIceCandidate FOnIceCandidate;
  TOnRemoteDescription FOnRemoteDescription;
  TNotifyEvent FOnSessionStateChanged;
  TNotifyEvent FOnReconnectingChanged;

  // Serialises the two listeners' handlers and guards the handled messages. The car's messages
  // are raised under it: their handlers may send, never close the session (Close waits for the
  // listeners).
  std::mutex FLock;
  std::unique_ptr<TFirebaseListener> FSessionListener;
  std::unique_ptr<TFirebaseListener> FQueueListener;
  std::unordered_set<std::string> FHandledMessages;  // keys of the car's messages acted on

  // The rest is shared by the main thread, the HTTP workers and the senders' threads.
  mutable std::mutex FFieldsLock;
  TKvaSignalingSessionState FSessionState = TKvaSignalingSessionState::Uninitialized;
  std::string FRsUrl;
  std::string FRsPostUrl;
  bool FIsOfferer = true;
  int32_t FQueueKeepAliveTime = 0;
  std::string FQueueUpdateUrl;
  TRecovery FRecovery[2];  // by TStream
  std::string FCloseReason;
  TServiceUrlPolicy FUrlPolicy;

  // The agent's messages waiting for the one before them to be answered.
  std::mutex FOutboxLock;
  std::deque<std::pair<std::string, nlohmann::json>> FOutbox;  // post URL, message
  bool FPosting = false;

  std::shared_ptr<TLifetime> FLifetime = std::make_shared<TLifetime>();
};

}  // namespace kva
