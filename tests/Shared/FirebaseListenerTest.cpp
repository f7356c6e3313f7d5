/*
 * Tests the Firebase listener against a local HTTP server: the URL it streams from, named events
 * reaching a handler on its own thread, a stream's end and the reason given, and the JSON form of
 * the signalling messages. A listener gets a token, a handler through SetOnListenEvent and
 * optionally SetOnEnded, then ListenPath; Reopen starts the same stream again and destruction
 * stops it. Server handlers keep some streams open in loops that the fixture's ServerStop
 * releases. The handlers run on other threads, so tests wait with test::WaitUntil on state kept
 * under a lock.
 */
#include "Shared/libFirebase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "TestHttpServer.h"
#include "TestUtil.h"
#include "platform/Assert.h"

using namespace kva;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

TEST(FirebaseUrlTest, ListenUrls) {
  const std::map<std::string, std::string> Auth = {{"auth", "T"}};
  struct TCase {
    std::string Path, Key;
    std::map<std::string, std::string> Params;
    std::string Url;
  };
  // ListenUrl adds ".json" unless the path already ends with it, joins a key with one slash
  // whether or not the path ends in one, and percent-encodes each value (spaces, slashes, quotes,
  // the dollar sign); an empty value still gives "auth=".
  const TCase Cases[] = {
      {"https://db.example/queue/a/b", "", Auth, "https://db.example/queue/a/b.json?auth=T"},
      {"https://db.example/queue/a/b.json", "", Auth, "https://db.example/queue/a/b.json?auth=T"},
      {"https://db.example/queue/", "k", Auth, "https://db.example/queue/k.json?auth=T"},
      {"https://db.example/queue", "k", Auth, "https://db.example/queue/k.json?auth=T"},
      {"https://db.example/x", "", {{"auth", ""}}, "https://db.example/x.json?auth="},
      {"https://db.example/x", "", {{"auth", "a b/c+=&"}}, "https://db.example/x.json?auth=a%20b%2Fc%2B%3D%26"},
      {"https://db.example/x", "", {{"auth", "T"}, {"orderBy", "\"$key\""}},
       "https://db.example/x.json?auth=T&orderBy=%22%24key%22"},
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(TFirebaseListener::ListenUrl(Case.Path, Case.Key, Case.Params), Case.Url) << Case.Path;
  }
  // Null or empty parameters give no query at all, not a lone "?".
  EXPECT_EQ(EncodeQueryParams(nullptr), "");
  const std::map<std::string, std::string> None;
  EXPECT_EQ(EncodeQueryParams(&None), "");
  // Each resource part gets its own leading slash and is encoded whole, so a slash inside a part
  // becomes %2F; no parts give an empty string.
  EXPECT_EQ(EncodeResourceParams({".json"}), "/.json");
  EXPECT_EQ(EncodeResourceParams({"a b", "c/d"}), "/a%20b/c%2Fd");
  EXPECT_EQ(EncodeResourceParams({}), "");
}

class FirebaseListenerTest : public ::testing::Test {
protected:
  test::TTestHttpServer Server;
  std::atomic<bool> ServerStop = false;
  // Set before the members are destroyed, so the chunked providers looping on it stop and return.
  ~FirebaseListenerTest() override { ServerStop = true; }
};

