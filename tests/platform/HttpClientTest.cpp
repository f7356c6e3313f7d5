/*
 * Exercises the asynchronous HTTP client against local test servers. Each request is started from
 * options (method, URL, headers, body, and optional data and completion callbacks), runs on a
 * worker thread, and reports a THttpResponse to its completion handler before Wait returns. The
 * fixture owns a parsing server whose handlers record what they saw under a shared lock. A raw
 * server shows the bytes on the wire, and a silent socket stands in for a peer that does not
 * answer. Cases cover headers, streaming, cancellation, connection reuse, concurrency, limits, and
 * redirects to another origin, which are returned instead of followed.
 */
#include "platform/HttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

#include "TestHttpServer.h"
#include "TestUtil.h"

using namespace kva;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A socket that accepts connections and never answers.
class TSilentServer {
public:
  // Port is declared before FSocket, so it is already zero when ListenOnLoopback receives it, and
  // the test reads the listening port from it afterwards.
  TSilentServer() : FSocket(test::ListenOnLoopback(Port)) {}
  // Closing the socket frees the port again, and the no-response test relies on that.
  ~TSilentServer() { ::close(FSocket); }
  int Port = 0;

private:
  const int FSocket;
};

struct TResult {
  // Atomic because the handler sets it on the client's worker while the test polls or reads it;
  // Response and Thread are written before it.
  std::atomic<bool> Done = false;
  THttpResponse Response;
  std::thread::id Thread;
  // The callback captures this, so the TResult must outlive the request; each test waits for
  // completion before its TResult goes out of scope.
  auto Handler() {
    return [this](const THttpResponse& AResponse) {
      Response = AResponse;
      Thread = std::this_thread::get_id();
      Done = true;
    };
  }
};

class HttpClientTest : public ::testing::Test {
protected:
  // The server's handlers run on its threads, which may outlive a test's locals: what they
  // share with the test lives here, and the server stops before it goes.
  std::mutex Lock;
  // Lets streaming handlers that loop until the client leaves also stop at teardown.
  std::atomic<bool> ServerStop = false;
  test::TTestHttpServer Server;

  // ServerStop is set before Stop so that handlers waiting in their loops return and the server's
  // threads can finish.
  void TearDown() override {
    ServerStop = true;
    Server.Stop();
  }
};

