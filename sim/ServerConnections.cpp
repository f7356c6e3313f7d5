#include "ServerConnections.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

namespace kva::sim {

namespace {

int PortOf(const sockaddr_storage& AAddress) {
  if (AAddress.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&AAddress)->sin_port);
  if (AAddress.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&AAddress)->sin6_port);
  return -1;
}

// The socket's local port, and its peer's port (-1 when it is not connected).
int LocalPort(int AHandle, int& APeerPort) {
  sockaddr_storage Address{};
  socklen_t Length = sizeof Address;
  if (::getsockname(AHandle, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) return -1;
  sockaddr_storage Peer{};
  socklen_t PeerLength = sizeof Peer;
  APeerPort = ::getpeername(AHandle, reinterpret_cast<sockaddr*>(&Peer), &PeerLength) == 0 ? PortOf(Peer) : -1;
  return PortOf(Address);
}

// Shuts down the accepted sockets of APort whose peer's port AMatches.
template <typename F>
void ShutDownWhere(int APort, F&& AMatches) {
  std::error_code Error;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd", Error)) {
    const int Handle = std::atoi(Entry.path().filename().c_str());
    int PeerPort = -1;
    // Accepted sockets carry the server's port as their local port; the clients' own sockets
    // in this process have it as their peer's port and are left alone.
    if (LocalPort(Handle, PeerPort) == APort && PeerPort >= 0 && AMatches(PeerPort)) ::shutdown(Handle, SHUT_RDWR);
  }
}

}  // namespace

void ShutDownAcceptedConnections(int APort) {
  ShutDownWhere(APort, [](int) { return true; });
}

void ShutDownAcceptedConnection(int APort, int APeerPort) {
  ShutDownWhere(APort, [APeerPort](int APeer) { return APeer == APeerPort; });
}

}  // namespace kva::sim
