// The origin of an http(s) address (scheme, host, port), for the checks of what a server names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kva {

struct TUrlOrigin {
  std::string Scheme;  // "http" or "https", in lower case
  std::string Host;    // in lower case; an IPv6 address without its brackets
  int Port = 0;        // the scheme's own when the address names none

  bool operator==(const TUrlOrigin&) const = default;
  // "scheme://host:port".
  std::string Text() const;
};

// The origin of an absolute http or https address; none for anything else (another scheme, no
// host, a port that is no number or out of range, user information before the host).
std::optional<TUrlOrigin> UrlOrigin(std::string_view AUrl);

// "localhost", 127.0.0.0/8 and ::1: this machine.
bool IsLoopbackHost(std::string_view AHost);

}  // namespace kva