TEST_F(HttpClientTest, PostSendsHeadersAndBodyAndCompletesOnAWorker) {
  std::string SeenBody, SeenAuthorization, SeenContentType;
  Server.Server.Post("/echo", [&](const httplib::Request& ARequest, httplib::Response& AResponse) {
    std::lock_guard Guard(Lock);
    SeenBody = ARequest.body;
    SeenAuthorization = ARequest.get_header_value("Authorization");
    SeenContentType = ARequest.get_header_value("Content-Type");
    AResponse.status = 201;
    AResponse.set_content(R"({"ok":true})", "application/json");
  });
  Server.Start();
  TResult Result;
  // Start returns a shared handle to the request; Wait blocks until the completion handler has
  // run, which is why Done is asserted right after it.
  THttpRequest::Start({"POST", Server.Url("/echo"), {{"Authorization", "Bearer "}, {"Content-Type", "application/json"}},
                       R"({"a":1})", nullptr, Result.Handler()})
      ->Wait();
  ASSERT_TRUE(Result.Done);
  EXPECT_EQ(Result.Response.StatusCode, 201);
  EXPECT_EQ(Result.Response.Body, R"({"ok":true})");
  EXPECT_TRUE(Result.Response.ErrorText.empty());
  EXPECT_NE(Result.Thread, std::this_thread::get_id());
  std::lock_guard Guard(Lock);
  EXPECT_EQ(SeenBody, R"({"a":1})");
  EXPECT_EQ(SeenAuthorization, "Bearer") << "the parsing server trims the value";
  EXPECT_EQ(SeenContentType, "application/json");

  // On the wire the value goes out exactly as given, its trailing blank included.
  test::TRawHttpServer Raw;
  // With no completion handler the request still runs, and the raw server keeps the request bytes
  // exactly as they were sent.
  THttpRequest::Start({"POST", Raw.Url("/raw"), {{"Authorization", "Bearer "}}, "{}", nullptr, nullptr})->Wait();
  EXPECT_NE(Raw.Request.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << Raw.Request;
  // No Expect header is sent, so the body does not wait for a 100 Continue.
  EXPECT_EQ(Raw.Request.find("Expect:"), std::string::npos);
}

TEST_F(HttpClientTest, NoResponseGivesAnErrorTextAndNoStatus) {
  int Port;
  {
    TSilentServer Gone;  // a port that was free a moment ago; nothing listens on it now
    Port = Gone.Port;
  }
  TResult Result;
  // A refused connection still completes through the handler and does not throw.
  THttpRequest::Start({"POST", "http://127.0.0.1:" + std::to_string(Port) + "/x", {}, "{}", nullptr, Result.Handler()})
      ->Wait();
  EXPECT_EQ(Result.Response.StatusCode, 0);
  EXPECT_FALSE(Result.Response.HasResponse());
  EXPECT_FALSE(Result.Response.ErrorText.empty());
  EXPECT_FALSE(Result.Response.Cancelled);
}

TEST_F(HttpClientTest, AStreamedBodyArrivesInPiecesAndErrorBodiesAreKept) {
  Server.Server.Get("/stream", [](const httplib::Request&, httplib::Response& AResponse) {
    // Pieces are written 20 ms apart and each ends in a newline, so the joined text checks both
    // their order and that all of them arrived.
    AResponse.set_chunked_content_provider("text/event-stream", [](size_t AOffset, httplib::DataSink& ASink) {
      for (int I = 0; I < 3; ++I) {
        const std::string Piece = "piece " + std::to_string(I) + "\n";
        ASink.write(Piece.data(), Piece.size());
        std::this_thread::sleep_for(20ms);
      }
      ASink.done();
      return true;
    });
  });
  Server.Server.Get("/missing", [](const httplib::Request&, httplib::Response& AResponse) {
    AResponse.status = 404;
    AResponse.set_content("not here", "text/plain");
  });
  Server.Start();

  std::string Streamed;
  TResult Result;
  THttpRequest::Start({"GET", Server.Url("/stream"), {{"Accept", "text/event-stream"}}, "",
                       [&](std::string_view APiece) { Streamed += APiece; }, Result.Handler()})
      ->Wait();
  EXPECT_EQ(Streamed, "piece 0\npiece 1\npiece 2\n");
  EXPECT_EQ(Result.Response.StatusCode, 200);
  EXPECT_EQ(Result.Response.Body, "") << "a streamed body is not kept";

  std::string NotStreamed;
  TResult Missing;
  // OnData is given here too, yet the 404 body goes into Body.
  THttpRequest::Start({"GET", Server.Url("/missing"), {}, "", [&](std::string_view APiece) { NotStreamed += APiece; },
                       Missing.Handler()})
      ->Wait();
  EXPECT_EQ(NotStreamed, "") << "only a response below 300 is streamed";
  EXPECT_EQ(Missing.Response.StatusCode, 404);
  EXPECT_EQ(Missing.Response.Body, "not here");
}

TEST_F(HttpClientTest, CancelEndsABlockedTransferPromptly) {
  Server.Server.Get("/forever", [&](const httplib::Request&, httplib::Response& AResponse) {
    AResponse.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& ASink) {
      // 30 is the length of this literal; this single write makes the client's OnData fire, which
      // shows that streaming has begun.
      ASink.write("event: keep-alive\ndata: null\n\n", 30);
      while (!ServerStop && ASink.is_writable()) std::this_thread::sleep_for(10ms);
      // Returning false ends the response once the client has left or the test is tearing down.
      return false;
    });
  });
  Server.Start();
  TSilentServer Silent;

  struct TCase {
    const char* Name;
    std::string Url;
  };
  const TCase Cases[] = {
      {"response streaming", Server.Url("/forever")},
      {"response not started", "http://127.0.0.1:" + std::to_string(Silent.Port) + "/never"},
  };
  for (const TCase& Case : Cases) {
    std::atomic<bool> Received = false;
    TResult Result;
    auto Request = THttpRequest::Start(
        {"GET", Case.Url, {}, "", [&](std::string_view) { Received = true; }, Result.Handler()});
    // The transfer is under way: streaming, or connected and waiting for an answer.
    if (Case.Url == Server.Url("/forever")) {
      // Only the streaming case can show that it has begun, by its first piece arriving.
      ASSERT_TRUE(test::WaitUntil([&] { return Received.load(); })) << Case.Name;
    }
    // The short sleep lets the silent case connect and send before it is cancelled; the request
    // must still be pending at that point.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(Request->Completed()) << Case.Name;
    const auto CancelledAt = Clock::now();
    Request->Cancel();
    Request->Wait();
    // Cancel must interrupt a blocked read instead of waiting for a timeout or for the server.
    EXPECT_LT(Clock::now() - CancelledAt, 500ms) << Case.Name;
    EXPECT_TRUE(Result.Response.Cancelled) << Case.Name;
    EXPECT_FALSE(Result.Response.ErrorText.empty()) << Case.Name;
  }
}

