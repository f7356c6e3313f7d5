/*
 * Implements the client's sign-in, identity-token refresh and authorised JSON POST. Sign-ins and
 * refreshes record the sign-out count when they start, and their handlers act only if that count
 * still matches. Every authorised post goes from PostAuthorised (waits for a due refresh) to
 * SendAuthorised (retries once on 401/403) to SendPost. SendPost attaches the bearer token held at
 * that moment and runs the completion only while FLifetime lives. Where both locks are taken,
 * FStateLock is taken before FTokenLock, and connection events are raised under FStateLock.
 */
#include "libKVASignalingClient3.h"

#include <algorithm>
#include <limits>

#include "Shared/ServiceReplies.h"
#include "infra/JsonText.h"
#include "infra/LoggingThread.h"

namespace kva {

std::string_view ToString(TKvaConnectionState AState) {
  switch (AState) {
    case TKvaConnectionState::DISCONNECTED: return "DISCONNECTED";
    case TKvaConnectionState::CONNECTING: return "CONNECTING";
    case TKvaConnectionState::CONNECTED: return "CONNECTED";
    case TKvaConnectionState::DISCONNECTING: return "DISCONNECTING";
  }
  // Reached only for a value outside the four enumerators, which then reads as an empty name.
  return "";
}

std::string ToAsciiJson(const nlohmann::json& AJson) {
  return AJson.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

namespace {

// A token as it stands inside a JSON string: quotes, backslashes and control characters
// escaped, so that any token makes a valid body.
std::string JsonStringContent(const std::string& AText) {
  // Dumping a JSON string yields it quoted and escaped. Cutting the first and last character keeps
  // only the escaped content, e.g. a"b becomes a\"b, ready to splice between the quotes of a
  // hand-built body.
  const std::string Quoted = ToAsciiJson(nlohmann::json(AText));
  return Quoted.substr(1, Quoted.size() - 2);
}

}  // namespace

std::chrono::milliseconds StreamRetryDelay(int AAttempt) {
  constexpr std::chrono::milliseconds First{500}, Longest{8000};
  // The shift is clamped to 0..5, so attempt 1 waits 500 ms, 3 waits 2000 ms, 5 reaches 8000 ms,
  // and 6 (16000 ms) is capped at 8000. Attempts below 1 also wait 500 ms.
  return std::min<std::chrono::milliseconds>(First * (1 << std::clamp(AAttempt - 1, 0, 5)), Longest);
}

std::chrono::seconds TokenRefreshMargin(std::chrono::seconds ALifetime) {
  // A 3600 s lifetime gives min(1800, 300) = 300 s; a 120 s lifetime gives 60 s.
  return std::clamp(ALifetime / 2, std::chrono::seconds(0), std::chrono::seconds(300));
}

TKvaSignalingManager::TClock::time_point TKvaSignalingManager::RefreshDue(int64_t ALifetime) {
  const std::chrono::seconds Lifetime(ALifetime);
  // For example, a lifetime of 3600 s is due 3300 s from now on the steady clock.
  return TClock::now() + Lifetime - TokenRefreshMargin(Lifetime);
}

TKvaSignalingManager::TKvaSignalingManager(std::string ADeviceId, TKvaServiceSettings ASettings)
    : FDeviceId(std::move(ADeviceId)), FSettings(std::move(ASettings)) {}

TKvaSignalingManager::~TKvaSignalingManager() {
  // Disconnect first forgets the tokens and raises DISCONNECTING. Ending the lifetime then keeps
  // any later HTTP completion from reaching this object.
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
  // Raised while FStateLock is held, so handlers see states in the order they were set. Setting an
  // unchanged state raises nothing.
  FOnConnectionChanged(this);
}

void TKvaSignalingManager::SignInWithEmailAndPassword(const std::string& AEmail, const std::string& APassword) {
  SetConnectionState(TKvaConnectionState::CONNECTING);
  // The service's field is a boolean: its own emulator refuses the text "true".
  const nlohmann::json Request = {{"email", AEmail}, {"password", APassword}, {"returnSecureToken", true}};
  // The sign-out count is captured now, so an answer that arrives after a Disconnect is ignored by
  // HandleSignInResponse.
  SendPost(PasswordSignInUrl(), ToAsciiJson(Request), [this, SignOuts = SignOuts()](const THttpResponse& AResponse) {
    DeliverJsonResponse(AResponse, [&](const nlohmann::json* AJson, const THttpResponse&, const std::string& AErrorText) {
      HandleSignInResponse(AJson, AErrorText, SignOuts);
    });
  });
}

void TKvaSignalingManager::SignInWithCustomToken(const std::string& ACustomToken) {
  // The token is escaped into the hand-built body so that quotes or backslashes in it cannot break
  // the JSON.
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
  // A missing member or an unchanged token leaves the stored one alone and reports no change, so
  // OnRefreshTokenChanged is raised only for a new value.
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
      // The lifetime is read from expiresIn, with bounds 0 and 65535 and a fallback of 3600 passed
      // to ReadSeconds, and the next refresh is scheduled from it.
      FIDTokenNextUpdateTime = RefreshDue(ReadSeconds(*AJson, "expiresIn", 0, std::numeric_limits<uint16_t>::max(), 3600));
      FIdToken = *IdToken;
      RefreshTokenChanged = StoreRefreshToken(*AJson, "refreshToken");
      FLastError.clear();
    } else {
      FLastError = AJson && AErrorText.empty() ? "the answer holds no identity token" : ShortError(AErrorText);
    }
    // A failed sign-in while an earlier identity token is still held leaves the state CONNECTED.
    // After a sign-out the token is empty, so the failure gives DISCONNECTED.
    HoldsToken = !FIdToken.empty();
  }
  // Raised after FTokenLock is released, so its handler may call RefreshToken without deadlocking.
  if (RefreshTokenChanged) FOnRefreshTokenChanged(this);
  SetConnectionStateUnlessSignedOut(HoldsToken ? TKvaConnectionState::CONNECTED : TKvaConnectionState::DISCONNECTED,
                                    ASignOuts);
}

