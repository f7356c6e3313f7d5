/*
 * Tests the signaling session against a local track simulator: joining the car queue, keep-alives,
 * starting the remote session when a car is assigned, the messages each way, closing, and recovery
 * after a stream is cut. SetUp makes the test thread the main thread, starts the simulator, and
 * signs a manager in before each test. Each test then builds its session on that manager, and the
 * Recorder attached to the session collects its state changes and remote events. Tests advance
 * time by pumping main-thread work until a condition holds. TQueueAsTold replaces the simulator's
 * queue endpoint with canned join answers, so tests can check how the session treats each answer.
 */
#include "Shared/libKVASignalingClient3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "TestHttpServer.h"
#include "TestUtil.h"
#include "platform/Assert.h"
#include "platform/MainThread.h"
#include "sim/TrackSimulator.h"

using namespace kva;
using namespace std::chrono_literals;

namespace {

constexpr const char* ApiKey = "TestWebApiKey0000000000000000000000000x";
constexpr const char* Client = "KVAAgent.exe/v3.0.0.0";

// What a session raises, from whichever thread.
struct TRecorder {
  // Callbacks can arrive on any thread, so every access to States and Events takes this lock.
  std::mutex Lock;
  std::vector<TKvaSignalingSessionState> States;
  std::vector<std::string> Events;

  void Attach(TKvaSignalingSession& ASession) {
    ASession.SetOnSessionStateChanged(TKvaSignalingSession::TNotifyEvent([this](TKvaSignalingSession* ASender) {
      std::lock_guard Guard(Lock);
      States.push_back(ASender->SessionState());
    }));
    ASession.SetOnRemoteDescription(TKvaSignalingSession::TOnRemoteDescription(
        [this](TKvaSignalingSession*, const std::string& AType, const std::string& ASdp) {
          std::lock_guard Guard(Lock);
          Events.push_back(AType + ": " + ASdp);
        }));
    ASession.SetOnIceCandidate(TKvaSignalingSession::TOnIceCandidate(
        [this](TKvaSignalingSession*, const std::string& ACandidate, int32_t AIndex, const std::string& AMid) {
          std::lock_guard Guard(Lock);
          Events.push_back("candidate " + std::to_string(AIndex) + " " + AMid + " " + ACandidate);
        }));
  }
  size_t StateCount() {
    std::lock_guard Guard(Lock);
    return States.size();
  }
  // Returns a copy, so the caller can compare or index the events without holding the lock.
  std::vector<std::string> EventsSeen() {
    std::lock_guard Guard(Lock);
    return Events;
  }
};

// A queue that answers the join as told, and a manager signed in to the simulator that joins it.
struct TQueueAsTold {
  // The manager's settings point at the simulator for everything except one address, which points
  // at this server, so only the join request reaches the canned answer.
  explicit TQueueAsTold(sim::TTrackSimulator& ASimulator) {
    // The handler runs on the server's thread and answers with whatever Answer last stored.
    Server.Server.Post("/v1/queue", [this](const httplib::Request&, httplib::Response& AResponse) {
      std::lock_guard Guard(Lock);
      AResponse.set_content(Told.dump(), "application/json");
    });
    Server.Start();
    const std::string Base = ASimulator.BaseUrl();
    Manager = std::make_unique<TKvaSignalingManager>(
        "test-host", TKvaServiceSettings{Base, Base, Server.Url(""), Base + "/db/", "", ApiKey});
    Manager->SignInWithEmailAndPassword(sim::DemoEmail, sim::DemoPassword);
  }
  bool SignedIn() {
    return test::WaitUntil([&] { return Manager->ConnectionState() == TKvaConnectionState::CONNECTED; });
  }
  void Answer(nlohmann::json AAnswer) {
    std::lock_guard Guard(Lock);
    Told = std::move(AAnswer);
  }

