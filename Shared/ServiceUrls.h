// Which addresses the service may name for the agent's identity token and the driver's
// candidates: the queue entry to listen to and its keep-alive address (the join's answer), the
// remote session and its post address (the queue entry). They must lie on the service's own
// origins: the configured queue host's, and the database's, which the first queue answer names
// (with the queue host's scheme) and which then stays fixed for the session. Plain http goes
// to this machine only.
//
// Threads: one session's, under its lock.
#pragma once

#include <optional>
#include <string>

#include "platform/Url.h"

namespace kva {

class TServiceUrlPolicy {
public:
  explicit TServiceUrlPolicy(const std::string& AQueueHost);

  // Empty when AUrl may be used; otherwise why not. The first address accepted here fixes the
  // database's origin.
  std::string CheckDatabaseUrl(const std::string& AUrl);
  // Empty when AUrl lies on the queue host's or the database's origin; otherwise why not.
  std::string Check(const std::string& AUrl) const;

private:
  // The origin of AUrl if it may carry the token at all; otherwise why not in AWhy.
  std::optional<TUrlOrigin> Usable(const std::string& AUrl, std::string& AWhy) const;

  std::optional<TUrlOrigin> FQueue, FDatabase;
};

}  // namespace kva