TEST_F(FirebaseListenerTest, PutAndPatchEventsReachTheHandlerOnItsThread) {
  std::mutex Lock;
  std::string Url;
  // Records the path and token asked for, then answers five events at once and ends the response.
  Server.Server.Get("/db/entry.json", [&](const httplib::Request& ARequest, httplib::Response& AResponse) {
    std::lock_guard Guard(Lock);
    Url = ARequest.path + "?auth=" + ARequest.get_param_value("auth");
    EXPECT_EQ(ARequest.get_header_value("Accept"), "text/event-stream");
    AResponse.set_content(std::string("event: put\ndata: {\"path\":\"/\",\"data\":{\"a\":1}}\n\n") +
                              "event: keep-alive\ndata: null\n\n" + "event:\ndata: nameless\n\n" +
                              "event: patch\ndata: {\"path\":\"/\",\"data\":{\"b\":2}}\n\n" + "event: cancel\ndata: null\n\n",
                          "text/event-stream");
  });
  Server.Start();
  std::vector<std::string> Events;
  std::thread::id Thread;
  {
    TFirebaseListener Listener("tok");
    EXPECT_FALSE(Listener.IsListening());
    Listener.SetOnListenEvent(TFirebaseListenEvent([&](TFirebaseListener*, const std::string& AEvent, const std::string& AData) {
      std::lock_guard Guard(Lock);
      Events.push_back(AEvent + " " + AData);
      Thread = std::this_thread::get_id();
    }));
    Listener.ListenPath(Server.Url("/db/entry"), "");
    EXPECT_TRUE(Listener.IsListening());
    ASSERT_TRUE(test::WaitUntil([&] {
      std::lock_guard Guard(Lock);
      // Three of the five are expected: put, patch and cancel.
      return Events.size() == 3;
    }));
    std::this_thread::sleep_for(50ms);  // the stream has ended: silence, still listening
    EXPECT_TRUE(Listener.IsListening());

    // A listener takes only one ListenPath; the refusal is an assertion whose message names its
    // place in libFirebase.
    try {
      Listener.ListenPath(Server.Url("/db/other"), "");
      ADD_FAILURE() << "a second ListenPath must be refused";
    } catch (const TAssertionError& E) {
      EXPECT_NE(std::string(E.what()).find("Shared/libFirebase, line 421"), std::string::npos) << E.what();
    }
  }
  std::lock_guard Guard(Lock);
  // The constructor's token is sent as auth, and ".json" was added to the path.
  EXPECT_EQ(Url, "/db/entry.json?auth=tok");
  EXPECT_EQ(Events, (std::vector<std::string>{R"(put {"path":"/","data":{"a":1}})", R"(patch {"path":"/","data":{"b":2}})",
                                               "cancel null"}))
      << "keep-alive and nameless events are dropped; the data is not examined";
  // The handler ran on a thread of the listener, not the test's.
  EXPECT_NE(Thread, std::this_thread::get_id());
}

TEST_F(FirebaseListenerTest, DestructionIsPromptWhetherOrNotTheResponseStarted) {
  Server.Server.Get("/forever.json", [&](const httplib::Request&, httplib::Response& AResponse) {
    AResponse.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& ASink) {
      ASink.write("event: put\ndata: {}\n\n", 21);
      while (!ServerStop && ASink.is_writable()) std::this_thread::sleep_for(5ms);
      return false;
    });
  });
  Server.Start();
  int SilentPort;
  const int Silent = test::ListenOnLoopback(SilentPort);  // accepts, never answers

  // One server has sent an event and holds the response open; the other never answers, so
  // destruction is timed both inside a response and while waiting for one.
  for (const std::string& Url : {Server.Url("/forever"), "http://127.0.0.1:" + std::to_string(SilentPort) + "/never"}) {
    std::atomic<int> Events = 0;
    auto Listener = std::make_unique<TFirebaseListener>("");
    Listener->SetOnListenEvent(TFirebaseListenEvent([&](TFirebaseListener*, const std::string&, const std::string&) { ++Events; }));
    Listener->ListenPath(Url, "");
    // Lets the connection, and on the first server the first event, get under way before the timed
    // destruction.
    std::this_thread::sleep_for(200ms);
    const auto Start = Clock::now();
    Listener.reset();
    EXPECT_LT(Clock::now() - Start, 500ms) << Url;
  }
  ::close(Silent);
}

