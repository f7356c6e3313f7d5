#include "HttpClient.h"

#include <curl/curl.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "platform/Url.h"
#include "platform/WorkerPool.h"

namespace kva {

namespace {

using TClock = std::chrono::steady_clock;

struct TEasyDeleter {
  void operator()(CURL* AHandle) const { curl_easy_cleanup(AHandle); }
};
struct TSlistDeleter {
  void operator()(curl_slist* AList) const { curl_slist_free_all(AList); }
};

}  // namespace

struct THttpRequest::TCurlHandles {
  std::unique_ptr<CURL, TEasyDeleter> Easy{curl_easy_init()};
  std::unique_ptr<curl_slist, TSlistDeleter> Headers;
  char Error[CURL_ERROR_SIZE] = {};
};

// libcurl's process-wide set-up and the one multi handle that drives every transfer, with its
// thread. Its connection cache belongs to this thread alone.
class THttpLoop {
public:
  static THttpLoop& Instance() {
    static THttpLoop Loop;
    return Loop;
  }

  void Add(std::shared_ptr<THttpRequest> ARequest) {
    {
      std::lock_guard Lock(FLock);
      FIncoming.push_back(std::move(ARequest));
    }
    Wake();
  }
  // Any thread: the loop looks at its transfers again at once.
  void Wake() { curl_multi_wakeup(FMulti); }

private:
  THttpLoop() {
    // The pool takes the completions: made first, it outlives the loop.
    WorkerPool();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    FMulti = curl_multi_init();
    if (!FMulti) throw std::runtime_error("curl_multi_init failed");
    // As browsers do: a burst of requests to one host waits for a free connection rather than
    // opening one each.
    curl_multi_setopt(FMulti, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
    FThread = std::thread([this] { Run(); });
  }

  ~THttpLoop() {
    {
      std::lock_guard Lock(FLock);
      FStopping = true;
    }
    Wake();
    FThread.join();
    // What is still under way at process exit ends as cancelled, its waiters woken.
    for (auto& [Easy, Request] : FActive) {
      curl_multi_remove_handle(FMulti, Easy);
      Request->FCancelled = true;
      Request->Finish(CURLE_ABORTED_BY_CALLBACK, nullptr);
      Request->Complete();
    }
    for (auto& Request : FIncoming) {
      Request->FCancelled = true;
      Request->Finish(CURLE_ABORTED_BY_CALLBACK, nullptr);
      Request->Complete();
    }
    curl_multi_cleanup(FMulti);
    curl_global_cleanup();
  }

  void Run() {
    for (;;) {
      std::vector<std::shared_ptr<THttpRequest>> Incoming;
      {
        std::lock_guard Lock(FLock);
        if (FStopping) return;
        Incoming.swap(FIncoming);
      }
      for (auto& Request : Incoming) {
        CURL* Easy = Request->FCurl->Easy.get();
        Request->FLastByte = TClock::now();
        curl_multi_add_handle(FMulti, Easy);
        FActive.emplace(Easy, std::move(Request));
      }
      int Running = 0;
      curl_multi_perform(FMulti, &Running);
      int Left = 0;
      while (CURLMsg* Message = curl_multi_info_read(FMulti, &Left)) {
        if (Message->msg == CURLMSG_DONE) End(Message->easy_handle, Message->data.result, nullptr);
      }
      const int Timeout = Supervise();
      curl_multi_poll(FMulti, nullptr, 0, Timeout, nullptr);
    }
  }

  // Ends the cancelled transfers and those idle for too long; the time in milliseconds until
  // the next idle deadline (at most a second).
  int Supervise() {
    const TClock::time_point Now = TClock::now();
    TClock::duration Next = std::chrono::seconds(1);
    std::vector<std::pair<CURL*, std::string>> Ending;
    for (const auto& [Easy, Request] : FActive) {
      if (Request->FCancelled) {
        Ending.emplace_back(Easy, std::string());
        continue;
      }
      const auto Idle = Request->FOptions.IdleTimeout;
      if (Idle.count() <= 0) continue;
      const TClock::time_point Deadline = Request->FLastByte + Idle;
      if (Now >= Deadline) {
        Ending.emplace_back(Easy, "No data received for " + std::to_string(Idle.count()) + " ms");
      } else {
        Next = std::min(Next, Deadline - Now);
      }
    }
    for (const auto& [Easy, Reason] : Ending) End(Easy, CURLE_ABORTED_BY_CALLBACK, Reason.empty() ? nullptr : Reason.c_str());
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(Next).count());
  }