TEST_F(HttpClientTest, ConsecutiveRequestsReuseTheConnectionUnlessTheyShareNone) {
  std::vector<int> RemotePorts;
  Server.Server.Post("/keep-alive", [&](const httplib::Request& ARequest, httplib::Response& AResponse) {
    std::lock_guard Guard(Lock);
    // Each distinct client port seen by the server is a separate TCP connection.
    RemotePorts.push_back(ARequest.remote_port);
    AResponse.set_content("{}", "application/json");
  });
  Server.Start();
  for (const bool Share : {true, false}) {
    {
      std::lock_guard Guard(Lock);
      RemotePorts.clear();
    }
    for (int I = 0; I < 5; ++I) {
      THttpRequest::TOptions Options{"POST", Server.Url("/keep-alive"), {}, "{}", nullptr, nullptr};
      Options.ShareConnections = Share;
      // Each request is awaited before the next one starts, so a shared connection is idle and can
      // be reused.
      THttpRequest::Start(std::move(Options))->Wait();
    }
    std::lock_guard Guard(Lock);
    const std::set<int> Connections(RemotePorts.begin(), RemotePorts.end());
    // Five requests in a row give one connection when shared and five when not, counted by
    // distinct remote ports.
    EXPECT_EQ(Connections.size(), Share ? 1u : 5u) << (Share ? "shared" : "not shared");
  }
}