TEST_F(FirebaseListenerTest, AStreamThatEndsUnaskedSaysWhyAndOpensAgain) {
  std::atomic<int> Openings = 0;
  // Builds a handler that counts each request in Openings and sends AEvents once, at offset 0.
  const auto Stream = [&](const std::string& AEvents) {
    return [&, AEvents](const httplib::Request&, httplib::Response& AResponse) {
      ++Openings;
      AResponse.set_chunked_content_provider("text/event-stream", [&, AEvents](size_t AOffset, httplib::DataSink& ASink) {
        if (AOffset == 0) ASink.write(AEvents.data(), AEvents.size());
        // Open until the client goes: an event that ends the stream must end it on our side.
        while (!ServerStop && ASink.is_writable()) std::this_thread::sleep_for(5ms);
        return false;
      });
    };
  };
  // Sends one event and ends the response: a lost stream for the listener.
  Server.Server.Get("/closed.json", [](const httplib::Request&, httplib::Response& AResponse) {
    AResponse.set_content("event: put\ndata: {\"path\":\"/\",\"data\":1}\n\n", "text/event-stream");
  });
  Server.Server.Get("/refused.json", [](const httplib::Request&, httplib::Response& AResponse) {
    AResponse.status = 401;
    AResponse.set_content("{\"error\":\"Auth token is expired\"}", "application/json");
  });
  Server.Server.Get("/failing.json", [](const httplib::Request&, httplib::Response& AResponse) {
    AResponse.status = 503;
    AResponse.set_content("{}", "application/json");
  });
  // These streams stay open after their event, so the listener has to end them itself on
  // auth_revoked and on cancel.
  Server.Server.Get("/revoked.json", Stream("event: auth_revoked\ndata: \"credential is no longer valid\"\n\n"));
  Server.Server.Get("/denied.json", Stream("event: cancel\ndata: \"Permission denied\"\n\n"));
  Server.Server.Get("/forever.json", Stream("event: put\ndata: {\"path\":\"/\",\"data\":1}\n\n"));
  Server.Start();
  struct TCase {
    const char* Path;
    TStreamEnd End;
    const char* Detail;
  };
  // A 401 and auth_revoked both mean the token was refused, a close or a 503 a lost stream, cancel
  // denied access; the detail text is compared exactly.
  const TCase Cases[] = {
      {"/closed", TStreamEnd::Lost, "the database closed the stream"},
      {"/refused", TStreamEnd::TokenRefused, "the database refused the identity token (401)"},
      {"/failing", TStreamEnd::Lost, "the database answered 503"},
      {"/revoked", TStreamEnd::TokenRefused, "the database revoked the identity token"},
      {"/denied", TStreamEnd::AccessDenied, "the database denied access"},
  };
  for (const TCase& Case : Cases) {
    std::mutex Lock;
    std::vector<std::pair<TStreamEnd, std::string>> Ends;
    TFirebaseListener Listener("tok");
    Listener.SetOnListenEvent(TFirebaseListenEvent([](TFirebaseListener*, const std::string&, const std::string&) {}));
    Listener.SetOnEnded(TFirebaseEndEvent([&](TFirebaseListener*, TStreamEnd AEnd, const std::string& ADetail) {
      std::lock_guard Guard(Lock);
      Ends.emplace_back(AEnd, ADetail);
    }));
    const auto EndsSeen = [&] {
      std::lock_guard Guard(Lock);
      return Ends.size();
    };
    Listener.ListenPath(Server.Url(Case.Path), "");
    // ASSERT stops this case if no end comes, before Ends[0] is read.
    ASSERT_TRUE(test::WaitUntil([&] { return EndsSeen() == 1; })) << Case.Path;
    EXPECT_EQ(Ends[0].first, Case.End) << Case.Path;
    EXPECT_EQ(Ends[0].second, Case.Detail) << Case.Path;
    // Opened again, it ends again; one end per opening.
    Listener.Reopen();
    ASSERT_TRUE(test::WaitUntil([&] { return EndsSeen() == 2; })) << Case.Path;
    std::this_thread::sleep_for(50ms);
    // Still two after a pause: each opening raises one end, not more.
    EXPECT_EQ(EndsSeen(), 2u) << Case.Path;
  }

  // Ended by its listener (reopened while open, or destroyed), a stream raises no end.
  std::atomic<int> Ends = 0;
  {
    TFirebaseListener Listener("tok");
    Listener.SetOnEnded(TFirebaseEndEvent([&](TFirebaseListener*, TStreamEnd, const std::string&) { ++Ends; }));
    const int Before = Openings;
    Listener.ListenPath(Server.Url("/forever"), "");
    // Openings is counted on the server, so each wait proves a request really arrived; Before
    // keeps the earlier cases' requests out of the count.
    ASSERT_TRUE(test::WaitUntil([&] { return Openings == Before + 1; }));
    Listener.Reopen();
    ASSERT_TRUE(test::WaitUntil([&] { return Openings == Before + 2; }));
  }
  std::this_thread::sleep_for(50ms);
  // Neither the Reopen of an open stream nor the destruction at the block's end raised an end.
  EXPECT_EQ(Ends, 0);
}

