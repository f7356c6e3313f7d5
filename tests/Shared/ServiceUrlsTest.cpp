/*
 * Checks TServiceUrlPolicy, which accepts later URLs only at the origin of the queue host and at
 * the origin of the database URL from the first queue answer. Origins are compared as scheme, host
 * and port, with the default port filled in, so another port of the same host counts as foreign.
 * Refusals name that full origin, for example with :443 or :80.
 */
#include "Shared/ServiceUrls.h"

#include <gtest/gtest.h>

using namespace kva;

namespace {

TEST(ServiceUrlsTest, TheServiceMayNameItsOwnOriginsOnly) {
  struct TCase {
    const char* Name;
    const char* QueueHost;
    const char* DatabaseUrl;  // the first queue answer's
    const char* Url;          // named later
    const char* DatabaseWhy;  // empty: accepted
    // The refusal for Url; an empty string means it is accepted.
    const char* Why;
  };
  const TCase Cases[] = {
      {"the real service: queue and database on their hosts", "https://api.example.com",
       "https://db.example.com/queue/1.json", "https://db.example.com/sessions/7/toAgent.json", "", ""},
      {"the queue's own host", "https://api.example.com", "https://db.example.com/q", "https://api.example.com/v1/queue/1/keepalive", "", ""},
      {"the local track", "http://127.0.0.1:8787", "http://127.0.0.1:8787/db/queue/1.json", "http://127.0.0.1:8787/db/s", "", ""},
      {"another port of the same host", "http://127.0.0.1:8787", "http://127.0.0.1:8787/db/q", "http://127.0.0.1:9999/steal",
       "", "not the service's own: http://127.0.0.1:9999"},
      {"another host", "https://api.example.com", "https://db.example.com/q", "https://evil.example/x", "",
       "not the service's own: https://evil.example:443"},
      {"the database moved after the first answer", "https://api.example.com", "https://db.example.com/q",
       "https://db2.example.com/q", "", "not the service's own: https://db2.example.com:443"},
      {"a database of another scheme", "https://api.example.com", "http://127.0.0.1/q", "https://api.example.com/x",
       "a database of another scheme: http://127.0.0.1:80", ""},
      {"plain http to another machine", "http://api.example.com", "http://db.example.com/q", "http://api.example.com/x",
       "plain http to another machine: http://db.example.com:80", "plain http to another machine: http://api.example.com:80"},
      {"not an address", "https://api.example.com", "/db/queue", "other", "not an http(s) address: \"/db/queue\"",
       "not an http(s) address: \"other\""},
  };
  // CheckDatabaseUrl runs before Check because a database origin it accepts is then allowed for
  // Check. A database that is refused leaves only the queue host's origin, as the case with
  // another scheme shows.
  for (const TCase& Case : Cases) {
    TServiceUrlPolicy Policy(Case.QueueHost);
    EXPECT_EQ(Policy.CheckDatabaseUrl(Case.DatabaseUrl), Case.DatabaseWhy) << Case.Name;
    EXPECT_EQ(Policy.Check(Case.Url), Case.Why) << Case.Name;
  }
}

}  // namespace