TEST_F(HttpClientTest, ManyThreadsPostingWhileTwoStreamsFlowLoseAndMixNothing) {
  Server.Server.Post("/echo", [](const httplib::Request& ARequest, httplib::Response& AResponse) {
    AResponse.set_content(ARequest.body, "application/json");
  });
  // The number in the path, the first regex capture, sets how many lines the stream sends.
  Server.Server.Get(R"(/count/(\d+))", [](const httplib::Request& ARequest, httplib::Response& AResponse) {
    const int Count = std::stoi(ARequest.matches[1]);
    AResponse.set_chunked_content_provider("text/event-stream", [Count](size_t, httplib::DataSink& ASink) {
      for (int I = 0; I < Count; ++I) {
        const std::string Line = std::to_string(I) + "\n";
        ASink.write(Line.data(), Line.size());
        // A 1 ms pause every 50 lines spreads the 2000 lines over at least 40 ms, so the POSTs run
        // while the streams flow.
        if (I % 50 == 0) std::this_thread::sleep_for(1ms);
      }
      ASink.done();
      return true;
    });
  });
  Server.Start();

  constexpr int StreamLines = 2000;
  std::string Expected;
  for (int I = 0; I < StreamLines; ++I) Expected += std::to_string(I) + "\n";
  std::string Streams[2];
  std::shared_ptr<THttpRequest> StreamRequests[2];
  for (int S = 0; S < 2; ++S) {
    THttpRequest::TOptions Options{"GET", Server.Url("/count/" + std::to_string(StreamLines))};
    Options.OnData = [&Text = Streams[S]](std::string_view APiece) { Text += APiece; };
    Options.Timeout = 0ms;
    StreamRequests[S] = THttpRequest::Start(std::move(Options));
  }

  constexpr int Threads = 4, PostsPerThread = 50;
  std::atomic<int> Matched = 0, Completed = 0;
  std::vector<std::thread> Posters;
  for (int T = 0; T < Threads; ++T) {
    // Four threads each start 50 POSTs without waiting, then wait for all of them, so up to 200
    // requests overlap.
    Posters.emplace_back([&, T] {
      std::vector<std::shared_ptr<THttpRequest>> Requests;
      for (int P = 0; P < PostsPerThread; ++P) {
        // Each body is unique to its thread and post, so an echo delivered to the wrong request is
        // caught.
        const std::string Body = R"({"thread":)" + std::to_string(T) + R"(,"post":)" + std::to_string(P) + "}";
        Requests.push_back(THttpRequest::Start({"POST", Server.Url("/echo"), {}, Body, nullptr,
                                                [&, Body](const THttpResponse& AResponse) {
                                                  // Adds 1 only when the status is 200 and the echo is
                                                  // this request's own body.
                                                  Matched += AResponse.StatusCode == 200 && AResponse.Body == Body;
                                                  ++Completed;
                                                }}));
      }
      for (const auto& Request : Requests) Request->Wait();
    });
  }
  for (std::thread& Poster : Posters) Poster.join();
  // The streams are awaited after the posters so that the POSTs overlap them.
  for (const auto& Request : StreamRequests) Request->Wait();
  EXPECT_EQ(Completed, Threads * PostsPerThread);
  EXPECT_EQ(Matched, Threads * PostsPerThread) << "every POST got its own body back";
  EXPECT_EQ(Streams[0], Expected);
  EXPECT_EQ(Streams[1], Expected);
}

TEST_F(HttpClientTest, TransfersThatCannotFinishEndAsNetworkFailures) {
  Server.Server.Get("/one-then-silence", [this](const httplib::Request&, httplib::Response& AResponse) {
    AResponse.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& ASink) {
      // 11 is the length of this literal; after it the server sends nothing and only checks
      // whether the client has left.
      ASink.write("event: put\n", 11);
      while (!ServerStop && ASink.is_writable()) std::this_thread::sleep_for(10ms);
      return false;
    });
  });
  Server.Server.Get("/forever", [this](const httplib::Request&, httplib::Response& AResponse) {
    // Writes an event every 5 ms until a write fails, which keeps OnData busy.
    AResponse.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& ASink) {
      while (!ServerStop && ASink.write("data: x\n\n", 9)) std::this_thread::sleep_for(5ms);
      return false;
    });
  });
  Server.Server.Get("/large", [](const httplib::Request&, httplib::Response& AResponse) {
    AResponse.set_content(std::string(5000, 'x'), "text/plain");
  });
  Server.Start();
  TSilentServer Silent;
  const std::string SilentUrl = "http://127.0.0.1:" + std::to_string(Silent.Port) + "/never";

  struct TCase {
    const char* Name;
    THttpRequest::TOptions Options;
    // A fragment that the response's ErrorText must contain; the 300 ms and 1000 bytes in it match
    // the limits set on the options below.
    std::string ErrorPart;
  };
  // An OnData that throws; the client must turn this into a failed response whose text includes
  // the exception's message.
  const auto Throwing = [](std::string_view) { throw std::runtime_error("handler broke"); };
  TCase Cases[] = {
      {"a POST that is never answered", {"POST", SilentUrl, {}, "{}"}, "Timeout"},
      {"a stream that falls silent", {"GET", Server.Url("/one-then-silence")}, "No data received for 300 ms"},
      {"a data handler that raises", {"GET", Server.Url("/forever"), {}, "", Throwing}, "Data handler failed: handler broke"},
      {"a body over its limit", {"GET", Server.Url("/large")}, "Response body larger than 1000 bytes"},
  };
  // These fields are not among the six given in order, so they are set here.
  Cases[0].Options.Timeout = 300ms;
  Cases[1].Options.OnData = [](std::string_view) {};
  Cases[1].Options.Timeout = 0ms;
  // With Timeout 0 and IdleTimeout 300 ms, the stream ends after 300 ms without data, and the
  // error names that span.
  Cases[1].Options.IdleTimeout = 300ms;
  // The 5000-byte body exceeds this 1000-byte cap.
  Cases[3].Options.MaxBodyBytes = 1000;
  for (TCase& Case : Cases) {
    TResult Result;
    Case.Options.OnComplete = Result.Handler();
    const auto StartedAt = Clock::now();
    THttpRequest::Start(std::move(Case.Options))->Wait();
    // Each failure must arrive well within 3 s, since the limits are 300 ms or fail at once.
    EXPECT_LT(Clock::now() - StartedAt, 3s) << Case.Name;
    EXPECT_EQ(Result.Response.StatusCode, 0) << Case.Name;
    EXPECT_FALSE(Result.Response.Cancelled) << Case.Name;
    EXPECT_NE(Result.Response.ErrorText.find(Case.ErrorPart), std::string::npos) << Case.Name << ": "
                                                                                  << Result.Response.ErrorText;
  }
}