void TKvaSignalingManager::SetConnectionStateUnlessSignedOut(TKvaConnectionState AState, uint64_t ASignOuts) {
  // A sign-out counts itself and sets its state under the state lock too: a response either
  // sets its state before the sign-out sets DISCONNECTING, or not at all.
  std::lock_guard Lock(FStateLock);
  // Takes FTokenLock inside FStateLock through SignOuts(), which is the documented lock order.
  if (SignOuts() == ASignOuts) SetConnectionState(AState);
}

void TKvaSignalingManager::ConnectWithRefreshToken(const std::string& ARefreshToken) {
  {
    std::lock_guard Lock(FStateLock);
    // Any state other than DISCONNECTED, including DISCONNECTING, ignores the call.
    if (FConnectionState != TKvaConnectionState::DISCONNECTED) return;
    SetConnectionState(TKvaConnectionState::CONNECTING);
  }
  {
    std::lock_guard Lock(FTokenLock);
    FRefreshToken = ARefreshToken;
  }
  // After a sign-out the identity token is empty and the due time is min, so GetIdToken starts a
  // refresh and returns empty. The state then stays CONNECTING until HandleRefreshResponse sets
  // it.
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
    // Moving the due time into the past makes UpdateIdToken start a refresh. If one is already in
    // flight, the waiter is answered by that refresh.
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
    // Returns when the token is not yet due or a refresh is already in flight. Callers then get
    // the current token, or wait in FRefreshWaiters.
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
    // A stale answer returns before this line. Disconnect has already cleared FUpdatingToken, so
    // the next refresh is not blocked.
    FUpdatingToken = false;
    // Waiters are taken out under the lock but run only at the end, after the state is set, so
    // they can post or refresh again without holding FTokenLock.
    Waiters.swap(FRefreshWaiters);
    const std::string* IdToken = AJson && AErrorText.empty() ? StringMember(*AJson, "id_token") : nullptr;
    Succeeded = IdToken != nullptr;
    if (Succeeded) {
      // Refresh answers are read from the snake_case members, with an upper bound of int32 max
      // seconds.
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
  // Every waiter queued before this answer, by posts or RefreshIdTokenNow, gets the same result.
  for (const auto& Done : Waiters) Done(Succeeded);
}

void TKvaSignalingManager::Disconnect() {
  // Holding FStateLock across the count increment keeps a response handler from setting its state
  // between the increment and DISCONNECTING.
  std::lock_guard State(FStateLock);  // see SetConnectionStateUnlessSignedOut
  {
    // Signing out forgets the identity: a later sign-in that fails must not find the old one,
    // and no answer to a request made before may bring it back.
    std::lock_guard Lock(FTokenLock);
    FIdToken.clear();
    FRefreshToken.clear();
    FIDTokenNextUpdateTime = TClock::time_point::min();
    FUpdatingToken = false;
    // Waiters are dropped without being called, so posts waiting for a refresh get no answer after
    // a sign-out.
    FRefreshWaiters.clear();
    // Bumping the count makes every request captured with the old count change nothing when it
    // completes.
    ++FSignOuts;
  }
  SetConnectionState(TKvaConnectionState::DISCONNECTING);
}

void TKvaSignalingManager::PostJson(const std::string& AUrl, std::optional<nlohmann::json> AJson,
                                    TKvaResponseHandler AResponseHandler) {
  // A missing body is sent as an empty JSON object.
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
    // Without a refresh token nothing can be refreshed, so the post goes out at once with whatever
    // identity token is held, possibly an empty one.
    Due = !FRefreshToken.empty() && TClock::now() >= FIDTokenNextUpdateTime;
    if (Due) {
      // Behind the refresh: one for every post that finds the token due.
      FRefreshWaiters.push_back([this, APost, ARetried](bool ASucceeded) {
        if (ASucceeded) return SendAuthorised(APost, ARetried);
        THttpResponse Failed;
        Failed.ErrorText = "Cannot refresh the identity token: " + LastError();
        // A failed refresh answers the post with no JSON and the refresh's error text; the post
        // itself is never sent.
        if (APost->Handler) APost->Handler(nullptr, Failed, Failed.ErrorText);
      });
    }
  }
  if (!Due) return SendAuthorised(std::move(APost), ARetried);
  // Starts the refresh, or joins the one in flight. The waiter added above sends the post once
  // that refresh is answered.
  UpdateIdToken();  // or the refresh under way answers
}

