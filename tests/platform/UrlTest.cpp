/*
 * Tests splitting a URL into its origin and recognising loopback hosts. UrlOrigin lowercases the
 * scheme and host, fills in 80 or 443 when no port is given, and strips IPv6 brackets. It gives
 * nullopt for other schemes, user info, an empty host, a bad port, and relative or empty input.
 */
#include "platform/Url.h"

#include <gtest/gtest.h>

using namespace kva;

namespace {

TEST(UrlTest, TheOriginOfAnAddress) {
  struct TCase {
    const char* Url;
    std::optional<TUrlOrigin> Origin;
  };
  const TCase Cases[] = {
      {"https://db.example.com/queue/1.json?auth=x", TUrlOrigin{"https", "db.example.com", 443}},
      {"HTTPS://DB.Example.com:8443", TUrlOrigin{"https", "db.example.com", 8443}},
      {"http://127.0.0.1:8787/db/", TUrlOrigin{"http", "127.0.0.1", 8787}},
      {"http://[::1]:9/x", TUrlOrigin{"http", "::1", 9}},
      {"http://host?q", TUrlOrigin{"http", "host", 80}},
      {"http://host#f", TUrlOrigin{"http", "host", 80}},
      {"ftp://host/", std::nullopt},
      {"https://user@evil.example/", std::nullopt},
      {"https://good.example@evil.example/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://host:0/", std::nullopt},
      {"https://host:65536/", std::nullopt},
      {"https://host:44x/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://[::1]x/", std::nullopt},
      {"/relative/path", std::nullopt},
      {"", std::nullopt},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(UrlOrigin(Case.Url), Case.Origin) << Case.Url;
  // Text puts an IPv6 host back in brackets so the port stays separate from it.
  EXPECT_EQ(TUrlOrigin({"http", "::1", 9}).Text(), "http://[::1]:9");
}

TEST(UrlTest, ThisMachine) {
  for (const char* Host : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1"}) EXPECT_TRUE(IsLoopbackHost(Host)) << Host;
  // Names that only begin like 127 or localhost, addresses outside loopback, and the empty string
  // are all refused.
  for (const char* Host : {"127.evil.example", "127.0.0.1.evil.example", "10.0.0.1", "::2", "", "localhost.example"}) {
    EXPECT_FALSE(IsLoopbackHost(Host)) << Host;
  }
}

}  // namespace