  std::mutex Lock;  // the server's thread reads what the test tells
  nlohmann::json Told;
  test::TTestHttpServer Server;
  // Declared last, so it is destroyed first, before the server it talks to.
  std::unique_ptr<TKvaSignalingManager> Manager;
};

class SignalingSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Sessions may only be constructed on the main thread, so the test thread takes that role
    // before anything else runs.
    MainThread().BindToCurrentThread();
    sim::TTrackSimulatorOptions Options{.ApiKey = ApiKey, .TokenLifetimeSeconds = TokenLifetimeSeconds};
    // One-second keep-alives let a test see several of them within a few seconds of pumping.
    Options.Queue.KeepAliveSeconds = 1;
    Options.Queue.AssignDelay = -1ms;  // the tests assign cars themselves
    Options.StreamKeepAliveSeconds = 1;
    Simulator = std::make_unique<sim::TTrackSimulator>(Options);
    Simulator->Start(0);
    const std::string Base = Simulator->BaseUrl();
    Manager = std::make_unique<TKvaSignalingManager>("test-host",
                                                     TKvaServiceSettings::AllAt(Base, ApiKey));
    Manager->SignInWithEmailAndPassword(sim::DemoEmail, sim::DemoPassword);
    ASSERT_TRUE(test::WaitUntil([&] { return Manager->ConnectionState() == TKvaConnectionState::CONNECTED; }));
  }

  void TearDown() override {
    // Torn down in reverse order of use: the session was built on the manager, and both talk to
    // the simulator.
    Session.reset();
    Manager.reset();
    Simulator.reset();
  }

  bool Pump(const std::function<bool()>& APredicate, std::chrono::milliseconds ATimeout = 5000ms) {
    return test::PumpUntil(APredicate, ATimeout);
  }
  // The predicate never holds, so this always pumps for the whole duration and ignores the result.
  void PumpFor(std::chrono::milliseconds ADuration) { Pump([] { return false; }, ADuration); }

  TKvaSignalingSession& NewSession() {
    Session = std::make_unique<TKvaSignalingSession>(*Manager);
    // The same Recorder is attached to every new session, so tests that build several sessions
    // must clear it themselves.
    Recorder.Attach(*Session);
    return *Session;
  }

  // Joins the queue and waits until the entry is listened to; the entry's id.
  std::string Join() {
    Session->AddClientToQueue("molvik", "molvik_i8_01", Client);
    // Uses EXPECT rather than ASSERT because gtest's ASSERT needs a void function; on a timeout
    // the id comes back empty.
    EXPECT_TRUE(Pump([&] { return Simulator->Queue().EntryIds().size() == 1 && Simulator->OpenStreams() == 1; }));
    const auto Ids = Simulator->Queue().EntryIds();
    return Ids.empty() ? std::string() : Ids.front();
  }

  // Assigns the car and waits for the remote session.
  void Assign(const std::string& AEntryId) {
    ASSERT_TRUE(Simulator->Queue().Assign(AEntryId));
    ASSERT_TRUE(Pump([&] { return Session->SessionState() == TKvaSignalingSessionState::RemoteSession; }));
  }

  // The database location of the assigned session, from the entry's "rsUrl".
  std::string SessionPath() const {
    // The entry's "rsUrl" exists only after a car has been assigned, so this is only valid after
    // Assign.
    const std::string RsUrl = Simulator->Database().Get("/queue/" + Simulator->Queue().EntryIds().front())["rsUrl"];
    const size_t Start = RsUrl.find("/db/") + 3;
    return RsUrl.substr(Start, RsUrl.rfind("/toAgent") - Start);
  }

  int TokenLifetimeSeconds = 3600;
  std::unique_ptr<sim::TTrackSimulator> Simulator;
  std::unique_ptr<TKvaSignalingManager> Manager;
  std::unique_ptr<TKvaSignalingSession> Session;
  TRecorder Recorder;
  test::TLogCapture Log;
};

// Identity tokens that live two seconds, as an hour-long session meets them.
class ShortTokenSessionTest : public SignalingSessionTest {
protected:
  // Set before the base SetUp runs, so the simulator issues two-second tokens from the start.
  ShortTokenSessionTest() { TokenLifetimeSeconds = 2; }
};

TEST_F(SignalingSessionTest, ConstructionOnlyOnTheMainThread) {
  std::string Error;
  // The exception is caught inside the thread, because an exception that escapes a std::thread
  // ends the process.
  std::thread([&] {
    try {
      TKvaSignalingSession Session(*Manager);
    } catch (const TAssertionError& E) {
      Error = E.what();
    }
  }).join();
  EXPECT_EQ(Error, "Must be called from main thread (Shared/libKVASignalingClient3, line 916)");
  EXPECT_EQ(NewSession().GetFullStatus(), "Queued");
  // The session starts in Queued but does not report that state; only later changes are notified.
  EXPECT_EQ(Recorder.StateCount(), 0u) << "no notification for the first state";
}

