// Where the agent looks for the service: the build's defaults, the configuration file, the
// environment; and which settings it refuses before any token leaves.
#include "Shared/KvaServiceSettings.h"

#include <gtest/gtest.h>

#include <map>

using namespace kva;

namespace {

// Wraps a fixed map as the lookup that Resolve uses for environment variables. A name absent from
// the map gives std::nullopt, and a present one gives its value, even when that value is empty.
// The map is moved into the lambda, so the returned function owns it.
TKvaServiceSettings::TEnvironment EnvironmentOf(std::map<std::string, std::string> AVariables) {
  return [Variables = std::move(AVariables)](const char* AName) -> std::optional<std::string> {
    const auto Found = Variables.find(AName);
    if (Found == Variables.end()) return std::nullopt;
    return Found->second;
  };
}

// Configured plays the part of the configuration file; Resolve merges it with the build's defaults
// and the environment, each later layer replacing fields of the earlier one.
TEST(ServiceSettingsTest, TheEnvironmentReplacesTheConfigurationWhichReplacesTheBuild) {
  TKvaServiceSettings Configured;
  Configured.QueueHost = "https://queue.example.com";
  Configured.WebApiKey = "configured-key";
  Configured.StunServer = "stun://stun.example.com:3478";

  // Nothing configured: the identity provider's public hosts, nothing of the service's own.
  const TKvaServiceSettings Built = TKvaServiceSettings::Resolve({}, EnvironmentOf({}));
  EXPECT_EQ(Built.IdentityHost, "https://identitytoolkit.googleapis.com");
  EXPECT_EQ(Built.SecureTokenHost, "https://securetoken.googleapis.com");
  EXPECT_EQ(Built.QueueHost, "");
  EXPECT_EQ(Built.WebApiKey, "");
  EXPECT_EQ(Built.StunServer, "");

  const TKvaServiceSettings FromFile = TKvaServiceSettings::Resolve(Configured, EnvironmentOf({{"KVA_QUEUE_HOST", ""}}));
  EXPECT_EQ(FromFile.QueueHost, "https://queue.example.com") << "an empty variable counts as unset";
  EXPECT_EQ(FromFile.WebApiKey, "configured-key");
  EXPECT_EQ(FromFile.StunServer, "stun://stun.example.com:3478");
  EXPECT_EQ(FromFile.IdentityHost, "https://identitytoolkit.googleapis.com");

  const TKvaServiceSettings FromEnvironment = TKvaServiceSettings::Resolve(
      Configured, EnvironmentOf({{"KVA_QUEUE_HOST", "http://127.0.0.1:9000"},
                                 {"KVA_IDENTITY_HOST", "http://127.0.0.1:9000"},
                                 {"KVA_POST_TIMEOUT_MS", "2500"},
                                 {"KVA_STREAM_IDLE_TIMEOUT_MS", "soon"}}));
  EXPECT_EQ(FromEnvironment.QueueHost, "http://127.0.0.1:9000");
  EXPECT_EQ(FromEnvironment.IdentityHost, "http://127.0.0.1:9000");
  // No variable sets the key here, so the configured one is kept.
  EXPECT_EQ(FromEnvironment.WebApiKey, "configured-key");
  EXPECT_EQ(FromEnvironment.PostTimeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(FromEnvironment.StreamIdleTimeout, std::chrono::milliseconds(90000)) << "not a number: the default";
}

// Problem returns an empty string for usable settings and otherwise a sentence that names the
// refused field. Loopback addresses may use plain http, but other hosts only https. A database URL
// is accepted over http only on loopback, as in the local track case.
TEST(ServiceSettingsTest, NoServiceOrPlainHttpToAnotherMachineIsRefusedInWords) {
  struct TCase {
    const char* Name;
    // Positional fields: identity host, secure token host, queue host, database URL, a fifth field
    // left empty in every case, then the web API key.
    TKvaServiceSettings Settings;
    const char* Problem;  // the start of what is said; empty: usable
  };
  const std::string Https = "https://api.example.com";
  const TCase Cases[] = {
      {"the real service over https", {Https, Https, Https, "", "", "key"}, ""},
      {"the local track over loopback", {"http://127.0.0.1:8787", "http://localhost:8787", "http://[::1]:8787",
                                         "http://127.0.0.1:8787/db/", "", "key"}, ""},
      {"nothing configured", {Https, Https, "", "", "", ""}, "no service configured: set \"queueHost\" and \"webApiKey\" in /home/d/KVAAgent.cfg (or KVA_QUEUE_HOST and KVA_WEB_API_KEY), or use --local-track"},
      {"no key", {Https, Https, Https, "", "", ""}, "no service configured: "},
      {"plain http to another machine", {Https, Https, "http://api.example.com", "", "", "key"},
       "queueHost \"http://api.example.com\" uses plain http to another machine"},
      {"the identity host too", {"http://192.168.1.5:8787", Https, Https, "", "", "key"},
       "identityHost \"http://192.168.1.5:8787\" uses plain http to another machine"},
      {"a database over plain http", {Https, Https, Https, "http://db.example.com/", "", "key"},
       "databaseUrl \"http://db.example.com/\" uses plain http"},
      {"no address at all", {Https, "securetoken", Https, "", "", "key"},
       "secureTokenHost \"securetoken\" is no http or https address"},
  };
  for (const TCase& Case : Cases) {
    // The configuration path is passed in so that the message can tell where to set the missing
    // fields.
    const std::string Problem = Case.Settings.Problem("/home/d/KVAAgent.cfg");
    // An empty expected text means the settings must be accepted.
    if (*Case.Problem == '\0') {
      EXPECT_EQ(Problem, "") << Case.Name;
    } else {
      // rfind at position 0 finds the expected text only as a prefix, so only the start of the
      // message is compared.
      EXPECT_EQ(Problem.rfind(Case.Problem, 0), 0u) << Case.Name << ": " << Problem;
    }
  }
}

}  // namespace
