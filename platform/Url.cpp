/*
 * Parses the origin of an http or https address by hand, lower-casing scheme and host and filling
 * in the scheme's default port, and tells loopback hosts by name or by parsing the host as an IPv4
 * or IPv6 address.
 */
#include "Url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kva {

namespace {

std::string Lower(std::string_view AText) {
  std::string Result(AText);
  std::transform(Result.begin(), Result.end(), Result.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Result;
}

}  // namespace

std::string TUrlOrigin::Text() const {
  // A host with a colon can only be an IPv6 address, which the text form needs in brackets.
  const bool Bracketed = Host.find(':') != std::string::npos;
  return Scheme + "://" + (Bracketed ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

std::optional<TUrlOrigin> UrlOrigin(std::string_view AUrl) {
  const size_t SchemeEnd = AUrl.find("://");
  if (SchemeEnd == std::string_view::npos) return std::nullopt;
  TUrlOrigin Origin;
  Origin.Scheme = Lower(AUrl.substr(0, SchemeEnd));
  if (Origin.Scheme != "http" && Origin.Scheme != "https") return std::nullopt;
  std::string_view Authority = AUrl.substr(SchemeEnd + 3);
  Authority = Authority.substr(0, Authority.find_first_of("/?#"));
  if (Authority.find('@') != std::string_view::npos) return std::nullopt;  // whose host would it be?
  std::string_view Port;
  if (Authority.starts_with("[")) {
    const size_t Close = Authority.find(']');
    if (Close == std::string_view::npos) return std::nullopt;
    Origin.Host = Lower(Authority.substr(1, Close - 1));
    const std::string_view Rest = Authority.substr(Close + 1);
    if (!Rest.empty() && !Rest.starts_with(":")) return std::nullopt;
    if (!Rest.empty()) Port = Rest.substr(1);
  } else {
    const size_t Colon = Authority.find(':');
    Origin.Host = Lower(Authority.substr(0, Colon));
    if (Colon != std::string_view::npos) Port = Authority.substr(Colon + 1);
  }
  if (Origin.Host.empty()) return std::nullopt;
  if (Port.empty()) {
    Origin.Port = Origin.Scheme == "https" ? 443 : 80;
  } else {
    const auto [End, Error] = std::from_chars(Port.data(), Port.data() + Port.size(), Origin.Port);
    if (Error != std::errc() || End != Port.data() + Port.size() || Origin.Port < 1 || Origin.Port > 65535) {
      return std::nullopt;
    }
  }
  return Origin;
}

bool IsLoopbackHost(std::string_view AHost) {
  const std::string Host = Lower(AHost);
  if (Host == "localhost") return true;
  in_addr V4{};
  if (::inet_pton(AF_INET, Host.c_str(), &V4) == 1) return (ntohl(V4.s_addr) >> 24) == 127;
  in6_addr V6{};
  return ::inet_pton(AF_INET6, Host.c_str(), &V6) == 1 && IN6_IS_ADDR_LOOPBACK(&V6);
}

}  // namespace kva