TEST_F(SignalingSessionTest, JoinListensToTheEntryAndKeepsItAlive) {
  NewSession();
  const std::string Entry = Join();
  const auto Joins = Simulator->RequestsTo("/v1/queue");
  ASSERT_EQ(Joins.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(Joins[0].Body),
            (nlohmann::json{{"track", "molvik"}, {"car", "molvik_i8_01"}, {"client", Client}}));
  EXPECT_EQ(Joins[0].Header("authorization"), "Bearer " + Manager->GetIdToken());
  EXPECT_TRUE(Log.Contains(" AddClientToQueue: track: molvik, car: molvik_i8_01\r\n"));
  EXPECT_TRUE(Log.Contains(" TKvaSignalingManager.AddClientToQueue: Response: {"));
  const auto Listen = Simulator->RequestsTo("/db/queue/" + Entry + ".json");
  ASSERT_EQ(Listen.size(), 1u);
  EXPECT_EQ(Listen[0].Param("auth"), Manager->GetIdToken());

  // A keep-alive ("{}") every second, measured from one to the next.
  PumpFor(2300ms);
  const auto KeepAlives = Simulator->RequestsTo("/v1/queue/" + Entry + "/keepalive");
  EXPECT_EQ(KeepAlives.size(), 2u);
  for (const auto& KeepAlive : KeepAlives) EXPECT_EQ(KeepAlive.Body, "{}");
  EXPECT_EQ(Simulator->Queue().EntryIds().size(), 1u) << "the entry stays while keep-alives come";

  // Destroying the session ends the keep-alives.
  Session.reset();
  PumpFor(1500ms);
  EXPECT_EQ(Simulator->RequestsTo("/v1/queue/" + Entry + "/keepalive").size(), 2u);
  EXPECT_EQ(Simulator->OpenStreams(), 0u);
}

TEST_F(SignalingSessionTest, TheJoinAnswerSetsTheKeepAlivePeriod) {
  // A queue that answers as told, with an entry in the simulator's database.
  TQueueAsTold Queue(*Simulator);
  ASSERT_TRUE(Queue.SignedIn());
  TKvaSignalingManager& QueueManager = *Queue.Manager;
  const auto SetAnswer = [&](nlohmann::json AAnswer) { Queue.Answer(std::move(AAnswer)); };
  const std::string Base = Simulator->BaseUrl();

  const nlohmann::json Urls = {{"queueUrl", Base + "/db/queue/fixed"}, {"queueUpdateUrl", Base + "/v1/queue/x/keepalive"}};
  struct TCase {
    nlohmann::json KeepAliveTime;  // null: left out
    std::optional<std::chrono::seconds> Next;
  };
  // The expected periods, as these cases show: a number or numeric string is taken as seconds, and
  // a missing or non-numeric value falls back to 30 s. A value of 0 turns keep-alives off. Values
  // above 127 are capped at 127 s, and huge negative values floor at 1 s.
  const TCase Cases[] = {{10, 10s}, {nlohmann::json(), 30s}, {"7", 7s}, {"x", 30s}, {0, std::nullopt}, {500, 127s},
                          {1e300, 127s}, {-1e300, 1s}};  // beyond 64 bits: read without overflow
  size_t Answered = 0;
  for (const TCase& Case : Cases) {
    nlohmann::json Next = Urls;
    if (!Case.KeepAliveTime.is_null()) Next["queueKeepAliveTime"] = Case.KeepAliveTime;
    SetAnswer(Next);
    TKvaSignalingSession Session(QueueManager);
    Session.AddClientToQueue("molvik", "molvik_i8_01", Client);
    // Answered counts this loop's responses, so the pump waits for this session's answer rather
    // than an earlier one.
    ++Answered;
    ASSERT_TRUE(Pump([&] { return test::Count(Log.Text(), "AddClientToQueue: Response:") == Answered; }));
    PumpFor(20ms);
    const auto Due = MainThread().TimeToNextDue();
    if (Case.Next) {
      ASSERT_TRUE(Due.has_value()) << Next.dump();
      // The due time is measured shortly after scheduling, so it may be up to half a second under
      // the period but never over it.
      EXPECT_GT(*Due, *Case.Next - 500ms) << Next.dump();
      EXPECT_LE(*Due, *Case.Next) << Next.dump();
    } else {
      EXPECT_FALSE(Due.has_value()) << "0 switches keep-alives off";
    }
    EXPECT_THROW(Session.StartListenQueue(Base + "/db/queue/fixed", "u", 5), std::runtime_error);
  }
  // An answer without both URLs: logged, nothing started.
  SetAnswer({{"queueUrl", Base + "/db/queue/fixed"}});
  {
    TKvaSignalingSession Session(QueueManager);
    Session.AddClientToQueue("molvik", "molvik_i8_01", Client);
    ASSERT_TRUE(Pump([&] { return Log.Contains("Response: {\"queueUrl\""); }));
    EXPECT_TRUE(Pump([&] { return Simulator->OpenStreams() == 0; }));
    PumpFor(100ms);
    EXPECT_EQ(Simulator->OpenStreams(), 0u);
  }
}

