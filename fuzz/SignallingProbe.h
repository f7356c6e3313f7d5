// Reaches the signalling client's handlers as the HTTP layer and the database listeners do,
// so that answers and events can be fed in without a network.
#pragma once

#include <string>

#include "Shared/libKVASignalingClient3.h"

namespace kva {

struct TSignallingProbe {
  // Settings whose every service refuses at once: nothing fed in reaches a network.
  static TKvaServiceSettings UnreachableService() {
    const std::string Refused = "http://127.0.0.1:9";
    return TKvaServiceSettings::AllAt(Refused, "key");
  }

  static void SignInAnswer(TKvaSignalingManager& AManager, const THttpResponse& AResponse) {
    DeliverJsonResponse(AResponse, [&](const nlohmann::json* AJson, const THttpResponse&, const std::string& AError) {
      AManager.HandleSignInResponse(AJson, AError, AManager.SignOuts());
    });
  }
  static void RefreshAnswer(TKvaSignalingManager& AManager, const THttpResponse& AResponse) {
    DeliverJsonResponse(AResponse, [&](const nlohmann::json* AJson, const THttpResponse&, const std::string& AError) {
      AManager.HandleRefreshResponse(AJson, AError, AManager.SignOuts());
    });
  }
  static void JoinAnswer(TKvaSignalingSession& ASession, const THttpResponse& AResponse) {
    DeliverJsonResponse(AResponse, [&](const nlohmann::json* AJson, const THttpResponse&, const std::string& AError) {
      ASession.DoOnJoinAnswer(AJson, AError);
    });
  }
  static void QueueEvent(TKvaSignalingSession& ASession, const std::string& AEvent, const std::string& AData) {
    ASession.DoOnQueueEvent(nullptr, AEvent, AData);
  }
  static void RemoteSessionEvent(TKvaSignalingSession& ASession, const std::string& AEvent, const std::string& AData) {
    ASession.DoOnListenRemoteSessionEvent(nullptr, AEvent, AData);
  }
};

}  // namespace kva