// A redirect is followed only from https to https on the same host and port. An explicit 443
// counts as the default, while plain http, another host, another port and a relative target are
// refused.
TEST(RedirectTest, OnlyToHttpsOnTheSameOrigin) {
  struct TCase {
    const char* From;
    const char* To;
    bool Follow;
  };
  const TCase Cases[] = {
      {"https://db.example.com/a.json", "https://db.example.com/b.json?ns=x", true},
      {"https://db.example.com/a", "https://db.example.com:443/b", true},
      {"https://db.example.com/a", "https://other.example.com/a", false},
      {"https://db.example.com/a", "https://db.example.com:8443/a", false},
      {"https://db.example.com/a", "http://db.example.com/a", false},
      {"http://127.0.0.1:8787/a", "http://127.0.0.1:8787/b", false},
      {"https://db.example.com/a", "/relative", false},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(MayFollowRedirect(Case.From, Case.To), Case.Follow) << Case.From << " -> " << Case.To;
}

TEST_F(HttpClientTest, RedirectsElsewhereAreNotFollowed) {
  std::atomic<int> Heard = 0;
  test::TTestHttpServer Elsewhere;
  // Counts any request that reaches the second server, by either method.
  Elsewhere.Server.Post(".*", [&](const httplib::Request&, httplib::Response&) { ++Heard; });
  Elsewhere.Server.Get(".*", [&](const httplib::Request&, httplib::Response&) { ++Heard; });
  Elsewhere.Start();
  const std::string Target = Elsewhere.Url("/steal");
  Server.Server.Post("/login", [&](const httplib::Request&, httplib::Response& AResponse) {
    // A 307 keeps the method and body, so following it would re-send the credentials; the client
    // must return it as the response.
    AResponse.set_redirect(Target, 307);
  });
  Server.Server.Get("/stream", [&](const httplib::Request&, httplib::Response& AResponse) {
    AResponse.set_redirect(Target, 302);
  });
  Server.Start();
  for (const bool Stream : {false, true}) {
    TResult Result;
    THttpRequest::TOptions Options;
    Options.Method = Stream ? "GET" : "POST";
    Options.Url = Server.Url(Stream ? "/stream" : "/login");
    Options.Body = R"({"email":"e","password":"p"})";
    if (Stream) {
      Options.OnData = [](std::string_view) {};
      // Even with redirects allowed, one that leads to another origin is not followed.
      Options.MaxRedirects = 3;
    }
    Options.OnComplete = Result.Handler();
    // The returned handle is not kept, so completion is detected by polling Done instead of
    // calling Wait.
    THttpRequest::Start(std::move(Options));
    ASSERT_TRUE(test::WaitUntil([&] { return Result.Done.load(); }));
    EXPECT_EQ(Result.Response.StatusCode, Stream ? 302 : 307) << "the redirect is the answer";
  }
  EXPECT_EQ(Heard, 0) << "nothing re-posted or fetched elsewhere";
}

}  // namespace