TEST_F(SignalingSessionTest, AddressesOutsideTheServicesOwnCloseTheSession) {
  // Another server on this machine, which must hear nothing: not the token, not a candidate.
  std::atomic<int> Stolen = 0;
  test::TTestHttpServer Elsewhere;
  Elsewhere.Server.Post(".*", [&](const httplib::Request&, httplib::Response&) { ++Stolen; });
  Elsewhere.Server.Get(".*", [&](const httplib::Request&, httplib::Response&) { ++Stolen; });
  Elsewhere.Start();
  TQueueAsTold Queue(*Simulator);
  ASSERT_TRUE(Queue.SignedIn());
  TKvaSignalingManager& QueueManager = *Queue.Manager;
  const std::string Base = Simulator->BaseUrl();
  struct TCase {
    const char* Name;
    std::string QueueUrl, UpdateUrl;
  };
  // Each case gives the session an entry or keep-alive address that differs from the service's
  // own, by scheme, by server, or by host.
  const TCase Cases[] = {
      {"the entry on another scheme than the queue's", "https://127.0.0.1:1/db/queue/x", Queue.Server.Url("/k")},
      {"the keep-alive elsewhere", Base + "/db/queue/x", Elsewhere.Url("/v1/queue/x/keepalive")},
      {"the entry on plain http to another machine", "http://192.0.2.1/db/queue/x", Queue.Server.Url("/k")},
  };
  for (const TCase& Case : Cases) {
    Queue.Answer({{"queueUrl", Case.QueueUrl}, {"queueUpdateUrl", Case.UpdateUrl}, {"queueKeepAliveTime", 1}});
    TKvaSignalingSession Session(QueueManager);
    Session.AddClientToQueue("molvik", "molvik_i8_01", Client);
    ASSERT_TRUE(Pump([&] { return Session.SessionState() == TKvaSignalingSessionState::Closed; })) << Case.Name;
    EXPECT_TRUE(Session.CloseReason().starts_with("the service named an address outside its own: ")) << Case.Name;
    // With keepalive time 1, a keep-alive would have gone out by now if the session had started
    // one.
    PumpFor(1200ms);  // a keep-alive would be due
  }
  EXPECT_EQ(Stolen, 0);

  // The queue entry names a post address elsewhere: no remote session, nothing sent there.
  NewSession();
  const std::string Entry = Join();
  // A post address on the other server must close the session instead of starting the remote
  // session.
  Simulator->Database().Put("/queue/" + Entry, {{"rsUrl", Base + "/db/sessions/s/toAgent"},
                                                {"rsPostUrl", Elsewhere.Url("/db/sessions/s/toCar.json")}});
  ASSERT_TRUE(Pump([&] { return Session->SessionState() == TKvaSignalingSessionState::Closed; }));
  EXPECT_EQ(Session->CloseReason(), "the service named an address outside its own: not the service's own: " +
                                        UrlOrigin(Elsewhere.Url(""))->Text());
  // Sent after the close; no request may reach the other server.
  Session->SendIceCandidate("candidate:1 1 UDP 1 127.0.0.1 5000 typ host", 0, "0");
  PumpFor(200ms);
  EXPECT_EQ(Stolen, 0);
}

TEST_F(SignalingSessionTest, WhatTheServiceSendsIsLoggedCutShort) {
  NewSession();
  const std::string Entry = Join();
  const size_t Before = Log.Text().size();
  // A few MiB in one event: the log holds its first 2 KiB and its length.
  Simulator->Database().Put("/queue/" + Entry + "/note", std::string(3 << 20, 'n'));
  ASSERT_TRUE(Pump([&] { return Log.Contains(" bytes)"); }));
  const std::string Text = Log.Text();
  EXPECT_LT(Text.size() - Before, 8u * 1024) << "the log grew by the event's head, not the event";
  EXPECT_NE(Text.find(std::string(2000, 'n')), std::string::npos);
}

TEST_F(SignalingSessionTest, AnAssignedCarStartsTheRemoteSessionOnce) {
  struct TCase {
    std::optional<bool> CreateOffer;
    bool IsOfferer;
  };
  // The cases expect the agent to be the offerer when the queue says createOffer true or says
  // nothing, and not when it says false.
  for (const TCase& Case : {TCase{std::nullopt, true}, TCase{true, true}, TCase{false, false}}) {
    Simulator->Queue().SetCreateOffer(Case.CreateOffer);
    // Cleared each round, so StateCount counts only this session's changes.
    Recorder.States.clear();
    NewSession();
    const std::string Entry = Join();
    Assign(Entry);
    EXPECT_EQ(Session->IsOfferer(), Case.IsOfferer);
    EXPECT_EQ(Session->GetFullStatus(), "RemoteSession");
    // Two streams are open: the queue entry and the remote session.
    ASSERT_TRUE(Pump([&] { return Simulator->OpenStreams() == 2; }));
    EXPECT_TRUE(Log.Contains(" StartRemoteSession: Started to listen " + Simulator->BaseUrl() + "/db/sessions/"));

    // The entry sent again, as a put and as a patch: no second start.
    const nlohmann::json EntryValue = Simulator->Database().Get("/queue/" + Entry);
    Simulator->Database().Put("/queue/" + Entry, EntryValue);
    // Even a patch that names a different post address must not start a second session.
    Simulator->Database().Patch("/queue/" + Entry, {{"rsUrl", EntryValue["rsUrl"]}, {"rsPostUrl", "other"}});
    PumpFor(200ms);
    EXPECT_EQ(Recorder.StateCount(), 1u);
    EXPECT_EQ(Simulator->OpenStreams(), 2u);
    // Reset before the next round replaces Session, so its streams close while the simulator is
    // still running.
    Session.reset();
  }
}

