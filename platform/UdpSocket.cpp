/*
 * Linux socket helpers: the receive buffer is asked for with setsockopt and read back with
 * getsockopt, and the drops are found by matching the socket's inode from fstat against the rows
 * of the kernel's UDP tables.
 */
#include "UdpSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace kva {

int EnlargeReceiveBuffer(int AFd, int ABytes) {
  // When SO_RCVBUFFORCE is refused, SO_RCVBUF is tried; 0 comes only when both fail.
  if (setsockopt(AFd, SOL_SOCKET, SO_RCVBUFFORCE, &ABytes, sizeof ABytes) != 0 &&
      setsockopt(AFd, SOL_SOCKET, SO_RCVBUF, &ABytes, sizeof ABytes) != 0) {
    return 0;
  }
  int Granted = 0;
  socklen_t Length = sizeof Granted;
  return getsockopt(AFd, SOL_SOCKET, SO_RCVBUF, &Granted, &Length) == 0 ? Granted : 0;
}

std::optional<uint64_t> DropsInTable(std::string_view ATable, uint64_t AInode) {
  std::istringstream Lines{std::string(ATable)};
  std::string Line;
  std::getline(Lines, Line);  // the heading
  while (std::getline(Lines, Line)) {
    std::istringstream Fields(Line);
    std::string Field;
    uint64_t Inode = 0, Drops = 0;
    int Index = 0;
    // Fields count from 0, so index 9 is the tenth field and 12 the thirteenth. A field there that
    // is no number stops the line short of 13, so that line is skipped.
    for (; Fields >> Field; ++Index) {
      try {
        if (Index == 9) Inode = std::stoull(Field);
        if (Index == 12) Drops = std::stoull(Field);
      } catch (const std::exception&) {
        break;  // not a socket's line
      }
    }
    if (Index >= 13 && Inode == AInode) return Drops;
  }
  return std::nullopt;
}

std::optional<uint64_t> ReceiveDrops(int AFd) {
  struct stat Status {};
  if (fstat(AFd, &Status) != 0) return std::nullopt;
  for (const char* Table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream File(Table);
    const std::string Text((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
    if (const auto Drops = DropsInTable(Text, Status.st_ino)) return Drops;
  }
  return std::nullopt;
}

}  // namespace kva