void TKvaSignalingManager::SendAuthorised(std::shared_ptr<const TPost> APost, bool ARetried) {
  SendPost(APost->Url, APost->Body, [this, APost, ARetried](const THttpResponse& AResponse) {
    const bool Refused = AResponse.StatusCode == 401 || AResponse.StatusCode == 403;
    // ARetried stops a loop: a post refused a second time is delivered as refused.
    if (Refused && !ARetried && !RefreshToken().empty()) {
      // The token may have run out early (revoked, or the clocks disagree): once more with a new one.
      return RefreshIdTokenNow([this, APost, AResponse](bool ASucceeded) {
        if (ASucceeded) return SendAuthorised(APost, true);
        // If the refresh fails, the handler receives the original 401/403 response, which the
        // waiter copied.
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
    // The token is copied at send time. A refresh that completes later does not change a request
    // already started.
    Authorization = "Bearer " + FIdToken;
  }
  THttpRequest::TOptions Options;
  Options.Method = "POST";
  Options.Url = AUrl;
  Options.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", Authorization}};
  Options.Body = std::move(ABody);
  Options.Timeout = FSettings.PostTimeout;
  // The lifetime is captured by shared pointer, so it outlives the manager. Run lets the
  // completion reach the manager only until the destructor calls End.
  Options.OnComplete = [Lifetime = FLifetime, OnComplete = std::move(AOnComplete)](const THttpResponse& AResponse) {
    Lifetime->Run([&] { OnComplete(AResponse); });
  };
  THttpRequest::Start(std::move(Options));
}

void DeliverJsonResponse(const THttpResponse& AResponse, const TKvaResponseHandler& AHandler) {
  if (!AResponse.HasResponse()) {
    // There was no HTTP answer, so the transport's error text is passed on.
    AHandler(nullptr, AResponse, AResponse.ErrorText);
  } else if (AResponse.StatusCode == 200 || AResponse.StatusCode == 201) {
    const nlohmann::json Json = ParseJsonText(AResponse.Body);
    if (Json.is_object()) {
      AHandler(&Json, AResponse, std::string());
    } else {
      // Any body that does not parse to an object, such as an array or invalid text, counts as a
      // failure.
      AHandler(nullptr, AResponse, "Invalid response: " + AResponse.Body);
    }
  } else {
    // For other statuses the body becomes the error text, which is empty when the server sent no
    // body.
    AHandler(nullptr, AResponse, AResponse.Body);
  }
}

}  // namespace kva