  void End(CURL* AEasy, CURLcode AResult, const char* AReason) {
    const auto It = FActive.find(AEasy);
    if (It == FActive.end()) return;
    std::shared_ptr<THttpRequest> Request = std::move(It->second);
    FActive.erase(It);
    // The connection goes back to the cache (or is closed) before the completion runs.
    curl_multi_remove_handle(FMulti, AEasy);
    if (AResult == CURLE_OK && !AReason && Request->PrepareRedirect()) {
      CURL* Easy = Request->FCurl->Easy.get();
      Request->FLastByte = TClock::now();
      curl_multi_add_handle(FMulti, Easy);
      FActive.emplace(Easy, std::move(Request));
      return;
    }
    Request->Finish(AResult, AReason);
    if (!WorkerPool().Queue([Request] { Request->Complete(); })) Request->Complete();
  }

  CURLM* FMulti = nullptr;
  std::mutex FLock;
  std::vector<std::shared_ptr<THttpRequest>> FIncoming;  // handed over, not yet added
  bool FStopping = false;
  std::map<CURL*, std::shared_ptr<THttpRequest>> FActive;  // the HTTP thread's own
  std::thread FThread;
};

bool MayFollowRedirect(std::string_view AFrom, std::string_view ATo) {
  const auto From = UrlOrigin(AFrom), To = UrlOrigin(ATo);
  return To && To->Scheme == "https" && To == From;
}

std::shared_ptr<THttpRequest> THttpRequest::Start(TOptions AOptions) {
  THttpLoop& Loop = THttpLoop::Instance();
  std::shared_ptr<THttpRequest> Request(new THttpRequest(std::move(AOptions)));
  Loop.Add(Request);
  return Request;
}

THttpRequest::THttpRequest(TOptions AOptions) : FOptions(std::move(AOptions)), FRedirectsLeft(FOptions.MaxRedirects) {
  PrepareTransfer();
}

bool THttpRequest::PrepareRedirect() {
  if (FRedirectsLeft <= 0 || FCancelled || !FAbortReason.empty()) return false;
  long Status = 0;
  const char* Location = nullptr;
  CURL* Easy = FCurl->Easy.get();
  curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &Status);
  curl_easy_getinfo(Easy, CURLINFO_REDIRECT_URL, &Location);
  if (Status < 300 || Status > 399 || !Location || !MayFollowRedirect(FOptions.Url, Location)) return false;
  --FRedirectsLeft;
  FOptions.Url = Location;
  FResponse = {};
  PrepareTransfer();
  return true;
}