TEST_F(SignalingSessionTest, QueueUpdatesOfSingleMembersOrWithoutBothUrlsAreIgnored) {
  NewSession();
  const std::string Entry = Join();
  // Both a put to one member's own path and a patch carrying only rsUrl must be ignored, because
  // neither gives both addresses.
  Simulator->Database().Put("/queue/" + Entry + "/rsUrl", "https://elsewhere/x");
  Simulator->Database().Patch("/queue/" + Entry, {{"rsUrl", "https://elsewhere/x"}});
  PumpFor(200ms);
  EXPECT_EQ(Session->SessionState(), TKvaSignalingSessionState::Queued);
  EXPECT_TRUE(Log.Contains(" TKvaSignalingSession: DoOnQueueEvent: put, Data: {\"data\":\"https://elsewhere/x\""));
}

TEST_F(SignalingSessionTest, TheCarsMessagesBecomeEventsOnceEach) {
  NewSession();
  Assign(Join());
  Session->SendSdp("offer", "v=0\r\no=agent\r\n");
  const std::string Answer = sim::TScriptedCar::Answer;
  // The scripted car answers the offer with one answer and two candidates, in that order.
  const std::vector<std::string> Expected = {
      "answer: " + Answer, std::string("candidate 0 0 ") + sim::TScriptedCar::Candidates[0],
      std::string("candidate 0 0 ") + sim::TScriptedCar::Candidates[1]};
  ASSERT_TRUE(Pump([&] { return Recorder.EventsSeen().size() == 3; }));
  EXPECT_EQ(Recorder.EventsSeen(), Expected);

  // The whole list sent again, and one message again under its own path: nothing new.
  const std::string ToAgent = SessionPath() + "/toAgent";
  const nlohmann::json List = Simulator->Database().Get(ToAgent);
  Simulator->Database().Put(ToAgent, List);
  // One message is written again under its own key; it must not be raised a second time.
  Simulator->Database().Put(ToAgent + "/" + List.begin().key(), List.begin().value());
  // Messages the agent does not act on are recorded and skipped.
  for (const nlohmann::json& Message : {nlohmann::json{{"type", "close"}}, nlohmann::json{{"type", "answer"}},
                                        nlohmann::json{{"sdp", "no type"}}, nlohmann::json{{"type", "Offer"}, {"sdp", "x"}},
                                        nlohmann::json{{"type", "candidate"}, {"sdpMLineIndex", "zero"}}}) {
    Simulator->Database().Push(ToAgent, Message);
  }
  Simulator->Database().Push(ToAgent, {{"type", "candidate"}, {"candidate", "candidate:9"}});
  ASSERT_TRUE(Pump([&] { return Recorder.EventsSeen().size() == 4; }));
  // Pumps further after the fourth event to show that none of the skipped messages arrives late.
  PumpFor(200ms);
  // The missing sdpMid arrives as an empty string, which leaves two spaces in the recorded text,
  // and the missing index arrives as 0.
  EXPECT_EQ(Recorder.EventsSeen().back(), "candidate 0  candidate:9") << "absent members arrive empty or 0";
  EXPECT_EQ(Recorder.EventsSeen().size(), 4u);
}

TEST_F(SignalingSessionTest, TheCarsOfferArrivesWhenTheCarOffers) {
  Simulator->Queue().SetCreateOffer(false);
  NewSession();
  Assign(Join());
  ASSERT_TRUE(Pump([&] { return Recorder.EventsSeen().size() == 3; }));
  EXPECT_EQ(Recorder.EventsSeen()[0], std::string("offer: ") + sim::TScriptedCar::Offer);
  EXPECT_TRUE(Log.Contains(" WebRTC: ListenRemoteSessionEvent: put, Data: {\"data\":"));
}

