/*
 * Runs TKvaSignalingManager against a local track simulator and against plain test HTTP servers.
 * Each fixture test starts a fresh simulator and builds a manager whose service hosts all point at
 * it. Through TEvents it records the connection states and refresh tokens the manager raises, then
 * checks them against what the simulator logged of each request. The tests cover sign-in, token
 * refresh and its timing, sign-out, answers that arrive after the manager is freed, JSON escaping,
 * and PostJson's headers, body encoding and response handling. Much of the work runs on the
 * manager's own threads, so results are polled with WaitUntil rather than read at once.
 */
#include "Shared/libKVASignalingClient3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "TestHttpServer.h"
#include "TestUtil.h"
#include "sim/TrackSimulator.h"

using namespace kva;
using namespace std::chrono_literals;
using test::WaitUntil;

namespace {

// The key the simulator is started with and that every manager is given; the sign-in test checks
// that it goes out as the key parameter.
constexpr const char* ApiKey = "TestWebApiKey0000000000000000000000000x";

// Records what a manager raises.
struct TEvents {
  // Guards both vectors: the handlers append to them while the test reads copies.
  std::mutex Lock;
  std::vector<TKvaConnectionState> States;
  std::vector<std::string> RefreshTokens;

  // The handlers read the sender's state and refresh token at the moment an event is raised.
  void Attach(TKvaSignalingManager& AManager) {
    AManager.SetOnConnectionChanged(TKvaSignalingManager::TNotifyEvent([this](TKvaSignalingManager* ASender) {
      std::lock_guard Guard(Lock);
      States.push_back(ASender->ConnectionState());
    }));
    AManager.SetOnRefreshTokenChanged(TKvaSignalingManager::TNotifyEvent([this](TKvaSignalingManager* ASender) {
      std::lock_guard Guard(Lock);
      RefreshTokens.push_back(ASender->RefreshToken());
    }));
  }
  // Returns a copy so that the test can inspect it without holding Lock.
  std::vector<TKvaConnectionState> StatesSeen() {
    std::lock_guard Guard(Lock);
    return States;
  }
  size_t RefreshTokenEvents() {
    std::lock_guard Guard(Lock);
    return RefreshTokens.size();
  }
};

class SignalingManagerTest : public ::testing::Test {
protected:
  // Tokens last an hour by default, so none comes due during a test unless the test restarts the
  // simulator.
  void SetUp() override { StartSimulator(3600); }

  // The old simulator is destroyed before the new one starts; Start(0) returns the port it listens
  // on, which the test without a server relies on.
  void StartSimulator(int ATokenLifetime, bool ARotate = false) {
    Simulator.reset();
    Simulator = std::make_unique<sim::TTrackSimulator>(
        sim::TTrackSimulatorOptions{.ApiKey = ApiKey,
                                     .TokenLifetimeSeconds = ATokenLifetime,
                                     .RotateRefreshTokens = ARotate,
                                     .Accounts = {{"driver@example.com", "secret"}}});
    Simulator->Start(0);
  }

  TKvaServiceSettings Settings(const std::string& ABase) const {
    // AllAt points every service host at the same base and sets the given key.
    return TKvaServiceSettings::AllAt(ABase, ApiKey);
  }

  // Every manager made here reports into the fixture's single Events, so events from several
  // managers in one test add up.
  std::unique_ptr<TKvaSignalingManager> NewManager() {
    auto Manager = std::make_unique<TKvaSignalingManager>("test-host", Settings(Simulator->BaseUrl()));
    Events.Attach(*Manager);
    return Manager;
  }

  bool WaitForState(TKvaSignalingManager& AManager, TKvaConnectionState AState) {
    // Polls until the state matches or WaitUntil's own time limit runs out, and returns which of
    // the two happened.
    return WaitUntil([&] { return AManager.ConnectionState() == AState; });
  }

  // Each refresh is one request to the simulator's token path.
  size_t RefreshRequests() const { return Simulator->RequestsTo("/v1/token").size(); }

