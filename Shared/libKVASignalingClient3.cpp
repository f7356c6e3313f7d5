#include "libKVASignalingClient3.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "infra/JsonText.h"
#include "infra/LoggingThread.h"
#include "platform/Assert.h"
#include "platform/MainThread.h"

namespace kva {

std::string_view ToString(TKvaConnectionState AState) {
  switch (AState) {
    case TKvaConnectionState::DISCONNECTED: return "DISCONNECTED";
    case TKvaConnectionState::CONNECTING: return "CONNECTING";
    case TKvaConnectionState::CONNECTED: return "CONNECTED";
    case TKvaConnectionState::DISCONNECTING: return "DISCONNECTING";
  }
  return "";
}

std::string_view ToString(TKvaSignalingSessionState AState) {
  switch (AState) {
    case TKvaSignalingSessionState::Uninitialized: return "Uninitialized";
    case TKvaSignalingSessionState::Queued: return "Queued";
    case TKvaSignalingSessionState::RemoteSession: return "RemoteSession";
    case TKvaSignalingSessionState::Closed: return "Closed";
  }
  return "";
}

std::string ToAsciiJson(const nlohmann::json& AJson) {
  return AJson.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

namespace {

// A token as it stands inside a JSON string: quotes, backslashes and control characters
// escaped, so that any token makes a valid body.
std::string JsonStringContent(const std::string& AText) {
  const std::string Quoted = ToAsciiJson(nlohmann::json(AText));
  return Quoted.substr(1, Quoted.size() - 2);
}

// Seconds from a JSON number or a string holding a decimal number, kept within the width the
// response's member has; ADefault when absent, null or not a number.
int64_t ReadSeconds(const nlohmann::json& AJson, const char* AMember, int64_t AMin, int64_t AMax, int64_t ADefault) {
  const auto It = AJson.find(AMember);
  if (It == AJson.end() || It->is_null()) return ADefault;
  int64_t Value;
  if (It->is_number_integer()) {
    Value = It->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(It->get<uint64_t>(), INT64_MAX))
                                     : It->get<int64_t>();
  } else if (It->is_number_float()) {
    // A double outside the 64-bit range (1e300, say) cannot be converted: it is clamped first.
    const double Number = It->get<double>();
    if (std::isnan(Number)) return ADefault;
    Value = Number >= 9.2e18 ? INT64_MAX : Number <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(Number);
  } else if (It->is_string()) {
    try {
      size_t Used = 0;
      const std::string Text = It->get<std::string>();
      Value = std::stoll(Text, &Used);
      if (Used != Text.size()) return ADefault;
    } catch (const std::exception&) {
      return ADefault;
    }
  } else {
    return ADefault;
  }
  return std::clamp(Value, AMin, AMax);
}

const std::string* StringMember(const nlohmann::json& AJson, const char* AMember) {
  const auto It = AJson.find(AMember);
  return It != AJson.end() && It->is_string() ? It->get_ptr<const std::string*>() : nullptr;
}

// What a failed identity call says, for the driver: the service's error message when its body
// has one ({"error":{"message":...}} or {"error":"..."}), otherwise the text, shortened.
std::string ShortError(const std::string& AErrorText) {
  constexpr size_t MaxLength = 120;
  if (AErrorText.empty()) return "no answer";
  const nlohmann::json Body = ParseJsonText(AErrorText);
  if (Body.is_object()) {
    if (const auto Error = Body.find("error"); Error != Body.end()) {
      if (Error->is_string()) return Error->get<std::string>().substr(0, MaxLength);
      if (Error->is_object()) {
        if (const std::string* Message = StringMember(*Error, "message")) return Message->substr(0, MaxLength);
      }
    }
  }
  return AErrorText.size() <= MaxLength ? AErrorText : AErrorText.substr(0, MaxLength) + "...";
}

}  // namespace

std::chrono::milliseconds StreamRetryDelay(int AAttempt) {
  constexpr std::chrono::milliseconds First{500}, Longest{8000};
  return std::min<std::chrono::milliseconds>(First * (1 << std::clamp(AAttempt - 1, 0, 5)), Longest);
}

std::chrono::seconds TokenRefreshMargin(std::chrono::seconds ALifetime) {
  return std::clamp(ALifetime / 2, std::chrono::seconds(0), std::chrono::seconds(300));
}

TKvaSignalingManager::TClock::time_point TKvaSignalingManager::RefreshDue(int64_t ALifetime) {
  const std::chrono::seconds Lifetime(ALifetime);
  return TClock::now() + Lifetime - TokenRefreshMargin(Lifetime);
}

TKvaSignalingManager::TKvaSignalingManager(std::string ADeviceId, TKvaServiceSettings ASettings)
    : FDeviceId(std::move(ADeviceId)), FSettings(std::move(ASettings)) {}

TKvaSignalingManager::~TKvaSignalingManager() {
  Disconnect();
  FLifetime->End();
}

TKvaConnectionState TKvaSignalingManager::ConnectionState() const {
  std::lock_guard Lock(FStateLock);
  return FConnectionState;
}

std::string TKvaSignalingManager::RefreshToken() const {
  std::lock_guard Lock(FTokenLock);
  return FRefreshToken;
}

std::string TKvaSignalingManager::PasswordSignInUrl() const {
  return FSettings.IdentityHost + "/identitytoolkit/v3/relyingparty/verifyPassword?key=" + FSettings.WebApiKey;
}

std::string TKvaSignalingManager::CustomTokenSignInUrl() const {
  return FSettings.IdentityHost + "/v1/accounts:signInWithCustomToken?key=" + FSettings.WebApiKey;
}

std::string TKvaSignalingManager::TokenRefreshUrl() const {
  return FSettings.SecureTokenHost + "/v1/token?key=" + FSettings.WebApiKey;
}

void TKvaSignalingManager::SetConnectionState(TKvaConnectionState AState) {
  std::lock_guard Lock(FStateLock);
  if (FConnectionState == AState) return;
  FConnectionState = AState;
  FOnConnectionChanged(this);
}

void TKvaSignalingManager::SignInWithEmailAndPassword(const std::string& AEmail, const std::string& APassword) {
  SetConnectionState(TKvaConnectionState::CONNECTING);
  // The service's field is a boolean: its own emulator refuses the text "true".
  const nlohmann::json Request = {{"email", AEmail}, {"password", APassword}, {"returnSecureToken", true}};
  SendPost(PasswordSignInUrl(), ToAsciiJson(Request), [this, SignOuts = SignOuts()](const THttpResponse& AResponse) {
    DeliverJsonResponse(AResponse, [&](const nlohmann::json* AJson, const THttpResponse&, const std::string& AErrorText) {
      HandleSignInResponse(AJson, AErrorText, SignOuts);
    });
  });
}

void TKvaSignalingManager::SignInWithCustomToken(const std::string& ACustomToken) {
  SendPost(CustomTokenSignInUrl(), "{\"token\":\"" + JsonStringContent(ACustomToken) + "\",\"returnSecureToken\":true}",
           [this, SignOuts = SignOuts()](const THttpResponse& AResponse) {
             DeliverJsonResponse(AResponse,
                                 [&](const nlohmann::json* AJson, const THttpResponse&, const std::string& AErrorText) {
                                   HandleSignInResponse(AJson, AErrorText, SignOuts);
                                 });
           });
}

uint64_t TKvaSignalingManager::SignOuts() const {
  std::lock_guard Lock(FTokenLock);
  return FSignOuts;
}

bool TKvaSignalingManager::StoreRefreshToken(const nlohmann::json& AJson, const char* AMember) {
  const std::string* Token = StringMember(AJson, AMember);
  if (!Token || *Token == FRefreshToken) return false;
  FRefreshToken = *Token;
  return true;
}

void TKvaSignalingManager::HandleSignInResponse(const nlohmann::json* AJson, const std::string& AErrorText,
                                                uint64_t ASignOuts) {
  bool RefreshTokenChanged = false;
  bool HoldsToken;
  {
    std::lock_guard Lock(FTokenLock);
    if (ASignOuts != FSignOuts) return;  // asked before a sign-out: that identity is gone
    // A success without an identity token changes nothing, like a failure.
    const std::string* IdToken = AJson && AErrorText.empty() ? StringMember(*AJson, "idToken") : nullptr;
    if (IdToken) {
      FIDTokenNextUpdateTime = RefreshDue(ReadSeconds(*AJson, "expiresIn", 0, std::numeric_limits<uint16_t>::max(), 3600));
      FIdToken = *IdToken;
      RefreshTokenChanged = StoreRefreshToken(*AJson, "refreshToken");
      FLastError.clear();
    } else {
      FLastError = AJson && AErrorText.empty() ? "the answer holds no identity token" : ShortError(AErrorText);
    }
    HoldsToken = !FIdToken.empty();
  }
  if (RefreshTokenChanged) FOnRefreshTokenChanged(this);
  SetConnectionStateUnlessSignedOut(HoldsToken ? TKvaConnectionState::CONNECTED : TKvaConnectionState::DISCONNECTED,
                                    ASignOuts);
}

void TKvaSignalingManager::SetConnectionStateUnlessSignedOut(TKvaConnectionState AState, uint64_t ASignOuts) {
  // A sign-out counts itself and sets its state under the state lock too: a response either
  // sets its state before the sign-out sets DISCONNECTING, or not at all.
  std::lock_guard Lock(FStateLock);
  if (SignOuts() == ASignOuts) SetConnectionState(AState);
}

void TKvaSignalingManager::ConnectWithRefreshToken(const std::string& ARefreshToken) {
  {
    std::lock_guard Lock(FStateLock);
    if (FConnectionState != TKvaConnectionState::DISCONNECTED) return;
    SetConnectionState(TKvaConnectionState::CONNECTING);
  }
  {
    std::lock_guard Lock(FTokenLock);
    FRefreshToken = ARefreshToken;
  }
  if (!GetIdToken().empty()) SetConnectionState(TKvaConnectionState::CONNECTED);
}

std::string TKvaSignalingManager::GetIdToken() {
  UpdateIdToken();
  std::lock_guard Lock(FTokenLock);
  return FIdToken;
}

void TKvaSignalingManager::RefreshIdTokenNow(std::function<void(bool ASucceeded)> ADone) {
  {
    std::lock_guard Lock(FTokenLock);
    FIDTokenNextUpdateTime = TClock::time_point::min();
    FRefreshWaiters.push_back(std::move(ADone));
  }
  UpdateIdToken();  // or the refresh under way answers
}

std::string TKvaSignalingManager::LastError() const {
  std::lock_guard Lock(FTokenLock);
  return FLastError;
}

void TKvaSignalingManager::UpdateIdToken() {
  std::string Body;
  uint64_t SignOuts;
  {
    std::lock_guard Lock(FTokenLock);
    if (FIDTokenNextUpdateTime > TClock::now() || FUpdatingToken) return;
    FUpdatingToken = true;  // tested and set under one lock: one refresh at a time
    Body = "{\"grant_type\":\"refresh_token\",\"refresh_token\":\"" + JsonStringContent(FRefreshToken) + "\"}";
    SignOuts = FSignOuts;
  }
  SendPost(TokenRefreshUrl(), std::move(Body), [this, SignOuts](const THttpResponse& AResponse) {
    DeliverJsonResponse(AResponse, [&](const nlohmann::json* AJson, const THttpResponse&, const std::string& AErrorText) {
      HandleRefreshResponse(AJson, AErrorText, SignOuts);
    });
  });
}

void TKvaSignalingManager::HandleRefreshResponse(const nlohmann::json* AJson, const std::string& AErrorText,
                                                 uint64_t ASignOuts) {
  bool Succeeded, RefreshTokenChanged = false;
  std::vector<std::function<void(bool)>> Waiters;
  {
    std::lock_guard Lock(FTokenLock);
    if (ASignOuts != FSignOuts) return;  // asked before a sign-out: that identity is gone
    FUpdatingToken = false;
    Waiters.swap(FRefreshWaiters);
    const std::string* IdToken = AJson && AErrorText.empty() ? StringMember(*AJson, "id_token") : nullptr;
    Succeeded = IdToken != nullptr;
    if (Succeeded) {
      FIDTokenNextUpdateTime = RefreshDue(ReadSeconds(*AJson, "expires_in", 0, std::numeric_limits<int32_t>::max(), 3600));
      FIdToken = *IdToken;
      RefreshTokenChanged = StoreRefreshToken(*AJson, "refresh_token");
      FLastError.clear();
    } else {
      FLastError = ShortError(AErrorText);
    }
  }
  if (!Succeeded) {
    // Tokens and due time stay: the next GetIdToken tries again at once.
    SetConnectionStateUnlessSignedOut(TKvaConnectionState::DISCONNECTED, ASignOuts);
  } else {
    if (RefreshTokenChanged) FOnRefreshTokenChanged(this);
    // Also after a refresh that failed while the service was away: the identity is good again.
    SetConnectionStateUnlessSignedOut(TKvaConnectionState::CONNECTED, ASignOuts);
  }
  for (const auto& Done : Waiters) Done(Succeeded);
}

void TKvaSignalingManager::Disconnect() {
  std::lock_guard State(FStateLock);  // see SetConnectionStateUnlessSignedOut
  {
    // Signing out forgets the identity: a later sign-in that fails must not find the old one,
    // and no answer to a request made before may bring it back.
    std::lock_guard Lock(FTokenLock);
    FIdToken.clear();
    FRefreshToken.clear();
    FIDTokenNextUpdateTime = TClock::time_point::min();
    FUpdatingToken = false;
    FRefreshWaiters.clear();
    ++FSignOuts;
  }
  SetConnectionState(TKvaConnectionState::DISCONNECTING);
}

void TKvaSignalingManager::PostJson(const std::string& AUrl, std::optional<nlohmann::json> AJson,
                                    TKvaResponseHandler AResponseHandler) {
  PostJsonString(AUrl, AJson ? ToAsciiJson(*AJson) : std::string("{}"), std::move(AResponseHandler));
}

void TKvaSignalingManager::PostJsonString(const std::string& AUrl, std::string ABody,
                                          TKvaResponseHandler AResponseHandler) {
  PostAuthorised(std::make_shared<const TPost>(TPost{AUrl, std::move(ABody), std::move(AResponseHandler)}), false);
}

void TKvaSignalingManager::PostAuthorised(std::shared_ptr<const TPost> APost, bool ARetried) {
  bool Due;
  {
    std::lock_guard Lock(FTokenLock);
    Due = !FRefreshToken.empty() && TClock::now() >= FIDTokenNextUpdateTime;
    if (Due) {
      // Behind the refresh: one for every post that finds the token due.
      FRefreshWaiters.push_back([this, APost, ARetried](bool ASucceeded) {
        if (ASucceeded) return SendAuthorised(APost, ARetried);
        THttpResponse Failed;
        Failed.ErrorText = "Cannot refresh the identity token: " + LastError();
        if (APost->Handler) APost->Handler(nullptr, Failed, Failed.ErrorText);
      });
    }
  }
  if (!Due) return SendAuthorised(std::move(APost), ARetried);
  UpdateIdToken();  // or the refresh under way answers
}

void TKvaSignalingManager::SendAuthorised(std::shared_ptr<const TPost> APost, bool ARetried) {
  SendPost(APost->Url, APost->Body, [this, APost, ARetried](const THttpResponse& AResponse) {
    const bool Refused = AResponse.StatusCode == 401 || AResponse.StatusCode == 403;
    if (Refused && !ARetried && !RefreshToken().empty()) {
      // The token may have run out early (revoked, or the clocks disagree): once more with a new one.
      return RefreshIdTokenNow([this, APost, AResponse](bool ASucceeded) {
        if (ASucceeded) return SendAuthorised(APost, true);
        if (APost->Handler) DeliverJsonResponse(AResponse, APost->Handler);
      });
    }
    if (APost->Handler) DeliverJsonResponse(AResponse, APost->Handler);
  });
}

void TKvaSignalingManager::SendPost(const std::string& AUrl, std::string ABody,
                                    std::function<void(const THttpResponse&)> AOnComplete) {
  std::string Authorization;
  {
    std::lock_guard Lock(FTokenLock);
    Authorization = "Bearer " + FIdToken;
  }
  THttpRequest::TOptions Options;
  Options.Method = "POST";
  Options.Url = AUrl;
  Options.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", Authorization}};
  Options.Body = std::move(ABody);
  Options.Timeout = FSettings.PostTimeout;
  Options.OnComplete = [Lifetime = FLifetime, OnComplete = std::move(AOnComplete)](const THttpResponse& AResponse) {
    Lifetime->Run([&] { OnComplete(AResponse); });
  };
  THttpRequest::Start(std::move(Options));
}

void DeliverJsonResponse(const THttpResponse& AResponse, const TKvaResponseHandler& AHandler) {
  if (!AResponse.HasResponse()) {
    AHandler(nullptr, AResponse, AResponse.ErrorText);
  } else if (AResponse.StatusCode == 200 || AResponse.StatusCode == 201) {
    const nlohmann::json Json = ParseJsonText(AResponse.Body);
    if (Json.is_object()) {
      AHandler(&Json, AResponse, std::string());
    } else {
      AHandler(nullptr, AResponse, "Invalid response: " + AResponse.Body);
    }
  } else {
    AHandler(nullptr, AResponse, AResponse.Body);
  }
}

namespace {

constexpr const char* JoinSource = "TKvaSignalingManager.AddClientToQueue";

// The keep-alive period in seconds, a number or a string holding one: 30 when absent, null or
// not a number; 0 switches keep-alives off. The queue gives whole seconds up to 127; a larger
// or negative value is kept within 1 to 127 so that the place is kept alive rather than lost.
int32_t ReadKeepAlivePeriod(const nlohmann::json& AResponse) {
  const int64_t Seconds = ReadSeconds(AResponse, "queueKeepAliveTime", INT64_MIN, INT64_MAX, 30);
  return Seconds == 0 ? 0 : static_cast<int32_t>(std::clamp<int64_t>(Seconds, 1, 127));
}

std::string StringOrEmpty(const nlohmann::json& AObject, const char* AMember) {
  const std::string* Value = StringMember(AObject, AMember);
  return Value ? *Value : std::string();
}

}  // namespace

TKvaSignalingSession::TKvaSignalingSession(TKvaSignalingManager& ASignalingManager)
    : FSignalingManager(ASignalingManager), FUrlPolicy(ASignalingManager.Settings().QueueHost) {
  Assert(MainThread().IsMainThread(), "Shared/libKVASignalingClient3", 916, "Must be called from main thread");
  FQueueListener = std::make_unique<TFirebaseListener>("", FSignalingManager.Settings().StreamIdleTimeout);
  FQueueListener->SetOnListenEvent({this, &TKvaSignalingSession::DoOnQueueEvent});
  FQueueListener->SetOnEnded({this, &TKvaSignalingSession::DoOnStreamEnded});
  SetSessionState(TKvaSignalingSessionState::Queued);
}

TKvaSignalingSession::~TKvaSignalingSession() {
  FLifetime->End();  // a join answer being handled finishes first; later ones are dropped
  StopListening();
  // A start of the remote session that the queue handed over, and the keep-alives.
  MainThread().Withdraw(this);
}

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

bool TKvaSignalingSession::Reconnecting() const {
  std::lock_guard Lock(FFieldsLock);
  return FRecovery[QueueStream].Down || FRecovery[SessionStream].Down;
}

std::string TKvaSignalingSession::GetFullStatus() const { return std::string(ToString(SessionState())); }

void TKvaSignalingSession::SetSessionState(TKvaSignalingSessionState AState) {
  {
    std::lock_guard Lock(FFieldsLock);
    if (FSessionState == AState) return;
    FSessionState = AState;
  }
  FOnSessionStateChanged(this);
}

void TKvaSignalingSession::AddClientToQueue(const std::string& ATrack, const std::string& ACar,
                                            const std::string& AClient) {
  if (FSignalingManager.ConnectionState() != TKvaConnectionState::CONNECTED) return;
  Log("AddClientToQueue", "track: " + ATrack + ", car: " + ACar);
  FSignalingManager.PostJson(
      FSignalingManager.Settings().QueueHost + "/v1/queue",
      nlohmann::json{{"track", ATrack}, {"car", ACar}, {"client", AClient}},
      [this, Lifetime = FLifetime](const nlohmann::json* AJson, const THttpResponse&, const std::string& AErrorText) {
        Lifetime->Run([&] { DoOnJoinAnswer(AJson, AErrorText); });
      });
}

void TKvaSignalingSession::DoOnJoinAnswer(const nlohmann::json* AJson, const std::string& AErrorText) {
  if (!AErrorText.empty() || !AJson) {
    Log(JoinSource, "Error: " + LoggedPayload(AErrorText));
    // Nothing would ever come: the session ends, and the driver's next press tries again.
    const std::string Reason = "joining the queue failed: " + ShortError(AErrorText);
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

void TKvaSignalingSession::HandleQueueResponse(const nlohmann::json& AResponse) {
  const int32_t Period = ReadKeepAlivePeriod(AResponse);
  const auto QueueUrl = AResponse.find("queueUrl"), UpdateUrl = AResponse.find("queueUpdateUrl");
  if (QueueUrl == AResponse.end() || !QueueUrl->is_string() || UpdateUrl == AResponse.end() || !UpdateUrl->is_string()) {
    return;
  }
  std::string Refused;
  {
    std::lock_guard Lock(FFieldsLock);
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
  const std::string Token = FSignalingManager.GetIdToken();
  {
    std::lock_guard Lock(FLock);
    if (!FQueueListener) return;  // closed
    FQueueListener->SetFirebaseToken(Token);
    if (FQueueListener->IsListening()) throw std::runtime_error("Queue listener already active");
    FQueueListener->ListenPath(AQueueUrl, "");
  }
  {
    std::lock_guard Lock(FFieldsLock);
    FQueueKeepAliveTime = APeriod;
    FQueueUpdateUrl = AUpdateUrl;
  }
  MainThread().QueueDelayed(this, APeriod * 1000, [this] { SendKeepAlive(); });
}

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
    if (!Data->is_object() || *Path != "/") return;  // only an update of the whole entry counts
    RsUrl = StringOrEmpty(*Data, "rsUrl");
    RsPostUrl = StringOrEmpty(*Data, "rsPostUrl");
    if (const auto It = Data->find("createOffer"); It != Data->end() && It->is_boolean()) CreateOffer = It->get<bool>();
  }
  if (RsUrl.empty() || RsPostUrl.empty()) return;
  // Handed over without waiting: the main thread may be destroying this session, waiting for
  // this listener's GET to end; the destructor withdraws the start if it has not run.
  MainThread().Queue(this, [this, RsUrl, RsPostUrl, CreateOffer] { StartRemoteSession(RsUrl, RsPostUrl, CreateOffer); });
}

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

void TKvaSignalingSession::HandleRemoteSessionMessage(const std::string& AKey, const nlohmann::ordered_json& AMessage) {
  if (!FHandledMessages.insert(AKey).second) return;  // acted on once, whatever is sent again
  if (!AMessage.is_object()) return;
  const auto Type = AMessage.find("type");
  if (Type == AMessage.end() || !Type->is_string()) return;
  const std::string& TypeName = Type->get_ref<const std::string&>();
  if (TypeName == "offer" || TypeName == "answer") {
    const auto Sdp = AMessage.find("sdp");
    if (Sdp != AMessage.end() && Sdp->is_string()) FOnRemoteDescription(this, TypeName, Sdp->get<std::string>());
  } else if (TypeName == "candidate") {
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

void TKvaSignalingSession::SendConnectionState() {
  Log("SendConnectionStatus", GetFullStatus());
  nlohmann::json Message = TKvaRtcMessageBase("status").ToJson();
  Message["connState"] = ToString(FSignalingManager.ConnectionState());
  PostToCar(std::move(Message));
}

void TKvaSignalingSession::PostToCar(nlohmann::json AMessage) {
  std::string Url = RsPostUrl();
  if (Url.empty()) return;  // no remote session yet: there is nowhere to post
  {
    std::lock_guard Lock(FOutboxLock);
    FOutbox.emplace_back(std::move(Url), std::move(AMessage));
    if (FPosting) return;  // goes out when the messages before it have been answered
    FPosting = true;
  }
  PostNextToCar();
}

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

TFirebaseListener* TKvaSignalingSession::Listener(TStream AStream) {
  std::lock_guard Lock(FLock);
  return AStream == QueueStream ? FQueueListener.get() : FSessionListener.get();
}

void TKvaSignalingSession::DoOnStreamEnded(TFirebaseListener* Sender, TStreamEnd AEnd, const std::string& ADetail) {
  const TStream Stream = Sender == Listener(QueueStream) ? QueueStream : SessionStream;
  // Handed over without waiting, as the queue's start of the remote session is.
  MainThread().Queue(this, [this, Stream, AEnd, ADetail] { RecoverStream(Stream, AEnd, ADetail); });
}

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
  if (BecameDown) FOnReconnectingChanged(this);
  if (RefreshToken) {
    Log("TKvaSignalingSession", std::string("Refreshing the identity token for the ") + Name + " stream");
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

void TKvaSignalingSession::ReopenStream(TStream AStream) {
  if (SessionState() == TKvaSignalingSessionState::Closed) return;
  // The main thread alone replaces the listeners: the one taken here stays while it is used.
  TFirebaseListener* Reopening = Listener(AStream);
  if (!Reopening) return;
  Reopening->SetFirebaseToken(FSignalingManager.GetIdToken());
  Reopening->Reopen();
}

void TKvaSignalingSession::StreamDelivered(TStream AStream, const std::string& AEvent) {
  if (AEvent != "put" && AEvent != "patch") return;
  {
    std::lock_guard Lock(FFieldsLock);
    if (!FRecovery[AStream].Down) return;
    FRecovery[AStream].Down = false;
  }
  Log("TKvaSignalingSession", std::string("The ") + (AStream == QueueStream ? "queue" : "remote session") +
                                  " stream is open again");
  MainThread().Queue(this, [this] { FOnReconnectingChanged(this); });
}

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

void TKvaSignalingSession::Close() {
  const TKvaSignalingSessionState State = SessionState();
  if (State != TKvaSignalingSessionState::Queued && State != TKvaSignalingSessionState::RemoteSession) return;
  StopListening();
  SetSessionState(TKvaSignalingSessionState::Closed);
}

}  // namespace kva