void THttpRequest::PrepareTransfer() {
  FCurl = std::make_unique<TCurlHandles>();
  CURL* Easy = FCurl->Easy.get();
  curl_easy_setopt(Easy, CURLOPT_URL, FOptions.Url.c_str());
  curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
  // Redirects are this class's to follow (PrepareRedirect), never libcurl's: a POST re-posted
  // to another host would hand it the body and the token.
  curl_easy_setopt(Easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(Easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  if (FOptions.Timeout.count() > 0) curl_easy_setopt(Easy, CURLOPT_TIMEOUT_MS, static_cast<long>(FOptions.Timeout.count()));
  // A connection that died without a word (a sleeping laptop, a NAT that forgot it) is noticed.
  curl_easy_setopt(Easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(Easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(Easy, CURLOPT_TCP_KEEPINTVL, 10L);
  curl_easy_setopt(Easy, CURLOPT_ERRORBUFFER, FCurl->Error);
  curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, &THttpRequest::WriteBody);
  curl_easy_setopt(Easy, CURLOPT_WRITEDATA, this);
  // Header bytes count for the idle watchdog as body bytes do.
  curl_easy_setopt(Easy, CURLOPT_HEADERFUNCTION, +[](char*, size_t ASize, size_t ACount, void* ARequest) {
    static_cast<THttpRequest*>(ARequest)->FLastByte = TClock::now();
    return ASize * ACount;
  });
  curl_easy_setopt(Easy, CURLOPT_HEADERDATA, this);
  if (!FOptions.ShareConnections) {
    curl_easy_setopt(Easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(Easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (FOptions.Method == "POST") {
    curl_easy_setopt(Easy, CURLOPT_POST, 1L);
    curl_easy_setopt(Easy, CURLOPT_POSTFIELDS, FOptions.Body.data());
    curl_easy_setopt(Easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FOptions.Body.size()));
  } else if (FOptions.Method != "GET") {
    curl_easy_setopt(Easy, CURLOPT_CUSTOMREQUEST, FOptions.Method.c_str());
  }
  curl_slist* Headers = nullptr;
  // libcurl would otherwise add "Expect: 100-continue" to larger POSTs and wait for it.
  Headers = curl_slist_append(Headers, "Expect:");
  for (const auto& [Name, Value] : FOptions.Headers) Headers = curl_slist_append(Headers, (Name + ": " + Value).c_str());
  FCurl->Headers.reset(Headers);
  curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, Headers);
}

THttpRequest::~THttpRequest() = default;

size_t THttpRequest::WriteBody(char* AData, size_t ASize, size_t ACount, void* ARequest) {
  auto* Request = static_cast<THttpRequest*>(ARequest);
  if (Request->FCancelled) return 0;  // ends the transfer at once
  Request->FLastByte = TClock::now();
  const size_t Size = ASize * ACount;
  long Status = 0;
  curl_easy_getinfo(Request->FCurl->Easy.get(), CURLINFO_RESPONSE_CODE, &Status);
  if (Request->FOptions.OnData && Status < 300) {
    // Nothing may unwind through libcurl: a failing handler ends the transfer.
    try {
      Request->FOptions.OnData(std::string_view(AData, Size));
    } catch (const std::exception& E) {
      Request->FAbortReason = std::string("Data handler failed: ") + E.what();
      return 0;
    } catch (...) {
      Request->FAbortReason = "Data handler failed";
      return 0;
    }
    return Size;
  }
  if (Request->FResponse.Body.size() + Size > Request->FOptions.MaxBodyBytes) {
    Request->FAbortReason = "Response body larger than " + std::to_string(Request->FOptions.MaxBodyBytes) + " bytes";
    return 0;
  }
  Request->FResponse.Body.append(AData, Size);
  return Size;
}

void THttpRequest::Finish(int AResult, const char* AReason) {
  if (AReason) FAbortReason = AReason;
  FResponse.StatusCode = 0;
  if (FCancelled) {
    FResponse.Cancelled = true;
    FResponse.ErrorText = "Request cancelled";
  } else if (!FAbortReason.empty()) {
    FResponse.ErrorText = FAbortReason;
  } else if (AResult == CURLE_OK) {
    curl_easy_getinfo(FCurl->Easy.get(), CURLINFO_RESPONSE_CODE, &FResponse.StatusCode);
  } else {
    FResponse.ErrorText = curl_easy_strerror(static_cast<CURLcode>(AResult));
    if (FCurl->Error[0] != '\0') FResponse.ErrorText += std::string(": ") + FCurl->Error;
  }
  FCurl.reset();
}

void THttpRequest::Complete() {
  // Whatever the completion does, waiters learn that the request is over; an error it raises
  // goes on to the worker pool, which reports it.
  struct TMarkCompleted {
    THttpRequest& Self;
    ~TMarkCompleted() {
      Self.FOptions = {};  // release what the callbacks captured
      {
        std::lock_guard Lock(Self.FDoneLock);
        Self.FCompleted = true;
      }
      Self.FDoneChanged.notify_all();
    }
  } MarkCompleted{*this};
  if (FOptions.OnComplete) FOptions.OnComplete(FResponse);
}

void THttpRequest::Cancel() {
  FCancelled = true;
  THttpLoop::Instance().Wake();
}

void THttpRequest::Wait() {
  std::unique_lock Lock(FDoneLock);
  FDoneChanged.wait(Lock, [this] { return FCompleted; });
}

bool THttpRequest::Completed() const {
  std::lock_guard Lock(FDoneLock);
  return FCompleted;
}

}  // namespace kva
