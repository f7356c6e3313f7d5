// Where the service lives: the hosts of the identity service, the secure-token service and
// the queue API, the realtime database's root, the STUN server and the web API key. Each comes
// from the build's default, replaced by the configuration file's value, replaced by the
// environment variable of the same name. The identity hosts default to the identity
// provider's public HTTPS hosts; the service's own hosts and key have no default in a build
// that does not set them, so that an installed agent never sends a token to a port that any
// local user could have bound. Also how long the agent waits for the service: a POST's whole
// round trip, the silence of an event stream before it counts as lost, and how long a lost
// stream is tried again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kva {

struct TKvaServiceSettings {
  std::string IdentityHost;     // KVA_IDENTITY_HOST, "https://host[:port]"
  std::string SecureTokenHost;  // KVA_SECURE_TOKEN_HOST
  std::string QueueHost;        // KVA_QUEUE_HOST
  std::string DatabaseUrl;      // KVA_DATABASE_URL, ends with "/"
  std::string StunServer;       // KVA_STUN_SERVER, "stun://host:port"
  std::string WebApiKey;        // KVA_WEB_API_KEY
  std::chrono::milliseconds PostTimeout{15000};        // KVA_POST_TIMEOUT_MS
  std::chrono::milliseconds StreamIdleTimeout{90000};  // KVA_STREAM_IDLE_TIMEOUT_MS
  std::chrono::milliseconds StreamRetryLimit{120000};  // KVA_STREAM_RETRY_LIMIT_MS

  // Every endpoint of the service at one base URL, as a track simulator serves them (its
  // database at "/db/"), without STUN.
  static TKvaServiceSettings AllAt(const std::string& ABaseUrl, const std::string& AWebApiKey) {
    return {ABaseUrl, ABaseUrl, ABaseUrl, ABaseUrl + "/db/", "", AWebApiKey};
  }

  // A variable's value, none when it is not set.
  using TEnvironment = std::function<std::optional<std::string>(const char* AName)>;
  // The build's defaults, each replaced by AConfigured's value when that is not empty (the
  // configuration file's; its times are not read), and each of those by its environment
  // variable when that is set and not empty.
  static TKvaServiceSettings Resolve(const TKvaServiceSettings& AConfigured, const TEnvironment& AEnvironment);

  // Empty when the agent can sign in with these settings; otherwise why not, in words for the
  // driver: no queue host or web API key ("no service configured: ..."; AConfigFile is where
  // they go), or a service address over plain http to another machine than this one.
  std::string Problem(const std::string& AConfigFile) const;
};

}  // namespace kva