  std::unique_ptr<sim::TTrackSimulator> Simulator;
  TEvents Events;
};

TEST_F(SignalingManagerTest, SignInWithEmailAndPassword) {
  auto Manager = NewManager();
  Manager->SignInWithEmailAndPassword("driver@example.com", "secret");
  // The state is CONNECTING as soon as the call returns, before any answer arrives.
  EXPECT_EQ(Manager->ConnectionState(), TKvaConnectionState::CONNECTING);
  ASSERT_TRUE(WaitForState(*Manager, TKvaConnectionState::CONNECTED));
  EXPECT_EQ(Events.StatesSeen(), (std::vector{TKvaConnectionState::CONNECTING, TKvaConnectionState::CONNECTED}));
  // One refresh token event, for the token the sign-in brought.
  EXPECT_EQ(Events.RefreshTokenEvents(), 1u);
  EXPECT_FALSE(Manager->RefreshToken().empty());
  EXPECT_FALSE(Manager->GetIdToken().empty());
  EXPECT_EQ(RefreshRequests(), 0u) << "a fresh token is not refreshed";

  const auto SignIn = Simulator->RequestsTo("/identitytoolkit/v3/relyingparty/verifyPassword");
  ASSERT_EQ(SignIn.size(), 1u);
  EXPECT_EQ(SignIn[0].Param("key"), ApiKey);
  // With no token yet, the header holds only the scheme; the raw test below sees "Bearer "
  // followed by a space.
  EXPECT_EQ(SignIn[0].Header("authorization"), "Bearer") << "the header goes out before any sign-in too";
  EXPECT_EQ(SignIn[0].Header("content-type"), "application/json");
  EXPECT_EQ(SignIn[0].Header("accept"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(SignIn[0].Body),
            (nlohmann::json{{"email", "driver@example.com"}, {"password", "secret"}, {"returnSecureToken", true}}));
}

TEST_F(SignalingManagerTest, FailedSignInsLeaveTheStateDisconnected) {
  struct TCase {
    const char* Email;
    const char* Password;
  };
  // A wrong password and an unknown account are both refused.
  for (const TCase& Case : {TCase{"driver@example.com", "wrong"}, TCase{"nobody@example.com", "secret"}}) {
    auto Manager = NewManager();
    Manager->SignInWithEmailAndPassword(Case.Email, Case.Password);
    EXPECT_TRUE(WaitForState(*Manager, TKvaConnectionState::DISCONNECTED)) << Case.Email;
    EXPECT_EQ(Manager->RefreshToken(), "") << Case.Email;
  }
}

TEST_F(SignalingManagerTest, AFailedSignInKeepsAnEarlierToken) {
  auto Manager = NewManager();
  Manager->SignInWithEmailAndPassword("driver@example.com", "secret");
  ASSERT_TRUE(WaitForState(*Manager, TKvaConnectionState::CONNECTED));
  const std::string Token = Manager->GetIdToken();
  Manager->SignInWithEmailAndPassword("driver@example.com", "wrong");
  // Four changes in all: two from the first sign-in and two from the refused one, which ends back
  // at CONNECTED.
  ASSERT_TRUE(WaitUntil([&] { return Events.StatesSeen().size() == 4; }));
  EXPECT_EQ(Manager->ConnectionState(), TKvaConnectionState::CONNECTED);
  EXPECT_EQ(Manager->GetIdToken(), Token);
}

TEST_F(SignalingManagerTest, TheTokenIsRefreshedWhenDueAndARotatedRefreshTokenIsReported) {
  // A 2 s lifetime gives a 1 s margin by TokenRefreshMargin, so the refresh is due 1 s after
  // sign-in.
  StartSimulator(2, /*rotate=*/true);  // due 1 s after sign-in
  auto Manager = NewManager();
  Manager->SignInWithEmailAndPassword("driver@example.com", "secret");
  ASSERT_TRUE(WaitForState(*Manager, TKvaConnectionState::CONNECTED));
  const std::string First = Manager->GetIdToken();
  EXPECT_EQ(RefreshRequests(), 0u);

  std::this_thread::sleep_for(1100ms);
  // GetIdToken only starts the refresh and returns at once with the token it already has.
  EXPECT_EQ(Manager->GetIdToken(), First) << "the call that starts the refresh answers the old token";
  ASSERT_TRUE(WaitUntil([&] { return Manager->GetIdToken() != First; }));
  EXPECT_EQ(RefreshRequests(), 1u);
  // The event is raised once the new tokens are in place, so it may come a moment after them.
  EXPECT_TRUE(WaitUntil([&] { return Events.RefreshTokenEvents() == 2u; })) << "the sign-in's and the rotated one";
  const auto Refresh = Simulator->RequestsTo("/v1/token")[0];
  EXPECT_EQ(nlohmann::json::parse(Refresh.Body)["grant_type"], "refresh_token");
  // The refresh request carries the old ID token as its bearer.
  EXPECT_EQ(Refresh.Header("authorization"), "Bearer " + First);
  EXPECT_EQ(Manager->ConnectionState(), TKvaConnectionState::CONNECTED);
}

TEST_F(SignalingManagerTest, AFailedRefreshDisconnectsAndTheNextRequestForATokenRetries) {
  // A lifetime of 0 gives a margin of 0, so every token is due at once.
  StartSimulator(0);  // every token is due at once
  auto Manager = NewManager();
  Manager->SignInWithEmailAndPassword("driver@example.com", "secret");
  ASSERT_TRUE(WaitForState(*Manager, TKvaConnectionState::CONNECTED));
  Simulator->Identity().RevokeRefreshTokens();

  // Starts the refresh that the revoked refresh token makes fail.
  const std::string Token = Manager->GetIdToken();
  ASSERT_TRUE(WaitForState(*Manager, TKvaConnectionState::DISCONNECTED));
  EXPECT_EQ(RefreshRequests(), 1u);
  // This second call, made while DISCONNECTED, starts the retry that the next line waits for.
  EXPECT_EQ(Manager->GetIdToken(), Token) << "the tokens stay";
  ASSERT_TRUE(WaitUntil([&] { return RefreshRequests() == 2; }));
}

TEST_F(SignalingManagerTest, TwoThreadsAskingAtOnceStartOneRefresh) {
  StartSimulator(0, /*rotate=*/true);  // every token is due at once; a refresh reports its end
  auto Manager = NewManager();
  Manager->SignInWithEmailAndPassword("driver@example.com", "secret");
  ASSERT_TRUE(WaitForState(*Manager, TKvaConnectionState::CONNECTED));
  // Holds each identity answer back for 300 ms.
  Simulator->SetIdentityDelay(300ms);  // the refresh stays in flight while the others ask
  std::atomic<bool> Go = false;
  std::vector<std::thread> Threads;
  for (int I = 0; I < 8; ++I) {
    Threads.emplace_back([&] {
      while (!Go) std::this_thread::yield();
      // All eight threads find the token due at about the same time; the returned token is
      // ignored.
      Manager->GetIdToken();
    });
  }
  Go = true;
  for (auto& Thread : Threads) Thread.join();
  // Any second refresh would have been sent while the first was held back.
  ASSERT_TRUE(WaitUntil([&] { return Events.RefreshTokenEvents() == 2; })) << "the sign-in's and the refresh's";
  EXPECT_EQ(RefreshRequests(), 1u);
}

TEST_F(SignalingManagerTest, ConnectWithAStoredRefreshToken) {
  auto Manager = NewManager();
  // Connecting with a stored token sends a refresh request, which is counted below.
  Manager->ConnectWithRefreshToken(Simulator->Identity().IssueRefreshToken("driver@example.com"));
  EXPECT_EQ(Manager->ConnectionState(), TKvaConnectionState::CONNECTING);
  ASSERT_TRUE(WaitForState(*Manager, TKvaConnectionState::CONNECTED));
  EXPECT_EQ(RefreshRequests(), 1u);
  EXPECT_EQ(Events.RefreshTokenEvents(), 0u) << "the same refresh token came back";

  // Only from DISCONNECTED; and after Disconnect only a sign-in leaves DISCONNECTING.
  Manager->ConnectWithRefreshToken("another");
  Manager->Disconnect();
  // Ignored again, now in DISCONNECTING.
  Manager->ConnectWithRefreshToken("another");
  EXPECT_EQ(Manager->ConnectionState(), TKvaConnectionState::DISCONNECTING);
  EXPECT_EQ(RefreshRequests(), 1u);
  Manager->Disconnect();  // the same state again raises nothing
  // The three states are CONNECTING, CONNECTED and DISCONNECTING.
  EXPECT_EQ(Events.StatesSeen().size(), 3u);
}

TEST_F(SignalingManagerTest, SigningOutForgetsTheIdentity) {
  auto Manager = NewManager();
  Manager->SignInWithEmailAndPassword("driver@example.com", "secret");
  ASSERT_TRUE(WaitForState(*Manager, TKvaConnectionState::CONNECTED));
  Manager->Disconnect();
  // Disconnect clears both tokens at once.
  EXPECT_EQ(Manager->GetIdToken(), "");
  EXPECT_EQ(Manager->RefreshToken(), "");

  // Another person's failed sign-in does not come back with the first one's identity.
  Manager->SignInWithEmailAndPassword("someone@example.com", "wrong");
  // A sign-in does leave DISCONNECTING; when it fails, the manager ends in DISCONNECTED with no
  // token.
  ASSERT_TRUE(WaitForState(*Manager, TKvaConnectionState::DISCONNECTED));
  EXPECT_EQ(Manager->GetIdToken(), "");

  // An answer to a sign-in made before a sign-out changes nothing.
  Simulator->SetIdentityDelay(300ms);
  Manager->SignInWithEmailAndPassword("driver@example.com", "secret");
  // Issued while the delayed answer to the sign-in is still on its way.
  Manager->Disconnect();
  // Nothing to wait for but the answer's time: whatever comes in that while would be wrong.
  EXPECT_FALSE(WaitUntil([&] { return Manager->ConnectionState() != TKvaConnectionState::DISCONNECTING; }, 1000ms));
  EXPECT_EQ(Manager->GetIdToken(), "");
}

TEST_F(SignalingManagerTest, NoServerListeningGivesAnErrorAndLeavesConnecting) {
  int Port;
  {
    sim::TTrackSimulator Gone({.ApiKey = ApiKey});
    // The port comes from a simulator that is destroyed at the end of the block, so the manager's
    // requests go to a port whose server is gone.
    Port = Gone.Start(0);
  }
  // Built directly, so TEvents is not attached to it.
  TKvaSignalingManager Manager("test-host", Settings("http://127.0.0.1:" + std::to_string(Port)));
  Manager.SignInWithEmailAndPassword("driver@example.com", "secret");
  EXPECT_TRUE(WaitForState(Manager, TKvaConnectionState::DISCONNECTED));

  std::atomic<bool> Done = false;
  std::string Error;
  // Posts with no body; the handler is still called, with no JSON and a non-empty error text.
  Manager.PostJson("http://127.0.0.1:" + std::to_string(Port) + "/v1/queue", std::nullopt,
                   [&](const nlohmann::json* AJson, const THttpResponse&, const std::string& AErrorText) {
                     EXPECT_EQ(AJson, nullptr);
                     Error = AErrorText;
                     Done = true;
                   });
  ASSERT_TRUE(WaitUntil([&] { return Done.load(); }));
  EXPECT_FALSE(Error.empty());
}

TEST_F(SignalingManagerTest, AResponseAfterTheManagerIsFreedIsDropped) {
  // Answers take 200 ms, so the sign-in and the post are both still in flight when the manager is
  // freed.
  Simulator->SetIdentityDelay(200ms);
  auto Manager = NewManager();
  std::atomic<bool> HandlerCalled = false;
  Manager->SignInWithEmailAndPassword("driver@example.com", "secret");
  Manager->PostJson(Simulator->BaseUrl() + "/v1/token?key=" + ApiKey, nlohmann::json::object(),
                    [&](const nlohmann::json*, const THttpResponse&, const std::string&) { HandlerCalled = true; });
  Manager.reset();
  const size_t EventsAtFree = Events.StatesSeen().size();
  std::this_thread::sleep_for(400ms);
  // The simulator received the post, yet its answer reached no handler and raised no event.
  EXPECT_EQ(Simulator->RequestsTo("/v1/token").size(), 1u) << "the request went out";
  EXPECT_FALSE(HandlerCalled);
  EXPECT_EQ(Events.StatesSeen().size(), EventsAtFree);
}

TEST_F(SignalingManagerTest, TokensThatNeedEscapingStillMakeValidJson) {
  auto Manager = NewManager();
  // A custom token of this form signs in on the simulator.
  Manager->SignInWithCustomToken("custom:driver@example.com");
  ASSERT_TRUE(WaitForState(*Manager, TKvaConnectionState::CONNECTED));

  auto Odd = NewManager();
  // The quotes, backslash and newline must be escaped in the JSON body.
  Odd->SignInWithCustomToken("a \"quoted\\ token\n");
  Odd->ConnectWithRefreshToken("refresh \"with\" quotes\\");
  // Waits for the second manager's refresh request and for both custom sign-ins, the second of
  // which is that manager's.
  ASSERT_TRUE(WaitUntil([&] { return Simulator->RequestsTo("/v1/token").size() == 1 &&
                                     Simulator->RequestsTo("/v1/accounts:signInWithCustomToken").size() == 2; }));
  const auto Custom = nlohmann::json::parse(Simulator->RequestsTo("/v1/accounts:signInWithCustomToken")[1].Body);
  EXPECT_EQ(Custom["token"], "a \"quoted\\ token\n");
  EXPECT_EQ(Custom["returnSecureToken"], true);
  const auto Refresh = nlohmann::json::parse(Simulator->RequestsTo("/v1/token")[0].Body);
  EXPECT_EQ(Refresh["refresh_token"], "refresh \"with\" quotes\\");
}

TEST(TokenRefreshTest, TheMarginBeforeTheEnd) {
  // Lifetime and margin pairs in seconds. Every pair fits half the lifetime rounded down, at most
  // 300 and never below 0: 601 gives 300, 3 gives 1, and −5 gives 0.
  const std::pair<int, int> Cases[] = {{3600, 300}, {601, 300}, {600, 300}, {20, 10}, {3, 1}, {1, 0}, {0, 0}, {-5, 0}};
  for (const auto& [Lifetime, Margin] : Cases) {
    EXPECT_EQ(TokenRefreshMargin(std::chrono::seconds(Lifetime)).count(), Margin) << Lifetime;
  }
}

TEST_F(SignalingManagerTest, AuthorisedPostsUseATokenThatIsNotDue) {
  StartSimulator(2);  // due 1 s after sign-in, gone after 2
  auto Manager = NewManager();
  Manager->SignInWithEmailAndPassword("driver@example.com", "secret");
  ASSERT_TRUE(WaitForState(*Manager, TKvaConnectionState::CONNECTED));
  const std::string First = Manager->GetIdToken();
  // Posts a queue join, waits for the answer, and returns an empty string when JSON came back and
  // the error text otherwise.
  const auto Join = [&] {
    std::atomic<bool> Done = false;
    std::string Error;
    Manager->PostJson(Simulator->BaseUrl() + "/v1/queue", nlohmann::json{{"track", "molvik"}, {"car", "molvik_i8_01"}, {"client", "test"}},
                      [&](const nlohmann::json* AJson, const THttpResponse&, const std::string& AErrorText) {
                        Error = AJson ? "" : "failed: " + AErrorText;
                        Done = true;
                      });
    EXPECT_TRUE(WaitUntil([&] { return Done.load(); }));
    return Error;
  };
  EXPECT_EQ(Join(), "");
  EXPECT_EQ(RefreshRequests(), 0u);

  // The token ran out: posts from three threads at once wait for one refresh, then go with
  // the new token.
  std::this_thread::sleep_for(2100ms);
  std::vector<std::thread> Threads;
  std::vector<std::string> Errors(3);
  // Each thread writes only its own slot of Errors.
  for (size_t I = 0; I < Errors.size(); ++I) Threads.emplace_back([&, I] { Errors[I] = Join(); });
  for (auto& Thread : Threads) Thread.join();
  EXPECT_EQ(Errors, std::vector<std::string>(3));
  EXPECT_EQ(RefreshRequests(), 1u);
  const auto Joins = Simulator->RequestsTo("/v1/queue");
  // Four joins in all: the first one and the three threads' joins, none of them sent twice.
  ASSERT_EQ(Joins.size(), 4u) << "none refused";
  // The last join went out with the refreshed token.
  EXPECT_NE(Joins.back().Header("authorization"), "Bearer " + First);
}

TEST_F(SignalingManagerTest, ARefusedTokenIsRefreshedAndThePostSentOnceMore) {
  auto Manager = NewManager();
  Manager->SignInWithEmailAndPassword("driver@example.com", "secret");
  ASSERT_TRUE(WaitForState(*Manager, TKvaConnectionState::CONNECTED));
  const auto Post = [&] {
    std::atomic<bool> Done = false;
    // Stays -1 until the handler sets the answer's status.
    long Status = -1;
    Manager->PostJson(Simulator->BaseUrl() + "/v1/queue", nlohmann::json{{"track", "molvik"}, {"car", "molvik_i8_01"}, {"client", "test"}},
                      [&](const nlohmann::json*, const THttpResponse& AResponse, const std::string&) {
                        Status = AResponse.StatusCode;
                        Done = true;
                      });
    EXPECT_TRUE(WaitUntil([&] { return Done.load(); }));
    return Status;
  };
  // The service lets tokens run out early, while announcing their full lifetime: the agent
  // holds a token it believes good.
  ASSERT_EQ(Simulator->InjectFault({{"tokensExpireIn", 1}}), "");
  // Forces a refresh so that the manager holds one of those short-lived tokens; the callback's
  // result is ignored.
  Manager->RefreshIdTokenNow([](bool) {});
  ASSERT_TRUE(WaitUntil([&] { return RefreshRequests() == 1; }));
  std::this_thread::sleep_for(1100ms);
  // The stale token is refused, the manager refreshes and sends the post again, and the second
  // answer is 200.
  EXPECT_EQ(Post(), 200);
  EXPECT_EQ(RefreshRequests(), 2u) << "refreshed once";
  EXPECT_EQ(Simulator->RequestsTo("/v1/queue").size(), 2u) << "refused, then sent once more";

  // A refresh that fails: the refusal is the answer, after one more refresh.
  std::this_thread::sleep_for(1100ms);
  Simulator->Identity().RevokeRefreshTokens();
  // Once the refresh fails, the refusal, 401, is passed to the handler and the post is not sent
  // again.
  EXPECT_EQ(Post(), 401);
  EXPECT_EQ(RefreshRequests(), 3u);
  EXPECT_EQ(Simulator->RequestsTo("/v1/queue").size(), 3u);
}

TEST(PostJsonTest, TheBearerHeaderIsSentBeforeAnySignIn) {
  test::TRawHttpServer Raw;
  // Positional fields as in the settings test: three hosts at the raw server, no database, an
  // empty fifth field, then the key.
  TKvaSignalingManager Manager("test-host", {Raw.Url(""), Raw.Url(""), Raw.Url(""), "", "", ApiKey});
  std::atomic<bool> Done = false;
  Manager.PostJson(Raw.Url("/v1/queue"), std::nullopt,
                   [&](const nlohmann::json*, const THttpResponse&, const std::string&) { Done = true; });
  ASSERT_TRUE(WaitUntil([&] { return Done.load(); }));
  // The raw request text shows the header with an empty token after "Bearer ".
  EXPECT_NE(Raw.Request.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << Raw.Request;
  EXPECT_NE(Raw.Request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(Raw.Request.find("\r\nAccept: application/json\r\n"), std::string::npos);
}

TEST(PostJsonTest, BodiesAreSevenBitAndResponsesFollowTheRules) {
  test::TTestHttpServer Server;
  std::mutex Lock;  // the server's thread writes what the test reads
  std::string Received;
  const auto ReceivedBody = [&] {
    std::lock_guard Guard(Lock);
    return Received;
  };
  // Records the body each post brought and answers with a fixed JSON object.
  Server.Server.Post("/echo", [&](const httplib::Request& ARequest, httplib::Response& AResponse) {
    std::lock_guard Guard(Lock);
    Received = ARequest.body;
    AResponse.set_content(R"({"echo":true})", "application/json");
  });
  // Answers with the status taken from the path and the body taken from the body query parameter,
  // so each case below picks both.
  Server.Server.Post(R"(/status/(\d+))", [](const httplib::Request& ARequest, httplib::Response& AResponse) {
    AResponse.status = std::stoi(ARequest.matches[1]);
    AResponse.set_content(ARequest.get_param_value("body"), "application/json");
  });
  Server.Start();
  TKvaSignalingManager Manager("test-host", {Server.Url(""), Server.Url(""), Server.Url(""), "", "", ApiKey});

  const auto Post = [&](const std::string& AUrl, std::optional<nlohmann::json> AJson) {
    std::atomic<bool> Done = false;
    std::optional<nlohmann::json> Json;
    std::string Error;
    Manager.PostJson(AUrl, std::move(AJson),
                     [&](const nlohmann::json* AResponse, const THttpResponse&, const std::string& AErrorText) {
                       if (AResponse) Json = *AResponse;
                       Error = AErrorText;
                       Done = true;
                     });
    EXPECT_TRUE(WaitUntil([&] { return Done.load(); }));
    return std::pair(Json, Error);
  };

  const auto [EchoJson, EchoError] = Post(Server.Url("/echo"), nlohmann::json{{"t", "\xC3\xA4\x01\x7F"}});
  EXPECT_EQ(ReceivedBody(), "{\"t\":\"\\u00e4\\u0001\\u007f\"}");
  EXPECT_EQ(EchoJson, (nlohmann::json{{"echo", true}}));
  EXPECT_EQ(EchoError, "");
  // A post with no JSON at all still sends an empty object.
  Post(Server.Url("/echo"), std::nullopt);
  EXPECT_EQ(ReceivedBody(), "{}");

  struct TCase {
    int Status;
    std::string Body;
    bool Object;
    std::string Error;
  };
  // A 2xx answer must be a JSON object; otherwise the error is "Invalid response: " followed by
  // the body. Any other status yields no JSON, even when the body is an object, and gives the body
  // as the error text, which is empty for an empty body.
  const TCase Cases[] = {
      {200, "[1,2]", false, "Invalid response: [1,2]"},
      {201, "", false, "Invalid response: "},
      {200, "not json", false, "Invalid response: not json"},
      {201, R"({"a":1})", true, ""},
      {403, "", false, ""},
      {400, R"({"error":{"code":400,"message":"INVALID_PASSWORD"}})", false,
       R"({"error":{"code":400,"message":"INVALID_PASSWORD"}})"},
      {500, "boom", false, "boom"},
  };
  for (const TCase& Case : Cases) {
    const auto [Json, Error] =
        Post(Server.Url("/status/" + std::to_string(Case.Status) + "?body=" + httplib::detail::encode_query_param(Case.Body)),
             std::nullopt);
    EXPECT_EQ(Json.has_value(), Case.Object) << Case.Status << " " << Case.Body;
    EXPECT_EQ(Error, Case.Error) << Case.Status << " " << Case.Body;
  }
}

}  // namespace