TEST(FirebaseMessageTest, MessagesCarryTheirPropertiesWithoutEmptyStrings) {
  // Each message carries its type and a timestamp of 0 when none was set.
  EXPECT_EQ(TSdp("answer", "v=0").ToJson(), (nlohmann::json{{"type", "answer"}, {"sdp", "v=0"}, {"timestamp", 0}}));
  // An empty sdpMid is left out of the JSON, while an sdpMLineIndex of 0 is kept.
  EXPECT_EQ(TCandidate("candidate:1", 0, "").ToJson(),
            (nlohmann::json{{"type", "candidate"}, {"candidate", "candidate:1"}, {"sdpMLineIndex", 0}, {"timestamp", 0}}));
  EXPECT_EQ(TCandidate("candidate:2", 1, "0").ToJson(), (nlohmann::json{{"type", "candidate"},
                                                                       {"candidate", "candidate:2"},
                                                                       {"sdpMLineIndex", 1},
                                                                       {"sdpMid", "0"},
                                                                       {"timestamp", 0}}));
  TKvaRtcMessageBase Status("status");
  EXPECT_EQ(Status.ToJson(), (nlohmann::json{{"type", "status"}, {"timestamp", 0}}));
  // SetString with index 0 fills the _id property.
  Status.SetString(0, "id-1");
  EXPECT_EQ(Status.ToJson()["_id"], "id-1");

  struct TCase {
    const char* Json;
    bool Read;
    std::string Candidate, Mid;
    int32_t Index;
  };
  // Missing fields read as empty and 0, but a field of the wrong JSON type rejects the whole
  // candidate, and 4294967296 (2^32) is too big for the int32_t index, so it is rejected too.
  const TCase Cases[] = {
      {R"({"type":"candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":1})", true, "c", "0", 1},
      {R"({"type":"candidate"})", true, "", "", 0},
      {R"({"type":"candidate","candidate":"c","sdpMLineIndex":"1"})", false, "", "", 0},
      {R"({"type":"candidate","candidate":7})", false, "", "", 0},
      {R"({"type":"candidate","candidate":"c","sdpMLineIndex":4294967296})", false, "", "", 0},
  };
  for (const TCase& Case : Cases) {
    // FromJson takes ordered_json and gives null for a rejected message.
    const auto Candidate = TCandidate::FromJson(nlohmann::ordered_json::parse(Case.Json));
    ASSERT_EQ(Candidate != nullptr, Case.Read) << Case.Json;
    if (!Candidate) continue;
    EXPECT_EQ(Candidate->candidate(), Case.Candidate);
    EXPECT_EQ(Candidate->sdpMid(), Case.Mid);
    EXPECT_EQ(Candidate->sdpMLineIndex(), Case.Index);
  }
}

}  // namespace
