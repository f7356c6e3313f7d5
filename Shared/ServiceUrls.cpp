/*
 * Decides whether an address the service names may be used. Usable accepts only an http(s) origin,
 * and plain http only to a loopback host. Check also requires the queue host's origin or the
 * database's origin. CheckDatabaseUrl fixes the database origin on its first accepted call and
 * acts as Check after that.
 */
#include "ServiceUrls.h"

namespace kva {

namespace {

// An address as a reason shows it: no more than its origin, whatever else it holds.
std::string Shown(const std::string& AUrl, const std::optional<TUrlOrigin>& AOrigin) {
  if (AOrigin) return AOrigin->Text();
  // An address that does not parse is quoted and cut to 60 characters, so a 100-character one
  // shows its first 60 followed by "...".
  return AUrl.size() <= 60 ? "\"" + AUrl + "\"" : "\"" + AUrl.substr(0, 60) + "...\"";
}

}  // namespace

TServiceUrlPolicy::TServiceUrlPolicy(const std::string& AQueueHost) : FQueue(UrlOrigin(AQueueHost)) {}

std::optional<TUrlOrigin> TServiceUrlPolicy::Usable(const std::string& AUrl, std::string& AWhy) const {
  const auto Origin = UrlOrigin(AUrl);
  if (!Origin) {
    AWhy = "not an http(s) address: " + Shown(AUrl, Origin);
  } else if (Origin->Scheme == "http" && !IsLoopbackHost(Origin->Host)) {
    AWhy = "plain http to another machine: " + Origin->Text();
  } else {
    return Origin;
  }
  return std::nullopt;
}

std::string TServiceUrlPolicy::CheckDatabaseUrl(const std::string& AUrl) {
  if (FDatabase) return Check(AUrl);
  std::string Why;
  const auto Origin = Usable(AUrl, Why);
  if (!Origin) return Why;
  // A queue host that did not parse leaves FQueue empty, so no database origin is ever accepted.
  if (!FQueue || Origin->Scheme != FQueue->Scheme) return "a database of another scheme: " + Origin->Text();
  FDatabase = Origin;
  return "";
}

std::string TServiceUrlPolicy::Check(const std::string& AUrl) const {
  std::string Why;
  const auto Origin = Usable(AUrl, Why);
  if (!Origin) return Why;
  if (Origin == FQueue || Origin == FDatabase) return "";
  return "not the service's own: " + Origin->Text();
}

}  // namespace kva
