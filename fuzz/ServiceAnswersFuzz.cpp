// What the identity service and the queue answer to POSTs: sign-in and token-refresh answers
// (token JSON, error bodies, "expires_in" in every form) and join answers (queue URLs,
// "queueKeepAliveTime"), each handed over as the HTTP layer hands a response. Each message
// of the input is "<s|r|j><status> <body>": s a sign-in answer, r a refresh answer, j a join
// answer; status 0 stands for no response at all.
#include <charconv>
#include <string>

#include "Shared/libKVASignalingClient3.h"
#include "fuzz/FuzzCommon.h"
#include "fuzz/SignallingProbe.h"
#include "platform/MainThread.h"

using namespace kva;
using kva::fuzz::Check;

namespace {

// The manager of the join answers, signed in once with a token that stays fresh, so that no
// answer fed in starts a refresh on the network.
TKvaSignalingManager* QueueManager;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLog();
  MainThread().BindToCurrentThread();
  QueueManager = new TKvaSignalingManager("fuzz-host", TSignallingProbe::UnreachableService());
  TSignallingProbe::SignInAnswer(*QueueManager, {200, R"({"idToken":"id","refreshToken":"r","expiresIn":"3600"})"});
  Check(QueueManager->ConnectionState() == TKvaConnectionState::CONNECTED);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  TKvaSignalingManager Identity("fuzz-host", TSignallingProbe::UnreachableService());
  // Closed: a join answer is read whole, and the queue entry it names is not listened to.
  TKvaSignalingSession Session(*QueueManager);
  Session.Close();

  for (std::string_view Message : fuzz::Messages(AData, ASize)) {
    if (Message.empty()) continue;
    const char Kind = Message[0];
    const auto [StatusText, Body] = fuzz::FirstWord(Message.substr(1));
    THttpResponse Response;
    std::from_chars(StatusText.data(), StatusText.data() + StatusText.size(), Response.StatusCode);
    if (Response.HasResponse()) {
      Response.Body = Body;
    } else {
      Response.ErrorText = Body;
    }
    if (Kind == 's') {
      TSignallingProbe::SignInAnswer(Identity, Response);
    } else if (Kind == 'r') {
      TSignallingProbe::RefreshAnswer(Identity, Response);
    } else {
      TSignallingProbe::JoinAnswer(Session, Response);
    }
    // An answer settles the state: signed in with a token, or not signed in at all.
    const TKvaConnectionState State = Identity.ConnectionState();
    Check(State == TKvaConnectionState::CONNECTED || State == TKvaConnectionState::DISCONNECTED);
  }
  return 0;
}
