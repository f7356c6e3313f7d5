/*
 * Resolves the service settings from build defaults, the configuration file and the environment,
 * and checks the result before sign-in. Resolve builds the six addresses and the key with one
 * precedence rule, and reads the three timeouts from the environment alone. Problem then rejects
 * missing essentials and any address that is not https, unless it is plain http to a loopback
 * host.
 */
#include "KvaServiceSettings.h"

#include <cstdlib>

#include "KvaServiceSettingsDefaults.h"
#include "platform/Url.h"

namespace kva {

namespace {

// A positive number of milliseconds; ADefault when unset or not one.
std::chrono::milliseconds Milliseconds(const std::optional<std::string>& AValue, std::chrono::milliseconds ADefault) {
  if (!AValue) return ADefault;
  char* End = nullptr;
  const long long Number = std::strtoll(AValue->c_str(), &End, 10);
  // The whole text must be a number: "250ms" leaves End on "m", and "0" or "-5" fail the sign
  // test, each giving ADefault. An empty value parses as 0 and falls back too.
  return *End == '\0' && Number > 0 ? std::chrono::milliseconds(Number) : ADefault;
}

}  // namespace

TKvaServiceSettings TKvaServiceSettings::Resolve(const TKvaServiceSettings& AConfigured,
                                                 const TEnvironment& AEnvironment) {
  const auto Setting = [&](const char* AName, const char* ABuildDefault, const std::string& AConfiguredValue) {
    if (auto Value = AEnvironment(AName); Value && !Value->empty()) return std::move(*Value);
    return AConfiguredValue.empty() ? std::string(ABuildDefault) : AConfiguredValue;
  };
  // The braces fill the fields in declaration order, so these six calls must stay in that order.
  TKvaServiceSettings Settings{
      Setting("KVA_IDENTITY_HOST", KVA_DEFAULT_IDENTITY_HOST, AConfigured.IdentityHost),
      Setting("KVA_SECURE_TOKEN_HOST", KVA_DEFAULT_SECURE_TOKEN_HOST, AConfigured.SecureTokenHost),
      Setting("KVA_QUEUE_HOST", KVA_DEFAULT_QUEUE_HOST, AConfigured.QueueHost),
      Setting("KVA_DATABASE_URL", KVA_DEFAULT_DATABASE_URL, AConfigured.DatabaseUrl),
      Setting("KVA_STUN_SERVER", KVA_DEFAULT_STUN_SERVER, AConfigured.StunServer),
      Setting("KVA_WEB_API_KEY", KVA_DEFAULT_WEB_API_KEY, AConfigured.WebApiKey)};
  Settings.PostTimeout = Milliseconds(AEnvironment("KVA_POST_TIMEOUT_MS"), Settings.PostTimeout);
  Settings.StreamIdleTimeout = Milliseconds(AEnvironment("KVA_STREAM_IDLE_TIMEOUT_MS"), Settings.StreamIdleTimeout);
  Settings.StreamRetryLimit = Milliseconds(AEnvironment("KVA_STREAM_RETRY_LIMIT_MS"), Settings.StreamRetryLimit);
  return Settings;
}

std::string TKvaServiceSettings::Problem(const std::string& AConfigFile) const {
  if (QueueHost.empty() || WebApiKey.empty()) {
    return "no service configured: set \"queueHost\" and \"webApiKey\" in " + AConfigFile +
           " (or KVA_QUEUE_HOST and KVA_WEB_API_KEY), or use --local-track";
  }
  struct TAddress {
    const char* Key;
    const std::string& Value;
  };
  // The database's root may stay empty: the queue names the database.
  for (const TAddress& Address : {TAddress{"identityHost", IdentityHost}, TAddress{"secureTokenHost", SecureTokenHost},
                                  TAddress{"queueHost", QueueHost}, TAddress{"databaseUrl", DatabaseUrl}}) {
    // Compared by address, so only the DatabaseUrl entry may be empty. An empty value in any other
    // entry fails as no address.
    if (Address.Value.empty() && &Address.Value == &DatabaseUrl) continue;
    const auto Origin = UrlOrigin(Address.Value);
    if (!Origin) return std::string(Address.Key) + " \"" + Address.Value + "\" is no http or https address";
    // Plain http passes only to a host that IsLoopbackHost accepts.
    if (Origin->Scheme == "http" && !IsLoopbackHost(Origin->Host)) {
      return std::string(Address.Key) + " \"" + Address.Value +
             "\" uses plain http to another machine: the sign-in would travel unencrypted; use https";
    }
  }
  return "";
}

}  // namespace kva