TEST_F(SignalingSessionTest, OutgoingMessagesHaveExactlyTheirMembers) {
  NewSession();
  Assign(Join());
  Session->SendSdp("answer", "v=0\r\n");
  // With an empty mid, the stored message has no sdpMid member, as the exact comparison of Sent[1]
  // below shows.
  Session->SendIceCandidate("candidate:1 1 UDP 1 127.0.0.1 5000 typ host", 0, "");
  Session->SendIceCandidate("candidate:2 1 UDP 1 127.0.0.1 5001 typ host", 1, "0");
  Session->SendConnectionState();
  const std::string ToCar = SessionPath() + "/toCar";
  ASSERT_TRUE(Pump([&] { return Simulator->Database().Get(ToCar).size() == 4; }));
  std::vector<nlohmann::json> Sent;
  const nlohmann::json List = Simulator->Database().Get(ToCar);
  // Relies on the database's keys sorting in the order the messages were pushed, so Sent follows
  // the order of sending.
  for (const auto& [Key, Message] : List.items()) Sent.push_back(Message);
  EXPECT_EQ(Sent[0], (nlohmann::json{{"type", "answer"}, {"sdp", "v=0\r\n"}, {"timestamp", 0}}));
  EXPECT_EQ(Sent[1], (nlohmann::json{{"type", "candidate"},
                                     {"candidate", "candidate:1 1 UDP 1 127.0.0.1 5000 typ host"},
                                     {"sdpMLineIndex", 0},
                                     {"timestamp", 0}}));
  EXPECT_EQ(Sent[2]["sdpMid"], "0");
  EXPECT_EQ(Sent[2]["sdpMLineIndex"], 1);
  EXPECT_EQ(Sent[3], (nlohmann::json{{"type", "status"}, {"timestamp", 0}, {"connState", "CONNECTED"}}));
  EXPECT_TRUE(Log.Contains(" SendSdp: answer\r\nv=0\r\n"));
  EXPECT_TRUE(Log.Contains(" SendIceCandidate: 1: 0\r\ncandidate:2 "));
  EXPECT_TRUE(Log.Contains(" SendConnectionStatus: RemoteSession\r\n"));
}

TEST_F(SignalingSessionTest, TheAgentsMessagesArriveInTheOrderSent) {
  NewSession();
  Assign(Join());
  Session->SendSdp("offer", "v=0\r\n");
  std::thread Other([&] {
    // Sent from a second thread after the main thread's offer, so the order has to hold across
    // threads.
    for (int I = 0; I < 10; ++I) Session->SendIceCandidate("candidate:" + std::to_string(I), 0, "0");
  });
  Other.join();
  const std::string ToCar = SessionPath() + "/toCar";
  ASSERT_TRUE(Pump([&] { return Simulator->Database().Get(ToCar).size() == 11; }));
  const nlohmann::json List = Simulator->Database().Get(ToCar);
  std::vector<std::string> Order;
  // Takes the candidate text if there is one, and otherwise the type, so the offer appears as
  // "offer".
  for (const auto& [Key, Message] : List.items()) Order.push_back(Message.value("candidate", Message.value("type", "")));
  EXPECT_EQ(Order, (std::vector<std::string>{"offer", "candidate:0", "candidate:1", "candidate:2", "candidate:3",
                                             "candidate:4", "candidate:5", "candidate:6", "candidate:7", "candidate:8",
                                             "candidate:9"}));
}

TEST_F(SignalingSessionTest, ARejectedJoinIsLoggedAndClosesTheSessionWithTheReason) {
  NewSession();
  // The simulator does not know the track "nowhere", so it rejects the join.
  Session->AddClientToQueue("nowhere", "molvik_i8_01", Client);
  ASSERT_TRUE(Pump([&] { return Session->SessionState() == TKvaSignalingSessionState::Closed; }));
  EXPECT_TRUE(Log.Contains(" TKvaSignalingManager.AddClientToQueue: Error: {\"error\":\"Unknown track\"}\r\n"));
  EXPECT_EQ(Session->CloseReason(), "joining the queue failed: Unknown track");
  EXPECT_EQ(Simulator->OpenStreams(), 0u);

  // Not signed in: no request at all.
  Manager->Disconnect();
  Session->AddClientToQueue("molvik", "molvik_i8_01", Client);
  PumpFor(100ms);
  EXPECT_EQ(Simulator->RequestsTo("/v1/queue").size(), 1u);
}

