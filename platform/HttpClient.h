// Asynchronous HTTP(S) requests over libcurl. Every transfer, POSTs and event streams alike,
// is driven by one multi handle on the HTTP layer's own thread, so connections are reused
// (consecutive requests to a host skip the TCP and TLS set-up) without a connection cache
// shared between threads, which libcurl does not support. TLS certificates are always
// verified for https.
//
// Threads: a streamed body's pieces (OnData) are delivered on the HTTP thread, one request's
// pieces in order; a data handler must return promptly and must not wait for a request. The
// completion (OnComplete) runs afterwards on a worker of the pool, never on the caller's stack.
// Cancel and Wait may be called from any thread except inside a data handler.
//
// Limits: a request ends as a network failure after its overall Timeout; a streamed
// response also when no byte (keep-alives included) came for IdleTimeout; a body kept in the
// response may hold at most MaxBodyBytes. A data handler that raises ends its transfer like a
// network failure. A redirect is followed only where a request allows it (MaxRedirects), to
// https on the same origin; any other ends the request with its 3xx answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kva {

using THttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Whether a request to AFrom may follow a redirect to ATo: https, on the same origin.
bool MayFollowRedirect(std::string_view AFrom, std::string_view ATo);

// The outcome of a request: an HTTP status and body, or, when no HTTP response was obtained,
// StatusCode 0 and a non-empty ErrorText.
struct THttpResponse {
  long StatusCode = 0;
  std::string Body;
  std::string ErrorText;
  bool Cancelled = false;
  bool HasResponse() const { return StatusCode != 0; }
};

class THttpRequest : public std::enable_shared_from_this<THttpRequest> {
public:
  using TOnComplete = std::function<void(const THttpResponse& AResponse)>;
  // A piece of the body of a response whose status is below 300, as it arrives.
  using TOnData = std::function<void(std::string_view APiece)>;

  static constexpr std::chrono::milliseconds DefaultTimeout{15000};
  static constexpr size_t DefaultMaxBodyBytes = 16 * 1024 * 1024;

  struct TOptions {
    std::string Method = "GET";
    std::string Url;
    THttpHeaders Headers;
    std::string Body;
    TOnData OnData;  // when set, the body is streamed to it instead of kept in the response
    TOnComplete OnComplete;
    bool ShareConnections = true;  // false: a fresh connection, closed afterwards
    std::chrono::milliseconds Timeout = DefaultTimeout;  // the whole transfer; 0: none
    std::chrono::milliseconds IdleTimeout{0};            // between two received bytes; 0: none
    size_t MaxBodyBytes = DefaultMaxBodyBytes;           // of a body kept in the response
    int MaxRedirects = 0;                                // https, same origin only
  };

  // Hands the request to the HTTP thread.
  static std::shared_ptr<THttpRequest> Start(TOptions AOptions);
  ~THttpRequest();

  // Any thread. The transfer ends promptly; the completion reports Cancelled.
  void Cancel();
  // Waits until the completion has returned.
  void Wait();
  bool Completed() const;

private:
  friend class THttpLoop;
  struct TCurlHandles;
  explicit THttpRequest(TOptions AOptions);
  // A fresh transfer of FOptions.
  void PrepareTransfer();
  // HTTP thread, the transfer removed from the loop: true when its answer is a redirect that
  // may be followed, and the transfer is prepared again for the new address.
  bool PrepareRedirect();
  static size_t WriteBody(char* AData, size_t ASize, size_t ACount, void* ARequest);
  // HTTP thread: the transfer has ended with AResult (a CURLcode).
  void Finish(int AResult, const char* AReason);
  // Runs the completion and wakes the waiters.
  void Complete();

  TOptions FOptions;
  int FRedirectsLeft = 0;
  std::unique_ptr<TCurlHandles> FCurl;  // used by the HTTP thread only once started
  std::atomic<bool> FCancelled{false};
  std::string FAbortReason;  // why the HTTP thread ended the transfer, when it did
  std::chrono::steady_clock::time_point FLastByte;
  THttpResponse FResponse;
  mutable std::mutex FDoneLock;
  std::condition_variable FDoneChanged;
  bool FCompleted = false;
};

}  // namespace kva
