#include "KvaServiceSettings.h"

#include <cstdlib>

#include "KvaServiceSettingsDefaults.h"

namespace kva {

namespace {

std::string Setting(const char* AName, const char* ABuildDefault) {
  const char* Value = std::getenv(AName);
  return Value && *Value ? Value : ABuildDefault;
}

// A positive number of milliseconds from the environment; ADefault when unset or not one.
std::chrono::milliseconds Milliseconds(const char* AName, std::chrono::milliseconds ADefault) {
  const char* Value = std::getenv(AName);
  if (!Value || !*Value) return ADefault;
  char* End = nullptr;
  const long long Number = std::strtoll(Value, &End, 10);
  return *End == '\0' && Number > 0 ? std::chrono::milliseconds(Number) : ADefault;
}

}  // namespace

TKvaServiceSettings TKvaServiceSettings::BuildDefaults() {
  return {KVA_DEFAULT_IDENTITY_HOST, KVA_DEFAULT_SECURE_TOKEN_HOST, KVA_DEFAULT_QUEUE_HOST,
          KVA_DEFAULT_DATABASE_URL,  KVA_DEFAULT_STUN_SERVER,       KVA_DEFAULT_WEB_API_KEY};
}

TKvaServiceSettings TKvaServiceSettings::FromEnvironment() {
  TKvaServiceSettings Settings{Setting("KVA_IDENTITY_HOST", KVA_DEFAULT_IDENTITY_HOST),
                               Setting("KVA_SECURE_TOKEN_HOST", KVA_DEFAULT_SECURE_TOKEN_HOST),
                               Setting("KVA_QUEUE_HOST", KVA_DEFAULT_QUEUE_HOST),
                               Setting("KVA_DATABASE_URL", KVA_DEFAULT_DATABASE_URL),
                               Setting("KVA_STUN_SERVER", KVA_DEFAULT_STUN_SERVER),
                               Setting("KVA_WEB_API_KEY", KVA_DEFAULT_WEB_API_KEY)};
  Settings.PostTimeout = Milliseconds("KVA_POST_TIMEOUT_MS", Settings.PostTimeout);
  Settings.StreamIdleTimeout = Milliseconds("KVA_STREAM_IDLE_TIMEOUT_MS", Settings.StreamIdleTimeout);
  Settings.StreamRetryLimit = Milliseconds("KVA_STREAM_RETRY_LIMIT_MS", Settings.StreamRetryLimit);
  return Settings;
}

}  // namespace kva