TEST_F(SignalingSessionTest, EndingASessionBeforeTheQueueAnswersChangesNothing) {
  // The queue answers after 300 ms and the session is destroyed at once; the 600 ms pump lets that
  // late answer arrive.
  Simulator->SetQueueDelay(300ms);
  NewSession();
  Session->AddClientToQueue("molvik", "molvik_i8_01", Client);
  Session.reset();
  PumpFor(600ms);
  EXPECT_EQ(Simulator->RequestsTo("/v1/queue").size(), 1u);
  EXPECT_EQ(Simulator->OpenStreams(), 0u) << "no listener started";
  EXPECT_FALSE(Log.Contains("AddClientToQueue: Response:"));
  EXPECT_FALSE(MainThread().TimeToNextDue().has_value()) << "no keep-alive scheduled";
}

TEST_F(SignalingSessionTest, EndingASessionWhileTheCarIsAssigned) {
  // The queue's handler hands the start to the main thread while the main thread destroys the
  // session: neither waits for the other, and nothing runs for the destroyed session.
  for (int Round = 0; Round < 10; ++Round) {
    NewSession();
    const std::string Entry = Join();
    std::thread Assigner([&] { Simulator->Queue().Assign(Entry); });
    // The delay grows by 300 microseconds each round, up to 2.7 ms, to vary where the assignment
    // lands relative to the destruction.
    std::this_thread::sleep_for(std::chrono::microseconds(Round * 300));
    Session.reset();
    Assigner.join();
    PumpFor(50ms);
    EXPECT_EQ(Recorder.StateCount(), 0u) << "round " << Round;
    EXPECT_TRUE(Pump([&] { return Simulator->OpenStreams() == 0; })) << "round " << Round;
    // Dropped so the next round's Join finds exactly one entry.
    Simulator->Queue().Drop(Entry);
  }
}

TEST_F(SignalingSessionTest, CloseStopsListening) {
  NewSession();
  Assign(Join());
  Session->Close();
  EXPECT_EQ(Session->GetFullStatus(), "Closed");
  // The two states are RemoteSession and then Closed.
  EXPECT_EQ(Recorder.StateCount(), 2u);
  EXPECT_TRUE(Pump([&] { return Simulator->OpenStreams() == 0; }));
  Session->Close();  // once closed, nothing more
  EXPECT_EQ(Recorder.StateCount(), 2u);
}

}  // namespace

namespace {

// The streams of a session that end unasked come back; those that cannot close the session.
class SignallingRecoveryTest : public SignalingSessionTest {
protected:
  // InjectFault is expected to return an empty string when it accepts the fault.
  void Inject(const char* AFault) { ASSERT_EQ(Simulator->InjectFault(nlohmann::json::parse(AFault)), ""); }
  // The session's reconnecting notices, as they came.
  std::vector<bool> WatchReconnecting() {
    Session->SetOnReconnectingChanged(TKvaSignalingSession::TNotifyEvent(
        [this](TKvaSignalingSession* ASender) { Reconnecting.push_back(ASender->Reconnecting()); }));
    // The returned vector is empty; the notices collect in the Reconnecting member.
    return {};
  }
  // Only the main thread touches this vector, through the notify callback.
  std::vector<bool> Reconnecting;  // main thread
};

TEST_F(SignallingRecoveryTest, ACutStreamIsOpenedAgainAndItsWholeStateIsNotActedOnTwice) {
  NewSession();
  WatchReconnecting();
  const std::string Entry = Join();
  Assign(Entry);
  ASSERT_TRUE(Pump([&] { return Simulator->OpenStreams() == 2; }));
  // Cleared so that only requests made after the cut are counted below.
  Simulator->ClearRequests();
  Inject(R"({"streams":"cut"})");
  ASSERT_TRUE(Pump([&] { return Session->Reconnecting(); }));
  // Both streams back after the first wait, with the token that is current.
  ASSERT_TRUE(Pump([&] { return !Reconnecting.empty() && !Reconnecting.back() && Simulator->OpenStreams() == 2; }));
  EXPECT_TRUE(Reconnecting.front());
  const auto Gets = Simulator->RequestsTo("/db/queue/" + Entry + ".json");
  // Exactly one reread of the queue entry, carrying the current token.
  ASSERT_EQ(Gets.size(), 1u);
  EXPECT_EQ(Gets[0].Param("auth"), Manager->GetIdToken());
  EXPECT_EQ(Session->SessionState(), TKvaSignalingSessionState::RemoteSession);
  // The state count stays at one: rereading the entry's whole state must not start the remote
  // session again.
  EXPECT_EQ(Recorder.StateCount(), 1u) << "the remote session started once";
  EXPECT_TRUE(Log.Contains("Reconnecting the queue stream in 500 ms (attempt 1)"));
  EXPECT_TRUE(Log.Contains("The remote session stream is open again"));
}

TEST(StreamRetryTest, TheWaitBeforeEachAttemptDoublesUpToEightSeconds) {
  // The wait starts at 500 ms and doubles with each attempt up to 8000 ms. Attempt 0 is treated
  // like attempt 1.
  const std::pair<int, int> Cases[] = {{1, 500}, {2, 1000}, {3, 2000}, {4, 4000}, {5, 8000}, {6, 8000}, {40, 8000}, {0, 500}};
  for (const auto& [Attempt, Milliseconds] : Cases) EXPECT_EQ(StreamRetryDelay(Attempt).count(), Milliseconds) << Attempt;
}

TEST_F(SignallingRecoveryTest, ASessionWaitsAsTheRetryRuleSays) {
  NewSession();
  Join();
  // One hundred 503 answers make every reconnect fail, so the attempts keep counting up.
  Inject(R"({"endpoint":"database","status":503,"count":100})");
  const auto Start = std::chrono::steady_clock::now();
  Inject(R"({"streams":"cut"})");
  // The first two waits: the rule's, one after the other.
  ASSERT_TRUE(Pump([&] { return Log.Contains("(attempt 3)"); }, 10s));
  // Attempt 3 is logged only after the waits for attempts 1 and 2 have passed, which is 500 + 1000
  // ms.
  EXPECT_GE(std::chrono::steady_clock::now() - Start, StreamRetryDelay(1) + StreamRetryDelay(2));
  EXPECT_TRUE(Log.Contains("in 500 ms (attempt 1)"));
  EXPECT_TRUE(Log.Contains("in 1000 ms (attempt 2)"));
  EXPECT_TRUE(Log.Contains("in 2000 ms (attempt 3)"));
  EXPECT_TRUE(Session->Reconnecting());
  EXPECT_EQ(Session->SessionState(), TKvaSignalingSessionState::Queued);
}

TEST_F(SignallingRecoveryTest, ARevokedTokenIsRefreshedOnceAndDeniedAccessClosesTheSession) {
  NewSession();
  Join();
  Simulator->ClearRequests();
  Inject(R"({"streams":"auth_revoked"})");
  ASSERT_TRUE(Pump([&] { return Log.Contains("stream is open again") && Simulator->OpenStreams() == 1; }));
  EXPECT_EQ(Simulator->RequestsTo("/v1/token").size(), 1u);
  // Apart from one stream request, every request is a keep-alive or a token request, so a revoked
  // token leads to a refresh and then the stream again, without a retry wait.
  EXPECT_EQ(Simulator->RequestsTo("/v1/queue/" + Simulator->Queue().EntryIds().front() + "/keepalive").size() +
                Simulator->RequestsTo("/v1/token").size(),
            Simulator->Requests().size() - 1)
      << "a refresh, then the stream again";
  EXPECT_FALSE(Log.Contains("(attempt ")) << "at once, without a wait";
  PumpFor(200ms);
  EXPECT_FALSE(Session->Reconnecting());

  // After the refresh, a cancelled stream is not retried; it closes the session with the reason
  // below.
  Inject(R"({"streams":"cancel"})");
  ASSERT_TRUE(Pump([&] { return Session->SessionState() == TKvaSignalingSessionState::Closed; }));
  EXPECT_EQ(Session->CloseReason(), "access denied to the queue (the database denied access)");
  // The service notices a stream's end a moment after the agent has let it go.
  EXPECT_TRUE(Pump([&] { return Simulator->OpenStreams() == 0; }));
}

TEST_F(ShortTokenSessionTest, ASessionOutlivesSeveralTokens) {
  // The two-second token from sign-in has expired, so the join must first get a fresh token.
  PumpFor(2100ms);  // the sign-in's token has run out
  NewSession();
  const std::string Entry = Join();
  ASSERT_FALSE(Entry.empty()) << "joined with a fresh token";
  Assign(Entry);
  // Three lifetimes of keep-alives and messages to the car.
  for (int I = 0; I < 6; ++I) {
    Session->SendIceCandidate("candidate:" + std::to_string(I), 0, "0");
    PumpFor(1000ms);
  }
  const std::string ToCar = SessionPath() + "/toCar";
  ASSERT_TRUE(Pump([&] { return Simulator->Database().Get(ToCar).size() == 6; })) << "every message taken";
  // At least five keep-alives are expected, allowing for timing jitter over about six seconds.
  EXPECT_GE(Simulator->RequestsTo("/v1/queue/" + Entry + "/keepalive").size(), 5u);
  EXPECT_EQ(Simulator->Queue().EntryIds(), std::vector<std::string>{Entry}) << "kept alive";
  EXPECT_FALSE(Log.Contains("Auth token is expired")) << Log.Text();
  EXPECT_EQ(Session->SessionState(), TKvaSignalingSessionState::RemoteSession);
}

}  // namespace
